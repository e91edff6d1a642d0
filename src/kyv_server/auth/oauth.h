// The client side of provider sign-in: the OAuth 2.0 authorization-code
// flow with PKCE (S256), spoken to GitHub in plain OAuth and to Google and
// the generic provider in OpenID Connect; the small HTTPS client they use
// and the text utilities of the flow.
//
// Every URL passes `check_url` before it is asked, redirect targets
// included. A GET follows at most three redirects and never carries its
// Authorization header to another origin; the token POST follows none, so
// client credentials only ever reach the URL the provider named.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_server/auth/external.h"
#include "kyv_server/auth/oidc.h"
#include "kyv_server/auth/providers.h"

namespace kyv_server::auth::oauth {

template <class T>
using Result = std::expected<T, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kMaxBody = 1048576;
inline constexpr int kMaxRedirects = 3;
inline constexpr std::int64_t kCacheSecs = 3600;
inline constexpr std::int64_t kForcedRefreshSecs = 10;

struct Pkce {
  std::string verifier;
  std::string challenge;
};
// AuthError Internal when the random source fails.
Pkce pkce();

std::string enc(std::string_view text);
std::string dec(std::string_view text);
std::string form(const Pairs& pairs);
Pairs parse_query(std::string_view query);
// The access token of a token answer, or its error.
Result<std::string> access_token(const nlohmann::json& response);

// The status and body of a received answer as `read` gives them.
Result<std::string> read(std::uint16_t status, std::string_view body);

Result<std::string> http_get(const std::string& url, const std::optional<std::string>& bearer);
Result<nlohmann::json> http_get_json(const std::string& url, const std::optional<std::string>& bearer);
Result<nlohmann::json> http_post_form(const std::string& url, const Pairs& pairs,
                                      const std::optional<std::pair<std::string, std::string>>& basic);

struct OidcCache {
  std::optional<std::pair<oidc::Discovery, kyv_core::clock::TimePoint>> discovery;
  std::optional<std::pair<oidc::KeySet, kyv_core::clock::TimePoint>> jwks;
  std::optional<kyv_core::clock::TimePoint> jwks_fetched;
};

class Provider {
 public:
  // `clock` answers seconds since the epoch (the ID token's time);
  // `mono` measures the cache's ages.
  Provider(ProviderConfig config, std::function<std::int64_t()> clock,
           kyv_core::clock::Clock& mono = kyv_core::clock::system());

  const ProviderConfig& config() const { return config_; }
  const std::string& id() const { return config_.id; }
  const std::string& label() const { return config_.label; }
  // "oidc" or "oauth2".
  std::string_view kind_name() const { return config_.is_oidc() ? "oidc" : "oauth2"; }

  Result<std::string> authorize_url(std::string_view redirect_uri, std::string_view state, std::string_view nonce,
                                    std::string_view challenge) const;
  Result<external::ExternalIdentity> exchange(std::string_view code, std::string_view redirect_uri,
                                              std::string_view verifier, std::string_view nonce) const;
  Result<oidc::Discovery> discovery(const std::string& issuer) const;
  Result<oidc::KeySet> jwks(const oidc::Discovery& doc, bool force) const;

 private:
  Result<external::ExternalIdentity> exchange_github(const Kind::GitHub& gh, const std::string& secret,
                                                     std::string_view code, std::string_view redirect_uri,
                                                     std::string_view verifier) const;
  Result<external::ExternalIdentity> exchange_oidc(const std::string& issuer, const std::string& secret,
                                                   std::string_view code, std::string_view redirect_uri,
                                                   std::string_view verifier, std::string_view nonce) const;

  ProviderConfig config_;
  std::function<std::int64_t()> clock_;
  kyv_core::clock::Clock& mono_;
  mutable std::mutex mu_;
  mutable OidcCache cache_;
};

}  // namespace kyv_server::auth::oauth
