// The age v1 file format (age-encryption.org/v1) for X25519 recipients:
// encrypting a value to several public keys, decrypting it with any one
// private key, the bech32 key texts and the ASCII armor.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::secrets::age {

// A public key to seal to: an age X25519 key ("age1..."), or an SSH public
// key ("ssh-ed25519 AAAA..." or "ssh-rsa AAAA...", for break-glass keys
// kept as SSH keys; age opens those files with the SSH private key).
class Recipient {
 public:
  enum class Kind { X25519, SshEd25519, SshRsa };

  // The text trimmed, then an age key or an SSH key line (a comment after
  // the key is allowed). Invalid "recipient {}: ..." otherwise.
  static Recipient parse(std::string_view text);
  explicit Recipient(const std::array<std::uint8_t, 32>& key) : key_(key) {}

  Kind kind() const { return kind_; }
  // "age1..." or "ssh-ed25519 AAAA..." (without a comment).
  std::string str() const;
  // The X25519 key: for an ssh-ed25519 key its Montgomery form.
  const std::array<std::uint8_t, 32>& key() const { return key_; }
  // The SSH key's wire form; empty for an age key.
  const std::string& ssh_key() const { return ssh_; }
  bool operator==(const Recipient&) const = default;

 private:
  Recipient() = default;
  Kind kind_ = Kind::X25519;
  std::array<std::uint8_t, 32> key_{};
  std::string ssh_;
};

// A key text for messages: its first 24 characters quoted, "..." after
// when it was longer.
std::string brief(std::string_view text);

// A private key, written "AGE-SECRET-KEY-1...". Its bytes are wiped when it
// goes; no message ever shows them.
class Identity {
 public:
  static Identity generate();
  // Invalid "not an age identity (AGE-SECRET-KEY-1...)": the text is never
  // repeated, since it may be a key with a typo.
  static Identity parse(std::string_view text);
  explicit Identity(const std::array<std::uint8_t, 32>& secret) : secret_(secret) {}
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  ~Identity();

  // The secret key text, for writing a key file.
  std::string str() const;
  Recipient recipient() const;
  const std::array<std::uint8_t, 32>& secret() const { return secret_; }

 private:
  std::array<std::uint8_t, 32> secret_;
};

// An identity file: one key per line, blank lines and "#" comments skipped.
// None, or any other line, is Invalid (without the line).
std::vector<Identity> parse_identities(std::string_view text);

// The binary age file of the plaintext, readable by every recipient.
// Invalid when there is no recipient.
std::string encrypt(std::string_view plaintext, const std::vector<Recipient>& recipients);

// The plaintext of a binary or armored age file. Invalid when the file is
// not one, when no identity opens it, or when any part was altered or cut.
std::string decrypt(std::string_view file, const std::vector<Identity>& identities);

// The armored form: "-----BEGIN AGE ENCRYPTED FILE-----", padded base64 in
// lines of 64, "-----END AGE ENCRYPTED FILE-----".
std::string armor(std::string_view binary);
// Whether the text, after leading white space, starts like an armored file.
bool is_armored(std::string_view text);
// The binary file inside the armor; white space around it is allowed.
std::string dearmor(std::string_view text);

}  // namespace kyv_core::secrets::age
