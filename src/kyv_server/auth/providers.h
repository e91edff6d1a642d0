// The sign-in providers' settings: the options and environment naming each
// provider's client, where its client secret comes from, the one URL rule
// of sign-in, and the list of usable provider configurations (GitHub,
// Google, one generic OpenID Connect provider, in that order). A provider
// with unusable settings is left out with a warning; nothing here is fatal.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kyv_server::auth::oauth {

inline constexpr std::string_view kGitHubWeb = "https://github.com";
inline constexpr std::string_view kGitHubApi = "https://api.github.com";
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

// The current text of a secret kept in the secrets store, or why not.
using SecretReader = std::function<std::expected<std::string, std::string>()>;
// A secret name to a reader, when the store holds a secret of that name.
using SecretLookup = std::function<std::optional<SecretReader>(const std::string& name)>;

struct ClientSecret {
  struct Value {
    std::string secret;
  };
  struct Store {
    std::string name;
    std::shared_ptr<const SecretReader> reader;
  };
  std::variant<Value, Store> from;
  // The secret now; a stored one is read afresh each time.
  std::expected<std::string, std::string> read() const;
};

struct Kind {
  struct GitHub {
    std::string web;
    std::string api;
  };
  struct Oidc {
    std::string issuer;
  };
  std::variant<GitHub, Oidc> v;
};

struct ProviderConfig {
  std::string id;
  std::string label;
  std::string client_id;
  std::string scope;
  Kind kind;
  ClientSecret secret;

  static ProviderConfig github_at(std::string client_id, ClientSecret secret, std::string_view web,
                                  std::string_view api);
  static ProviderConfig google(std::string client_id, ClientSecret secret);
  static ProviderConfig oidc(std::string_view issuer, std::string client_id, ClientSecret secret,
                             const std::optional<std::string>& label);
  std::expected<void, std::string> check() const;
  // What linked identities are stored under: "oidc:" and the issuer for the
  // generic provider, else the id.
  std::string identity_provider() const;
  bool is_oidc() const { return std::holds_alternative<Kind::Oidc>(kind.v); }
};

// The first seven as `kyv serve` options fill them, then the secrets from
// the environment.
struct OAuthSettings {
  std::optional<std::string> github_client_id;
  std::optional<std::string> github_url;
  std::optional<std::string> github_api_url;
  std::optional<std::string> google_client_id;
  std::optional<std::string> oidc_issuer;
  std::optional<std::string> oidc_client_id;
  std::optional<std::string> oidc_name;
  std::optional<std::string> github_client_secret;
  std::optional<std::string> google_client_secret;
  std::optional<std::string> oidc_client_secret;

  // KYV_GITHUB_CLIENT_SECRET, KYV_GOOGLE_CLIENT_SECRET and
  // KYV_OIDC_CLIENT_SECRET; unset, non-UTF-8 or blank leaves a field absent.
  OAuthSettings secrets_from_env() const;
  struct Built {
    std::vector<ProviderConfig> providers;
    std::vector<std::string> warnings;
  };
  Built providers(const SecretLookup& lookup) const;
};

// https anywhere; http only to localhost, 127.0.0.0/8 or [::1]; no user
// information.
std::expected<void, std::string> check_url(std::string_view url);

}  // namespace kyv_server::auth::oauth
