/*
 * Signs users in through GitHub or an OpenID Connect provider with the OAuth 2.0 authorization
 * code flow. Provider::authorize_url builds the address the browser is sent to, and
 * Provider::exchange later trades the returned code for an ExternalIdentity; the redirect URI,
 * nonce and PKCE verifier given to it must belong to the same attempt. Requests pass through
 * http_get or http_post_form, which check the URL, and then through send, which handles redirects
 * and the time limit. Discovery documents and signing keys are cached in the provider under a
 * mutex that is not held during a request.
 */
#include "kyv_core/json_parse.h"
#include "kyv_server/auth/oauth.h"

#include <fmt/format.h>

#include "kyv_core/net.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/pending.h"
#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/signature.h"

namespace kyv_server::auth::oauth {

namespace {

using nlohmann::json;
namespace net = kyv_core::net;

std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }

// The time allowed for one call of send as a whole, redirects included.
constexpr auto kRequestTime = std::chrono::seconds(10);

bool hexdig(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that hexdig has accepted; for others the number means nothing.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Scheme, host and port must all agree. A URL that does not parse matches nothing, which makes
// send drop the credentials.
bool same_origin(const std::string& a, const std::string& b) {
  auto ta = net::parse_url(a);
  auto tb = net::parse_url(b);
  return ta && tb && ta->host == tb->host && ta->port == tb->port && ta->tls == tb->tls;
}

// The absolute URL a Location header names, seen from `base`.
std::string resolve_location(const std::string& base, std::string_view loc) {
  loc = kyv_core::text::trim(loc);
  const auto sep = loc.find("://");
  if (sep != std::string_view::npos && loc.find_first_of("/?#") > sep) return std::string(loc);
  const auto bsep = base.find("://");
  const std::string scheme = base.substr(0, bsep);
  // Such a location names its own host and takes just the scheme from base.
  if (loc.starts_with("//")) return scheme + ":" + std::string(loc);
  const auto path_at = base.find('/', bsep + 3);
  const std::string origin = base.substr(0, path_at);
  if (loc.starts_with("/")) return origin + std::string(loc);
  // A relative location replaces the last segment of the base path. With /x/y?z=1 and a location
  // of k, the query goes first, then y, which leaves /x/ and gives /x/k.
  std::string dir = path_at == std::string::npos ? "/" : base.substr(path_at);
  dir = dir.substr(0, dir.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + std::string(loc);
}

struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

// One request through the guarded client; GETs follow redirects under the
// rules above. Transport failures are the client's own text.
Result<Answer> send(const std::string& method, std::string url, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body) {
  // Fixed once before the loop, so a chain of redirects shares it: if the first request takes 4
  // seconds, the next has 6 left.
  const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  for (int hop = 0;; ++hop) {
    net::HttpOptions opts;
    // The URLs were checked by `check_url`: the operator named the
    // provider, and loopback http is how a local provider is reached.
    opts.allow_private = true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return fail("the request timed out after 10s");
    opts.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    opts.dialer.connect_timeout = opts.timeout;
    opts.dialer.io_timeout = opts.timeout;
    net::HttpClient client(std::move(opts));
    net::HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = headers;
    req.body = body;
    req.body_cap = kMaxBody;
    auto reply = client.send(req);
    if (!reply) return fail(reply.error().message);
    const std::uint16_t st = reply->status;
    // 304 tells of an unchanged document and not of another place, so it is returned like an
    // ordinary answer.
    if (st >= 300 && st < 400 && st != 304) {
      const std::string* loc = reply->header("location");
      // Without a Location there is nowhere to go, so the answer is handed back as it is. Its
      // status lies outside 2xx, and read makes an error of it.
      if (!loc) return Answer{st, reply->body_error ? std::string() : reply->body};
      // A token request carries the code and the client's secret, and following a redirect would
      // pass them on to another URL.
      if (method != "GET") {
        return fail(fmt::format("{} answered a redirect (HTTP {}); the token request follows none", url, st));
      }
      // hop is the number of redirects already followed, so kMaxRedirects of them succeed and the
      // next one fails.
      if (hop == kMaxRedirects) return fail(fmt::format("too many redirects (more than {})", kMaxRedirects));
      std::string next = resolve_location(url, *loc);
      // A redirect target has to meet the same rules as the first URL, and is tested before
      // anything is sent to it.
      if (auto c = check_url(next); !c) return fail(fmt::format("redirect to {}", c.error()));
      // What is removed here stays removed: a later hop back to the first origin goes out without
      // the header as well.
      if (!same_origin(next, url)) {
        // Credentials stay with the origin they were meant for.
        std::erase_if(headers, [](const auto& h) { return kyv_core::text::iequals_ascii(h.first, "authorization"); });
        body.clear();
      }
      url = std::move(next);
      continue;
    }
    if (reply->body_error) return fail(*reply->body_error);
    return Answer{st, std::move(reply->body)};
  }
}

}  // namespace

// Leaves the unreserved characters of RFC 3986 alone and escapes the other bytes one by one, so a
// space becomes %20 and a two-byte UTF-8 character becomes two escapes.
std::string enc(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Decodes form text, where a plus stands for a space. A percent sign that two hex digits do not
// follow is kept as it is, and decoding goes on.
std::string dec(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexdig(text[i + 1]) && hexdig(text[i + 2])) {
      // For %2B this is 2 * 16 + 11 = 43, a plus sign. It goes straight to the output, so it is
      // not turned into a space.
      out += static_cast<char>(hexval(text[i + 1]) * 16 + hexval(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Escapes may spell bytes that are not valid UTF-8. The repair waits until the end, when the
  // bytes of a multi-byte character stand together.
  return kyv_core::text::lossy_utf8(out);
}

std::string form(const Pairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

// Splits before decoding, so an escaped & or = stays inside its value. Empty pieces are skipped
// and a piece without = gets an empty value: a=1&&b gives (a, 1) and (b, empty). Order and
// repeated names are kept.
Pairs parse_query(std::string_view query) {
  Pairs out;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(dec(piece), "");
      } else {
        out.emplace_back(dec(piece.substr(0, eq)), dec(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

// The challenge goes out with the browser and the verifier follows in the token request, so a code
// caught on the way is no use without the verifier. S256 takes unpadded URL-safe base64 of the
// hash, unlike the Basic header in http_post_form.
Pkce pkce() {
  Pkce p;
  p.verifier = http::external::random_b64();
  p.challenge = secret::base64_encode(signature::sha256(p.verifier), true, false);
  return p;
}

Result<std::string> access_token(const json& r) {
  if (r.is_object()) {
    // The error is looked for first, because a token endpoint may report a failure in the body of
    // an answer with status 200. The trim removes the space left over when there is no
    // description.
    if (auto e = r.find("error"); e != r.end() && e->is_string()) {
      auto d = r.find("error_description");
      const std::string desc = d != r.end() && d->is_string() ? d->get<std::string>() : "";
      return fail(std::string(kyv_core::text::trim(fmt::format("token endpoint: {} {}", e->get<std::string>(), desc))));
    }
    if (auto t = r.find("access_token"); t != r.end() && t->is_string()) return t->get<std::string>();
  }
  return fail("the token response has no access_token");
}

// Passes on the body of a 2xx answer and makes an error of any other status. If the body is a JSON
// object with a text error, that is added, as in "HTTP 400: invalid_grant"; a body that is not
// JSON does not hide the status.
Result<std::string> read(std::uint16_t status, std::string_view body) {
  if (status >= 200 && status <= 299) return std::string(body);
  std::string detail;
  try {
    const json j = kyv_core::json_parse::parse(body);
    if (j.is_object() && j.contains("error") && j["error"].is_string()) {
      const auto d = j.find("error_description");
      const std::string desc = d != j.end() && d->is_string() ? d->get<std::string>() : "";
      detail = fmt::format(": {} {}", j["error"].get<std::string>(), desc);
      while (!detail.empty() && (detail.back() == ' ' || detail.back() == '\t' || detail.back() == '\n' || detail.back() == '\r')) {
        detail.pop_back();
      }
    }
  } catch (const json::exception&) {
    // Not JSON: the status alone.
  }
  return fail(fmt::format("HTTP {}{}", status, detail));
}

Result<std::string> http_get(const std::string& url, const std::optional<std::string>& bearer) {
  // send checks redirect targets but not the URL it starts with, so that one has to be checked
  // here.
  if (auto c = check_url(url); !c) return std::unexpected(c.error());
  std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "application/json"},
                                                              {"X-GitHub-Api-Version", "2022-11-28"}};
  if (bearer) headers.emplace_back("Authorization", "Bearer " + *bearer);
  auto a = send("GET", url, std::move(headers), "");
  if (!a) return std::unexpected(a.error());
  return read(a->status, a->body);
}

Result<json> http_get_json(const std::string& url, const std::optional<std::string>& bearer) {
  auto body = http_get(url, bearer);
  if (!body) return std::unexpected(body.error());
  try {
    return kyv_core::json_parse::parse(*body);
  } catch (const json::exception& e) {
    return fail(fmt::format("{}: {}", url, e.what()));
  }
}

Result<json> http_post_form(const std::string& url, const Pairs& pairs,
                            const std::optional<std::pair<std::string, std::string>>& basic) {
  if (auto c = check_url(url); !c) return std::unexpected(c.error());
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  if (basic) {
    // Id and secret are encoded before they are joined, as OAuth 2.0 asks. A colon inside either
    // becomes %3A and cannot be taken for the one that separates them.
    headers.emplace_back("Authorization",
                         "Basic " + secret::base64_encode(enc(basic->first) + ":" + enc(basic->second), false, true));
  }
  auto a = send("POST", url, std::move(headers), form(pairs));
  // The redirect error from send already begins with the URL, so it is not put in front a second
  // time.
  if (!a) return fail(a.error().starts_with(url) ? a.error() : fmt::format("{}: {}", url, a.error()));
  auto body = read(a->status, a->body);
  if (!body) return fail(fmt::format("{}: {}", url, body.error()));
  try {
    return kyv_core::json_parse::parse(*body);
  } catch (const json::exception& e) {
    return fail(fmt::format("{}: {}", url, e.what()));
  }
}

// Two clocks are kept: clock_ gives the time an ID token is verified against, and mono_ ages the
// caches, so that setting the system time does not change how long they last.
Provider::Provider(ProviderConfig config, std::function<std::int64_t()> clock, kyv_core::clock::Clock& mono)
    : config_(std::move(config)), clock_(std::move(clock)), mono_(mono) {}

// For OpenID Connect the endpoint comes from the discovery document, so this can make a network
// request and fail. GitHub's address is built from the configuration alone.
Result<std::string> Provider::authorize_url(std::string_view redirect_uri, std::string_view state,
                                            std::string_view nonce, std::string_view challenge) const {
  std::string base;
  if (const auto* gh = std::get_if<Kind::GitHub>(&config_.kind.v)) {
    base = gh->web + "/login/oauth/authorize";
  } else {
    auto doc = discovery(std::get<Kind::Oidc>(config_.kind.v).issuer);
    if (!doc) return std::unexpected(doc.error());
    base = doc->authorization_endpoint;
  }
  Pairs pairs = {{"response_type", "code"},
                 {"client_id", config_.client_id},
                 {"redirect_uri", std::string(redirect_uri)},
                 {"scope", config_.scope},
                 {"state", std::string(state)},
                 {"code_challenge", std::string(challenge)},
                 {"code_challenge_method", "S256"}};
  // The nonce comes back inside the ID token, and the GitHub exchange has no such token to check
  // it in.
  if (config_.is_oidc()) pairs.emplace_back("nonce", std::string(nonce));
  // An endpoint may already carry a query, and the parameters are then added to it with &.
  return base + (base.find('?') != std::string::npos ? "&" : "?") + form(pairs);
}

// The secret is read at the start of each exchange, so a secret that cannot be read fails the
// sign-in before any request is made.
Result<external::ExternalIdentity> Provider::exchange(std::string_view code, std::string_view redirect_uri,
                                                      std::string_view verifier, std::string_view nonce) const {
  auto secret = config_.secret.read();
  if (!secret) return std::unexpected(secret.error());
  if (const auto* gh = std::get_if<Kind::GitHub>(&config_.kind.v)) {
    return exchange_github(*gh, *secret, code, redirect_uri, verifier);
  }
  return exchange_oidc(std::get<Kind::Oidc>(config_.kind.v).issuer, *secret, code, redirect_uri, verifier, nonce);
}

// Makes three requests in turn: the token, the user and the user's email addresses. If one of them
// fails, the whole exchange fails, so an identity is not returned without the address list having
// been read.
Result<external::ExternalIdentity> Provider::exchange_github(const Kind::GitHub& gh, const std::string& secret,
                                                             std::string_view code, std::string_view redirect_uri,
                                                             std::string_view verifier) const {
  auto tok = http_post_form(gh.web + "/login/oauth/access_token",
                            {{"client_id", config_.client_id},
                             {"client_secret", secret},
                             {"code", std::string(code)},
                             {"redirect_uri", std::string(redirect_uri)},
                             {"code_verifier", std::string(verifier)}},
                            std::nullopt);
  if (!tok) return std::unexpected(tok.error());
  auto access = access_token(*tok);
  if (!access) return std::unexpected(access.error());
  auto user = http_get_json(gh.api + "/user", *access);
  if (!user) return std::unexpected(user.error());
  if (!user->is_object() || !user->contains("id") || !(*user)["id"].is_number()) return fail("GitHub /user has no id");
  external::ExternalIdentity id;
  id.provider = config_.identity_provider();
  // The numeric id is the subject, written as text, so 42 becomes "42". A login name would not do,
  // since a GitHub user can change it.
  id.subject = (*user)["id"].dump();
  auto emails = http_get_json(gh.api + "/user/emails", *access);
  if (!emails) return std::unexpected(emails.error());
  if (emails->is_array()) {
    for (const auto& e : *emails) {
      // The primary address alone is considered. If none is marked primary, the identity is
      // returned without an email.
      if (!e.is_object() || !e.contains("primary") || e["primary"] != json(true)) continue;
      if (e.contains("email") && e["email"].is_string()) id.email = e["email"].get<std::string>();
      id.email_verified = e.contains("verified") && e["verified"].is_boolean() && e["verified"].get<bool>();
      break;
    }
  }
  // A missing or empty display name falls back to the login name.
  if (user->contains("name") && (*user)["name"].is_string() && !(*user)["name"].get<std::string>().empty()) {
    id.name = (*user)["name"].get<std::string>();
  } else if (user->contains("login") && (*user)["login"].is_string()) {
    id.name = (*user)["login"].get<std::string>();
  }
  return id;
}

// Trades the code for an ID token and takes the identity from its verified claims. The userinfo
// endpoint is asked only when the token carries no email.
Result<external::ExternalIdentity> Provider::exchange_oidc(const std::string& issuer, const std::string& secret,
                                                           std::string_view code, std::string_view redirect_uri,
                                                           std::string_view verifier, std::string_view nonce) const {
  auto doc = discovery(issuer);
  if (!doc) return std::unexpected(doc.error());
  Pairs pairs = {{"grant_type", "authorization_code"},
                 {"code", std::string(code)},
                 {"redirect_uri", std::string(redirect_uri)},
                 {"code_verifier", std::string(verifier)}};
  std::optional<std::pair<std::string, std::string>> basic;
  const auto& methods = doc->token_endpoint_auth_methods_supported;
  auto has = [&](std::string_view m) { return methods && std::find(methods->begin(), methods->end(), m) != methods->end(); };
  // The credentials go in the form only if the provider lists that method and not Basic. A
  // provider that lists nothing gets Basic, which is the default in OpenID Connect.
  if (has("client_secret_post") && !has("client_secret_basic")) {
    pairs.emplace_back("client_id", config_.client_id);
    pairs.emplace_back("client_secret", secret);
  } else {
    basic = std::make_pair(config_.client_id, secret);
  }
  auto tok = http_post_form(doc->token_endpoint, pairs, basic);
  if (!tok) return std::unexpected(tok.error());
  if (!tok->is_object() || !tok->contains("id_token") || !(*tok)["id_token"].is_string()) {
    return fail("the token response has no id_token");
  }
  const std::string id_token = (*tok)["id_token"].get<std::string>();
  const std::int64_t now = clock_();
  auto keys = jwks(*doc, false);
  if (!keys) return std::unexpected(keys.error());
  auto claims = oidc::verify_id_token(id_token, *keys, doc->issuer, config_.client_id, nonce, now);
  // A provider may have changed its signing keys since they were cached, so an unknown key earns
  // one forced refresh and one more try. Other failures are not retried, as new keys would not
  // help.
  if (!claims && claims.error().unknown_key) {
    keys = jwks(*doc, true);
    if (!keys) return std::unexpected(keys.error());
    claims = oidc::verify_id_token(id_token, *keys, doc->issuer, config_.client_id, nonce, now);
    if (!claims && claims.error().unknown_key) return fail("the ID token's signing key is not published");
  }
  if (!claims) return fail(claims.error().message);
  external::ExternalIdentity id;
  id.provider = config_.identity_provider();
  id.subject = claims->sub;
  id.email = claims->email;
  id.name = claims->name;
  id.email_verified = claims->email_verified;
  if (doc->userinfo_endpoint && !id.email) {
    auto access = access_token(*tok);
    if (!access) return std::unexpected(access.error());
    auto info = http_get_json(*doc->userinfo_endpoint, *access);
    if (!info) return std::unexpected(info.error());
    // Userinfo has to speak of the same subject as the ID token. Otherwise another account's email
    // could be attached to this identity.
    if (!info->is_object() || !info->contains("sub") || !(*info)["sub"].is_string() ||
        (*info)["sub"].get<std::string>() != claims->sub) {
      return fail("userinfo is about another subject");
    }
    id.email = info->contains("email") && (*info)["email"].is_string()
                   ? std::optional<std::string>((*info)["email"].get<std::string>())
                   : std::nullopt;
    const json* ev = info->contains("email_verified") ? &(*info)["email_verified"] : nullptr;
    // The flag is replaced along with the email, because it must describe the address from
    // userinfo and not a claim in the ID token.
    id.email_verified = oidc::truthy(ev);
    if (!id.name && info->contains("name") && (*info)["name"].is_string()) id.name = (*info)["name"].get<std::string>();
  }
  return id;
}

// Returns the cached document while it is younger than kCacheSecs. The cache has one place and
// does not record the issuer, which works because the callers pass the issuer from this provider's
// own configuration.
Result<oidc::Discovery> Provider::discovery(const std::string& issuer) const {
  {
    std::lock_guard lock(mu_);
    if (cache_.discovery && mono_.now() - cache_.discovery->second < std::chrono::seconds(kCacheSecs)) {
      return cache_.discovery->first;
    }
  }
  const std::string url = issuer + "/.well-known/openid-configuration";
  auto body = http_get(url, std::nullopt);
  if (!body) return fail(fmt::format("discovery {}: {}", url, body.error()));
  auto doc = oidc::Discovery::parse(*body, issuer);
  if (!doc) return std::unexpected(doc.error());
  // The lock was released during the request, so two callers can fetch at the same time, and the
  // later one to finish fills the cache. A failed fetch or parse returns earlier and leaves the
  // old entry alone.
  std::lock_guard lock(mu_);
  cache_.discovery = std::make_pair(*doc, mono_.now());
  return *doc;
}

// Returns the provider's signing keys, from the cache if they are fresh. With force the cache is
// passed over, unless a fetch began less than kForcedRefreshSecs ago; this keeps tokens with
// made-up key ids from causing a request each time.
Result<oidc::KeySet> Provider::jwks(const oidc::Discovery& doc, bool force) const {
  {
    std::lock_guard lock(mu_);
    const auto now = mono_.now();
    const bool fresh = cache_.jwks && now - cache_.jwks->second < std::chrono::seconds(kCacheSecs);
    const bool recent = cache_.jwks_fetched && now - *cache_.jwks_fetched < std::chrono::seconds(kForcedRefreshSecs);
    if (fresh && (!force || recent)) return cache_.jwks->first;
    // Reached when the cached keys are missing or too old and a fetch was tried just now. There is
    // nothing fresh to give, and a forced call may not fetch again so soon.
    if (!fresh && force && recent) return fail("the ID token's signing key is not published");
    // Set before the request and not after it, so a failed fetch also holds back the next forced
    // one.
    cache_.jwks_fetched = now;
  }
  auto body = http_get(doc.jwks_uri, std::nullopt);
  if (!body) return fail(fmt::format("JWKS {}: {}", doc.jwks_uri, body.error()));
  auto keys = oidc::parse_jwks(*body);
  if (!keys) return std::unexpected(keys.error());
  std::lock_guard lock(mu_);
  cache_.jwks = std::make_pair(*keys, mono_.now());
  return *keys;
}

}  // namespace kyv_server::auth::oauth
