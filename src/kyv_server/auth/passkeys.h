// Passkeys as stored in kyv.db: one row per registered WebAuthn credential,
// read with one fixed column list. The AuthStore methods that add, use,
// list and delete them are in passkeys.cc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/sqlite.h"

namespace kyv_server::auth::external {

struct Passkey {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string credential_id;  // unpadded base64url
  std::string name;
  std::int64_t alg = 0;
  std::uint32_t sign_count = 0;
  std::vector<std::string> transports;
  std::string aaguid;  // 32 lower-case hex digits
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_used;
  nlohmann::ordered_json to_json() const;
};

// With the bytes the sign-in needs; these never enter JSON.
struct StoredPasskey {
  Passkey passkey;
  std::string user_handle;
  std::string public_key;
};

inline constexpr std::string_view kPasskeyCols =
    "id, user_id, credential_id, name, alg, sign_count, transports, aaguid, created_at, last_used, user_handle, "
    "public_key";
StoredPasskey passkey_row(const kyv_core::sqlite::Stmt& st);

// The name as stored: trimmed, controls dropped, at most 100 characters.
std::string passkey_name(std::string_view name);
// The kept transports as compact JSON: at most 8 entries of up to 32 bytes
// of ASCII letters, digits and "-".
std::string passkey_transports(const std::vector<std::string>& transports);

}  // namespace kyv_server::auth::external
