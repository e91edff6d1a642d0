/*
 * Turns the text a provider sends into checked values: a discovery document, a set of signing keys
 * and the claims of an ID token. The two parsers take raw bytes and answer either a filled value
 * or a message. The token check then takes the parsed keys together with the issuer, client id,
 * nonce and time that the caller expects. It works in a fixed order: split, header, key choice,
 * signature, and only then the claims. Nothing is kept between calls, so fetching, caching and
 * refreshing keys are left to the caller.
 */
#include "kyv_core/json_parse.h"
#include "kyv_server/auth/oidc.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/providers.h"
#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/signature.h"

namespace kyv_server::auth::oidc {

namespace {

using kyv_core::text::quote;
using nlohmann::json;

std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }
// Leaves `unknown_key` false, so the caller can tell a rejected token from one whose key is not in
// the set.
std::unexpected<TokenError> bad(std::string m) { return std::unexpected(TokenError::invalid(std::move(m))); }

std::optional<std::string> unb64(std::string_view s) { return secret::base64_decode(s, true, false); }

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::expected<std::string, std::string> req_string(const json& doc, const char* key) {
  if (!doc.contains(key)) return fail(fmt::format("missing field `{}`", key));
  if (!doc[key].is_string()) return fail(fmt::format("invalid type for `{}`, expected a string", key));
  return doc[key].get<std::string>();
}

// Answers nullptr for an absent key and also when `obj` is not an object, so callers may pass any
// JSON value. The pointer is into `obj` and lives only as long as it does.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::int64_t> numeric(const json& claims, const char* key) {
  const json* v = member(claims, key);
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  // A fractional time is cut toward zero, so 1700000000.9 counts as 1700000000.
  const double d = std::trunc(v->get<double>());
  if (std::isnan(d)) return 0;
  // The bound is 2^63, the first double above the int64 range. Casting it or anything larger would
  // be undefined behaviour, so the value is clamped before the cast below.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// `a` + `b` without overflow.
std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum can overflow only when both operands have the same sign, so the sign of `a` tells which
  // end to clamp to. An `exp` at the int64 maximum plus 60 stays at the maximum instead of
  // wrapping to a time long past.
  if (__builtin_add_overflow(a, b, &out)) return a > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

// Succeeds only if the four required strings are present, the document names the issuer that was
// asked for, and every endpoint passes `check_url`. The result keeps the issuer exactly as the
// document spells it.
std::expected<Discovery, std::string> Discovery::parse(std::string_view bytes, std::string_view issuer) {
  Discovery d;
  try {
    const json doc = kyv_core::json_parse::parse(bytes);
    if (!doc.is_object()) return fail("discovery document: invalid type, expected an object");
    auto read = [&](const char* key, std::string& out) -> std::expected<void, std::string> {
      auto v = req_string(doc, key);
      if (!v) return std::unexpected(v.error());
      out = *v;
      return {};
    };
    for (auto [key, out] : {std::pair{"issuer", &d.issuer}, std::pair{"authorization_endpoint", &d.authorization_endpoint},
                            std::pair{"token_endpoint", &d.token_endpoint}, std::pair{"jwks_uri", &d.jwks_uri}}) {
      if (auto r = read(key, *out); !r) return fail(fmt::format("discovery document: {}", r.error()));
    }
    // An explicit null counts as absent for the optional fields; any other wrong type fails the
    // whole document.
    if (const json* u = member(doc, "userinfo_endpoint"); u && !u->is_null()) {
      if (!u->is_string()) return fail("discovery document: invalid type for `userinfo_endpoint`, expected a string");
      d.userinfo_endpoint = u->get<std::string>();
    }
    if (const json* m = member(doc, "token_endpoint_auth_methods_supported"); m && !m->is_null()) {
      if (!m->is_array()) {
        return fail("discovery document: invalid type for `token_endpoint_auth_methods_supported`, expected a list");
      }
      std::vector<std::string> methods;
      for (const auto& e : *m) {
        if (!e.is_string()) {
          return fail("discovery document: invalid type in `token_endpoint_auth_methods_supported`, expected a string");
        }
        methods.push_back(e.get<std::string>());
      }
      // Set only when the document has the list, so an unstated list (nullopt) stays distinct from
      // an empty one.
      d.token_endpoint_auth_methods_supported = std::move(methods);
    }
  } catch (const json::exception& e) {
    return fail(fmt::format("discovery document: {}", e.what()));
  }
  // Trailing slashes are ignored here only; `verify_id_token` compares the issuer exactly.
  if (strip_slashes(d.issuer) != strip_slashes(issuer)) {
    return fail(fmt::format("discovery document names issuer {}, not {}", quote(d.issuer), quote(issuer)));
  }
  for (const std::string* url : {&d.authorization_endpoint, &d.token_endpoint, &d.jwks_uri}) {
    if (auto c = oauth::check_url(*url); !c) return std::unexpected(c.error());
  }
  if (d.userinfo_endpoint) {
    if (auto c = oauth::check_url(*d.userinfo_endpoint); !c) return std::unexpected(c.error());
  }
  return d;
}

// A malformed document or a member of the wrong type fails the whole set, while a well-formed key
// that cannot be used here is skipped. One unfamiliar key therefore does not block the others.
std::expected<KeySet, std::string> parse_jwks(std::string_view bytes) {
  json doc;
  try {
    doc = kyv_core::json_parse::parse(bytes);
  } catch (const json::exception& e) {
    return fail(fmt::format("JWKS: {}", e.what()));
  }
  if (!doc.is_object()) return fail("JWKS: invalid type, expected an object");
  const json* keys = member(doc, "keys");
  if (!keys) return fail("JWKS: missing field `keys`");
  if (!keys->is_array()) return fail("JWKS: invalid type for `keys`, expected a list");
  KeySet out;
  for (const auto& raw : *keys) {
    if (!raw.is_object()) return fail("JWKS: invalid type in `keys`, expected an object");
    // These types are checked first because `text` below calls `get<std::string>` outside the try
    // block, where a number would throw out of this function.
    for (const char* k : {"kty", "kid", "use", "crv", "n", "e", "x", "y"}) {
      const json* v = member(raw, k);
      if (v && !v->is_null() && !v->is_string()) return fail(fmt::format("JWKS: invalid type for `{}`, expected a string", k));
    }
    auto text = [&](const char* k) -> std::optional<std::string> {
      const json* v = member(raw, k);
      if (!v || v->is_null()) return std::nullopt;
      return v->get<std::string>();
    };
    const std::string kty = text("kty").value_or("");
    const auto use = text("use");
    // A key without `use` is kept; one marked for another purpose, such as "enc", is passed over.
    if (use && *use != "sig") continue;
    auto dec = [&](const char* k) -> std::optional<std::string> {
      auto t = text(k);
      return t ? unb64(*t) : std::nullopt;
    };
    if (kty == "RSA") {
      auto n = dec("n");
      auto e = dec("e");
      // The modulus needs at least 256 bytes, which is 2048 bits. The exponent may take one to
      // four bytes; the common 65537 takes three.
      if (!n || !e || n->size() < 256 || e->empty() || e->size() > 4) continue;
      out.emplace_back(text("kid"), Jwk{Jwk::Rsa{*n, *e}});
    } else if (kty == "EC") {
      if (text("crv") != "P-256") continue;
      auto x = dec("x");
      auto y = dec("y");
      // Both coordinates must be full width, leading zeros included, so that the joined point is
      // always 1 + 32 + 32 = 65 bytes.
      if (!x || !y || x->size() != 32 || y->size() != 32) continue;
      out.emplace_back(text("kid"), Jwk{Jwk::Ec{std::string("\x04", 1) + *x + *y}});
    }
  }
  // Upholds the promise in the header that a returned set is never empty.
  if (out.empty()) return fail("JWKS has no usable RS256 or ES256 signing keys");
  return out;
}

// Null pointers, numbers and other types count as false, so a claim of 1 is not true.
bool truthy(const json* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return kyv_core::text::iequals_ascii(v->get<std::string>(), "true");
  return false;
}

// `now` is in seconds since the epoch, like the token's times. `TokenError::unknown` comes from
// one place only, when no key fits the header; every other failure carries a message.
std::expected<IdClaims, TokenError> verify_id_token(std::string_view token, const KeySet& keys,
                                                    std::string_view issuer, std::string_view client_id,
                                                    std::string_view nonce, std::int64_t now) {
  // Bounds the work before anything is decoded or parsed.
  if (token.size() > kMaxTokenBytes) return bad("ID token too large");
  const auto d1 = token.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required: "a.b.c" passes, "a.b" and "a.b.c.d" do not. A missing first dot
  // carries through as npos in `d2`.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return bad("ID token is not a compact JWS");
  }
  auto segment = [&](std::string_view seg, const char* what) -> std::expected<json, TokenError> {
    auto raw = unb64(seg);
    if (!raw) return bad(fmt::format("ID token {} is not base64url", what));
    try {
      return kyv_core::json_parse::parse(*raw);
    } catch (const json::exception& e) {
      return bad(fmt::format("ID token {}: {}", what, e.what()));
    }
  };
  auto header = segment(token.substr(0, d1), "header");
  if (!header) return std::unexpected(header.error());
  std::string alg;
  std::optional<std::string> kid;
  if (header->is_object()) {
    // The JWS standard requires refusing critical extensions that are not understood, and none are
    // handled here, so the mere presence of `crit` is enough.
    if (header->contains("crit")) return bad("ID token has an unsupported critical header");
    if (const json* a = member(*header, "alg"); a && a->is_string()) alg = a->get<std::string>();
    if (const json* k = member(*header, "kid"); k && k->is_string()) kid = k->get<std::string>();
  }
  auto sig = unb64(token.substr(d2 + 1));
  if (!sig) return bad("ID token signature is not base64url");
  // A header that is not an object, or has no string `alg`, leaves `alg` empty and ends here too,
  // as does "none".
  if (alg != "RS256" && alg != "ES256") return bad(fmt::format("ID token algorithm {} is not RS256 or ES256", quote(alg)));
  const bool rsa = alg == "RS256";
  std::vector<const Jwk*> candidates;
  for (const auto& [id, jwk] : keys) {
    // The key's type must match the algorithm, so an RS256 token is never tried against an EC key.
    if (rsa != std::holds_alternative<Jwk::Rsa>(jwk.key)) continue;
    // With a `kid` in the token, only keys of that same id remain, and keys published without an
    // id are dropped. Without one, every key of the right type is tried.
    if (kid && id != kid) continue;
    candidates.push_back(&jwk);
  }
  if (candidates.empty()) return std::unexpected(TokenError::unknown());
  // The signature covers the encoded text as received, "header.claims" with its dot, not the
  // decoded JSON.
  const std::string_view input = token.substr(0, d2);
  bool verified = false;
  for (const Jwk* k : candidates) {
    if (const auto* r = std::get_if<Jwk::Rsa>(&k->key)) {
      verified = signature::rs256(r->n, r->e, input, *sig);
    } else {
      verified = signature::es256_raw(std::get<Jwk::Ec>(k->key).point, input, *sig);
    }
    if (verified) break;
  }
  if (!verified) return bad("ID token signature does not verify");
  // Claims are decoded only after the signature has verified. For "aa.bbb.cc" the dots are at 2
  // and 6, giving a length of 3.
  auto claims = segment(token.substr(d1 + 1, d2 - d1 - 1), "claims");
  if (!claims) return std::unexpected(claims.error());
  const json& c = *claims;
  const json* iss = member(c, "iss");
  if (!iss || !iss->is_string() || iss->get<std::string>() != issuer) {
    const std::string shown = iss && iss->is_string() ? fmt::format("Some({})", quote(iss->get<std::string>())) : "None";
    return bad(fmt::format("ID token issuer {} is not {}", shown, quote(issuer)));
  }
  // `aud` may be a single string or a list; both are brought into one list, without entries that
  // are not strings.
  std::vector<std::string> aud;
  if (const json* a = member(c, "aud")) {
    if (a->is_string()) {
      aud.push_back(a->get<std::string>());
    } else if (a->is_array()) {
      for (const auto& e : *a) {
        if (e.is_string()) aud.push_back(e.get<std::string>());
      }
    }
  }
  if (std::find(aud.begin(), aud.end(), client_id) == aud.end()) return bad("ID token audience does not include this client");
  // If `azp` is a string it must name this client, even with a single audience. It becomes
  // mandatory once there are several.
  const json* azp = member(c, "azp");
  if (azp && azp->is_string()) {
    if (azp->get<std::string>() != client_id) return bad("ID token azp is another client");
  } else if (aud.size() > 1) {
    return bad("ID token has several audiences and no azp");
  }
  const auto exp = numeric(c, "exp");
  if (!exp) return bad("ID token has no exp");
  // The leeway is inclusive: with `exp` 1000 a token still passes at 1060 and fails at 1061. `iat`
  // and `nbf` get the same margin the other way.
  if (now > plus(*exp, kLeewaySecs)) return bad("ID token has expired");
  const auto iat = numeric(c, "iat");
  if (!iat) return bad("ID token has no iat");
  if (*iat > plus(now, kLeewaySecs)) return bad("ID token was issued in the future");
  if (const auto nbf = numeric(c, "nbf"); nbf && *nbf > plus(now, kLeewaySecs)) return bad("ID token is not valid yet");
  const json* n = member(c, "nonce");
  // A missing or non-string nonce is compared as empty text, so it cannot match a nonce that has
  // content.
  const std::string got = n && n->is_string() ? n->get<std::string>() : std::string();
  if (!signature::equal_ct(got, nonce)) return bad("ID token nonce does not match this sign-in");
  const json* sub = member(c, "sub");
  if (!sub || !sub->is_string() || sub->get<std::string>().empty()) return bad("ID token has no sub");
  IdClaims out;
  out.sub = sub->get<std::string>();
  // Email and name are optional: a wrong type leaves them unset instead of failing the sign-in.
  // `email_verified` is taken separately, so it can be true while `email` is unset.
  if (const json* e = member(c, "email"); e && e->is_string()) out.email = e->get<std::string>();
  out.email_verified = truthy(member(c, "email_verified"));
  if (const json* nm = member(c, "name"); nm && nm->is_string()) out.name = nm->get<std::string>();
  return out;
}

}  // namespace kyv_server::auth::oidc
