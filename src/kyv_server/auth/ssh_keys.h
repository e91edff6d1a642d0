// SSH public keys of users: one pasted OpenSSH line checked, parsed and
// fingerprinted.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv_server::auth::ssh_keys {

struct PublicKey {
  std::string algorithm;
  std::string base64;  // standard, padded
  std::string comment;

  // The key, or the refusal message.
  static std::expected<PublicKey, std::string> parse(std::string_view line);
};

// "SHA256:" and the unpadded base64 of the data's SHA-256, as OpenSSH prints.
std::string fingerprint_of(std::string_view key_data);

struct SshKey {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string name;
  std::string algorithm;
  std::string public_key;
  std::string fingerprint;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used;
  nlohmann::ordered_json to_json() const;
};

}  // namespace kyv_server::auth::ssh_keys
