// Where the secret store's key comes from, and the extra recipients every
// stored value is also encrypted to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/secrets/age.h"

namespace kyv_core::secrets::keys {

// A recipient every stored value is also sealed to.
using Recipient = age::Recipient;
// The first 24 characters of a key text, quoted, "..." when it was longer.
inline std::string brief(std::string_view text) { return age::brief(text); }

// The credential name the service manager hands the key in under.
inline constexpr const char* kCredentialName = "kyv-age-key";
// The key file's name under the state root.
inline constexpr const char* kStateKeyFile = "age.txt";

// The places the key may come from, in the order they are tried:
// KYV_AGE_KEY (the key itself), KYV_AGE_KEY_FILE, "kyv-age-key" in
// $CREDENTIALS_DIRECTORY, and "age.txt" under the state directory. Empty
// variables count as unset.
struct KeySources {
  std::optional<std::string> key;  // never shown
  std::optional<std::filesystem::path> key_file;
  std::optional<std::filesystem::path> credentials_dir;

  // Reads the environment only; never fails.
  static KeySources from_env();

  // The identities of the first source there is. A set KYV_AGE_KEY_FILE is
  // used even when it cannot be read, so a typo never falls through to
  // another key. An unreadable or malformed key is Invalid "{source}: {}",
  // no key anywhere Invalid naming every place looked at.
  std::vector<age::Identity> load(const std::filesystem::path& state_dir) const;

  // The key file `load` would read (KYV_AGE_KEY_FILE, else age.txt under the
  // state directory when it exists); nothing when the key comes from the
  // environment or the service manager, or when there is none.
  std::optional<std::filesystem::path> key_file_in(const std::filesystem::path& state_dir) const;
};

// The key the daemon runs with and what the user should hear about it.
struct Lookup {
  age::Identity key;
  std::vector<std::string> notes;
};

// The first key of the sources, in `load`'s order. When there is none and
// may_generate is set, a new key is made into age.txt under the state
// directory (0600, the directory 0700) with a note saying so; otherwise
// Invalid "no secrets key: not in ...". A key file others can read adds a
// warning note. A KYV_AGE_KEY that does not parse is "KYV_AGE_KEY: {}".
Lookup lookup_identity(const KeySources& sources, const std::filesystem::path& state_dir, bool may_generate);

// The text of a key file: two comment lines (the second names the public
// key), then the secret key; each line ends with a newline.
std::string identity_file_text(const age::Identity& key);

struct SecretsConfig {
  std::vector<Recipient> recipients;

  // KYV_SECRETS_CONFIG, else "secrets.toml" in the user's configuration
  // directory ($XDG_CONFIG_HOME/kyv, else ~/.config/kyv). Never fails.
  static std::filesystem::path default_path();

  // The file's `recipients = ["age1...", ...]`, its only key. A missing
  // file is the empty configuration; an unreadable or malformed one (an
  // unknown key, a text that is not a recipient) is Invalid "{path}: {}".
  static SecretsConfig load(const std::filesystem::path& path);
};

}  // namespace kyv_core::secrets::keys
