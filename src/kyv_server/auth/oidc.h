// OpenID Connect: a provider's discovery document, its published signing
// keys and the verification of ID tokens (compact JWS, RS256 and ES256)
// with the claim rules of OpenID Connect Core. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_server::auth::oidc {

struct Discovery {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
  std::optional<std::string> userinfo_endpoint;
  std::optional<std::vector<std::string>> token_endpoint_auth_methods_supported;

  static std::expected<Discovery, std::string> parse(std::string_view bytes, std::string_view issuer);
};

struct Jwk {
  struct Rsa {
    std::string n;
    std::string e;
  };
  struct Ec {
    std::string point;  // 0x04 ‖ x ‖ y
  };
  std::variant<Rsa, Ec> key;
};

using KeySet = std::vector<std::pair<std::optional<std::string>, Jwk>>;

// Never empty.
std::expected<KeySet, std::string> parse_jwks(std::string_view bytes);

struct IdClaims {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  bool email_verified = false;
};

struct TokenError {
  // No key of the set can have signed the token: the keys may be fetched
  // again. Otherwise the token is bad and `message` says why.
  bool unknown_key = false;
  std::string message;
  static TokenError unknown() { return {true, ""}; }
  static TokenError invalid(std::string m) { return {false, std::move(m)}; }
};

inline constexpr std::size_t kMaxTokenBytes = 32768;
inline constexpr std::int64_t kLeewaySecs = 60;

std::expected<IdClaims, TokenError> verify_id_token(std::string_view token, const KeySet& keys,
                                                    std::string_view issuer, std::string_view client_id,
                                                    std::string_view nonce, std::int64_t now);

// True for JSON true and for the string "true" in any letter case.
bool truthy(const nlohmann::json* value);

}  // namespace kyv_server::auth::oidc
