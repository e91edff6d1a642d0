#include "kyv_server/auth/providers.h"

#include <cstdlib>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/cbor.h"

namespace kyv_server::auth::oauth {

namespace {

using kyv_core::text::quote;

std::string trimmed(std::string_view s) { return std::string(kyv_core::text::trim(s)); }
bool blank(const std::optional<std::string>& s) { return !s || kyv_core::text::trim(*s).empty(); }

std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A complete dotted quad.
bool dotted_ipv4(std::string_view host, int& first) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9') ++j;
    if (j == i || j - i > 3) return false;
    const int v = std::stoi(std::string(host.substr(i, j - i)));
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    if (j == host.size()) return parts == 4;
    if (host[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

}  // namespace

std::expected<std::string, std::string> ClientSecret::read() const {
  if (const auto* v = std::get_if<Value>(&from)) return v->secret;
  const auto& s = std::get<Store>(from);
  auto r = (*s.reader)();
  if (!r) return std::unexpected(fmt::format("read client secret {} from the secrets store: {}", s.name, r.error()));
  return r;
}

std::expected<void, std::string> check_url(std::string_view url) {
  const std::string shown = quote(url);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(fmt::format("{} is not a URL", shown));
  const std::string_view scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  if (!authority.empty() && authority[0] == '[') {
    host = authority.substr(1, authority.find(']') == std::string_view::npos ? std::string_view::npos
                                                                               : authority.find(']') - 1);
  } else {
    std::string_view after = authority;
    if (auto at = after.rfind('@'); at != std::string_view::npos) after = after.substr(at + 1);
    host = after.substr(0, after.find(':'));
  }
  if (host.empty() || authority.find('@') != std::string_view::npos) {
    return std::unexpected(fmt::format("{} has no usable host", shown));
  }
  if (kyv_core::text::iequals_ascii(scheme, "https")) return {};
  if (kyv_core::text::iequals_ascii(scheme, "http")) {
    int first = 0;
    const bool bracketed = authority[0] == '[';
    if ((!bracketed && kyv_core::text::iequals_ascii(host, "localhost")) ||
        (!bracketed && dotted_ipv4(host, first) && first == 127) || (bracketed && host == "::1")) {
      return {};
    }
  }
  return std::unexpected(fmt::format("{} must use https", shown));
}

ProviderConfig ProviderConfig::github_at(std::string client_id, ClientSecret secret, std::string_view web,
                                         std::string_view api) {
  return ProviderConfig{"github", "GitHub", std::move(client_id), "read:user user:email",
                        Kind{Kind::GitHub{strip_slashes(web), strip_slashes(api)}}, std::move(secret)};
}

ProviderConfig ProviderConfig::google(std::string client_id, ClientSecret secret) {
  return ProviderConfig{"google", "Google", std::move(client_id), "openid email profile",
                        Kind{Kind::Oidc{std::string(kGoogleIssuer)}}, std::move(secret)};
}

ProviderConfig ProviderConfig::oidc(std::string_view issuer, std::string client_id, ClientSecret secret,
                                    const std::optional<std::string>& label) {
  return ProviderConfig{"oidc", blank(label) ? std::string("SSO") : trimmed(*label), std::move(client_id),
                        "openid email profile", Kind{Kind::Oidc{strip_slashes(kyv_core::text::trim(issuer))}},
                        std::move(secret)};
}

std::expected<void, std::string> ProviderConfig::check() const {
  if (kyv_core::text::trim(client_id).empty()) return std::unexpected(fmt::format("{}: client id is empty", id));
  if (const auto* g = std::get_if<Kind::GitHub>(&kind.v)) {
    if (auto c = check_url(g->web); !c) return c;
    if (auto c = check_url(g->api); !c) return std::unexpected(fmt::format("{}: {}", id, c.error()));
    return {};
  }
  if (auto c = check_url(std::get<Kind::Oidc>(kind.v).issuer); !c) {
    return std::unexpected(fmt::format("{}: {}", id, c.error()));
  }
  return {};
}

std::string ProviderConfig::identity_provider() const {
  if (const auto* o = std::get_if<Kind::Oidc>(&kind.v); o && id == "oidc") return "oidc:" + o->issuer;
  return id;
}

OAuthSettings OAuthSettings::secrets_from_env() const {
  OAuthSettings out = *this;
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!cbor::valid_utf8(s) || kyv_core::text::trim(s).empty()) return std::nullopt;
    return s;
  };
  out.github_client_secret = env("KYV_GITHUB_CLIENT_SECRET");
  out.google_client_secret = env("KYV_GOOGLE_CLIENT_SECRET");
  out.oidc_client_secret = env("KYV_OIDC_CLIENT_SECRET");
  return out;
}

OAuthSettings::Built OAuthSettings::providers(const SecretLookup& lookup) const {
  Built b;
  auto resolve = [&](const std::optional<std::string>& field, const std::string& var) -> std::optional<ClientSecret> {
    if (!blank(field)) return ClientSecret{ClientSecret::Value{trimmed(*field)}};
    if (lookup) {
      if (auto reader = lookup(var)) {
        return ClientSecret{ClientSecret::Store{var, std::make_shared<const SecretReader>(std::move(*reader))}};
      }
    }
    return std::nullopt;
  };
  auto admit = [&](const char* label, const std::string& var, const std::optional<ClientSecret>& secret, auto build) {
    if (!secret) {
      b.warnings.push_back(fmt::format("{} sign-in is off: set {} in serve.env or `kyv secret create {}` in the default org",
                                       label, var, var));
      return;
    }
    ProviderConfig c = build(*secret);
    if (auto ok = c.check(); !ok) {
      b.warnings.push_back(fmt::format("{} sign-in is off: {}", label, ok.error()));
      return;
    }
    b.providers.push_back(std::move(c));
  };
  if (!blank(github_client_id)) {
    const std::string var = "KYV_GITHUB_CLIENT_SECRET";
    const std::string web = blank(github_url) ? std::string(kGitHubWeb) : trimmed(*github_url);
    const std::string api = blank(github_api_url) ? std::string(kGitHubApi) : trimmed(*github_api_url);
    admit("GitHub", var, resolve(github_client_secret, var), [&](const ClientSecret& s) {
      return ProviderConfig::github_at(trimmed(*github_client_id), s, web, api);
    });
  }
  if (!blank(google_client_id)) {
    const std::string var = "KYV_GOOGLE_CLIENT_SECRET";
    admit("Google", var, resolve(google_client_secret, var),
          [&](const ClientSecret& s) { return ProviderConfig::google(trimmed(*google_client_id), s); });
  }
  const bool has_issuer = !blank(oidc_issuer);
  const bool has_client = !blank(oidc_client_id);
  if (has_issuer && has_client) {
    const std::string var = "KYV_OIDC_CLIENT_SECRET";
    admit("OIDC", var, resolve(oidc_client_secret, var), [&](const ClientSecret& s) {
      return ProviderConfig::oidc(*oidc_issuer, trimmed(*oidc_client_id), s, oidc_name);
    });
  } else if (has_issuer != has_client) {
    b.warnings.push_back("OIDC sign-in is off: it needs both KYV_OIDC_ISSUER and KYV_OIDC_CLIENT_ID");
  }
  return b;
}

}  // namespace kyv_server::auth::oauth
