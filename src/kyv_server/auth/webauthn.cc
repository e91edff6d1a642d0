#include "kyv_core/json_parse.h"
#include "kyv_server/auth/webauthn.h"

#include <arpa/inet.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/text.h"
#include "kyv_server/auth/cbor.h"
#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/signature.h"

namespace kyv_server::auth::webauthn {

namespace {

using kyv_core::text::quote;
using nlohmann::json;

// The whole text is an IPv4 (dotted quad) or IPv6 address.
bool is_ip(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string json_type(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", quote(v.get<std::string>()));
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

Result<std::string> field_string(const json& v, std::string_view name) {
  if (!v.is_string()) return fail(fmt::format("invalid type: {}, expected a string for `{}`", json_type(v), name));
  return v.get<std::string>();
}

Result<bool> field_cross(const json& v) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean for `crossOrigin`", json_type(v)));
  return v.get<bool>();
}

}  // namespace

Result<RelyingParty> RelyingParty::from_public_url(std::string_view url) {
  const std::string_view trimmed = kyv_core::text::trim(url);
  const std::string shown = quote(trimmed);
  const auto sep = trimmed.find("://");
  if (sep == std::string_view::npos) return fail(fmt::format("public URL {} has no scheme", shown));
  const std::string scheme = lower(trimmed.substr(0, sep));
  std::string_view rest = trimmed.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return fail(fmt::format("public URL {} has no usable host", shown));
  }
  const auto colon = authority.find(':');
  const std::string host = lower(authority.substr(0, colon));
  // A port alone ("https://:443") names no host: an empty relying-party id
  // would make every ceremony fail, so passkeys are off instead.
  if (host.empty()) return fail(fmt::format("public URL {} has no usable host", shown));
  if (host.front() == '[' || is_ip(host)) {
    return fail(fmt::format("public URL {}: passkeys need a domain name, not an IP address", shown));
  }
  if (!(scheme == "https" || (scheme == "http" && host == "localhost"))) {
    return fail(fmt::format("public URL {}: passkeys need https (or http://localhost)", shown));
  }
  std::string_view port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  if (!port.empty()) {
    if (port.size() < 2 || port.substr(1).find_first_not_of("0123456789") != std::string_view::npos) {
      return fail(fmt::format("public URL {} has a bad port", shown));
    }
  }
  RelyingParty rp;
  rp.id = host;
  rp.origin = scheme + "://" + host;
  if (!port.empty() && !(scheme == "https" && port == ":443") && !(scheme == "http" && port == ":80")) {
    rp.origin += port;
  }
  return rp;
}

Result<ClientData> ClientData::parse(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> dup;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      auto k = parsed.get<std::string>();
      if (!seen.insert(k).second && !dup) dup = k;
    }
    return true;
  };
  json v;
  try {
    v = kyv_core::json_parse::parse(text, cb);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  ClientData cd;
  if (v.is_array()) {
    if (v.size() != 4) return fail(fmt::format("invalid length {}, expected struct ClientData with 4 elements", v.size()));
    auto t = field_string(v[0], "type");
    if (!t) return std::unexpected(t.error());
    auto c = field_string(v[1], "challenge");
    if (!c) return std::unexpected(c.error());
    auto o = field_string(v[2], "origin");
    if (!o) return std::unexpected(o.error());
    auto x = field_cross(v[3]);
    if (!x) return std::unexpected(x.error());
    return ClientData{*t, *c, *o, *x};
  }
  if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected struct ClientData", json_type(v)));
  // The wanted keys are checked in the order they are declared.
  for (const char* k : {"type", "challenge", "origin", "crossOrigin"}) {
    if (dup && *dup == k) return fail(fmt::format("duplicate field `{}`", k));
  }
  for (const char* k : {"type", "challenge", "origin"}) {
    if (!v.contains(k)) return fail(fmt::format("missing field `{}`", k));
  }
  auto t = field_string(v["type"], "type");
  if (!t) return std::unexpected(t.error());
  auto c = field_string(v["challenge"], "challenge");
  if (!c) return std::unexpected(c.error());
  auto o = field_string(v["origin"], "origin");
  if (!o) return std::unexpected(o.error());
  cd.type = *t;
  cd.challenge = *c;
  cd.origin = *o;
  if (v.contains("crossOrigin")) {
    auto x = field_cross(v["crossOrigin"]);
    if (!x) return std::unexpected(x.error());
    cd.cross_origin = *x;
  }
  return cd;
}

std::string b64(std::string_view bytes) { return secret::base64_encode(bytes, true, false); }

Result<std::string> unb64(std::string_view text) {
  std::string_view t = kyv_core::text::trim(text);
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  auto out = secret::base64_decode(t, true, false);
  if (!out) return fail("not base64url");
  return *out;
}

std::optional<std::string> client_challenge(std::string_view client_data_json) {
  auto cd = ClientData::parse(client_data_json);
  if (!cd) return std::nullopt;
  auto bytes = unb64(cd->challenge);
  if (!bytes) return std::nullopt;
  return *bytes;
}

Result<void> check_client_data(const RelyingParty& rp, std::string_view client_data_json,
                               std::string_view wanted_type, std::string_view challenge) {
  auto cd = ClientData::parse(client_data_json);
  if (!cd) return fail(fmt::format("clientDataJSON: {}", cd.error()));
  if (cd->type != wanted_type) {
    return fail(fmt::format("clientDataJSON type is {}, wanted {}", quote(cd->type), quote(wanted_type)));
  }
  auto got = unb64(cd->challenge);
  if (!got) return fail("clientDataJSON challenge: not base64url");
  if (!signature::equal_ct(*got, challenge)) return fail("the challenge does not match");
  if (cd->origin != rp.origin) return fail(fmt::format("origin {} is not {}", quote(cd->origin), quote(rp.origin)));
  if (cd->cross_origin) return fail("cross-origin ceremonies are refused");
  return {};
}

Result<AuthData> AuthData::parse(std::string_view b) {
  if (b.size() < 37) return fail("authenticator data is too short");
  AuthData ad;
  ad.rp_id_hash = std::string(b.substr(0, 32));
  ad.flags = static_cast<std::uint8_t>(b[32]);
  for (int i = 33; i < 37; ++i) ad.sign_count = (ad.sign_count << 8) | static_cast<unsigned char>(b[i]);
  if (!(ad.flags & kFlagAt)) return ad;
  if (b.size() < 55) return fail("attested credential data is truncated");
  const std::size_t len = (static_cast<std::size_t>(static_cast<unsigned char>(b[53])) << 8) |
                          static_cast<unsigned char>(b[54]);
  if (len < 1 || len > 1023) return fail(fmt::format("credential id length {} is out of range", len));
  if (b.size() < 55 + len) return fail("credential id is truncated");
  Attested at;
  at.aaguid = std::string(b.substr(37, 16));
  at.credential_id = std::string(b.substr(55, len));
  const std::string_view rest = b.substr(55 + len);
  cbor::Decoder d(rest);
  auto key = d.item(0);
  if (!key) return fail(fmt::format("credential public key: {}", key.error()));
  at.public_key = std::string(rest.substr(0, d.pos()));
  ad.attested = std::move(at);
  return ad;
}

Result<void> AuthData::check(const RelyingParty& rp, bool require_uv) const {
  if (!signature::equal_ct(signature::sha256(rp.id), rp_id_hash)) {
    return fail(fmt::format("the credential is not for {}", rp.id));
  }
  if (!(flags & kFlagUp)) return fail("the authenticator did not see a user present");
  if (require_uv && !(flags & kFlagUv)) return fail("the authenticator did not verify the user");
  return {};
}

Result<PublicKey> PublicKey::from_cose(std::string_view bytes) {
  auto v = cbor::decode_all(bytes);
  if (!v) return fail(fmt::format("credential public key: {}", v.error()));
  const cbor::Value* alg_v = v->get_int(3);
  const auto alg = alg_v ? alg_v->as_int() : std::nullopt;
  if (!v->get<cbor::Map>() || !alg) return fail("credential public key has no algorithm");
  const cbor::Value* kty_v = v->get_int(1);
  const auto kty = kty_v ? kty_v->as_int() : std::nullopt;
  if (!kty) return fail("credential public key has no key type");
  auto bytes_of = [&](std::int64_t label) -> const std::string* {
    const cbor::Value* x = v->get_int(label);
    const auto* b = x ? x->get<cbor::Bytes>() : nullptr;
    return b ? &b->v : nullptr;
  };
  auto int_of = [&](std::int64_t label) -> std::optional<std::int64_t> {
    const cbor::Value* x = v->get_int(label);
    return x ? x->as_int() : std::nullopt;
  };
  if (*alg == -7 && *kty == 2) {
    if (int_of(-1) != 1) return fail("ES256 key is not on P-256");
    const auto* x = bytes_of(-2);
    const auto* y = bytes_of(-3);
    if (!x || !y || x->size() != 32 || y->size() != 32) return fail("ES256 key has malformed coordinates");
    return PublicKey{Es256{std::string("\x04", 1) + *x + *y}};
  }
  if (*alg == -8 && *kty == 1) {
    if (int_of(-1) != 6) return fail("EdDSA key is not Ed25519");
    const auto* x = bytes_of(-2);
    if (!x || x->size() != 32) return fail("Ed25519 key is malformed");
    return PublicKey{Ed25519{*x}};
  }
  if (*alg == -257 && *kty == 3) {
    const auto* n = bytes_of(-1);
    const auto* e = bytes_of(-2);
    if (!n || !e || n->size() < 256 || e->empty() || e->size() > 4) {
      return fail("RS256 key is malformed or shorter than 2048 bits");
    }
    return PublicKey{Rs256{*n, *e}};
  }
  return fail(fmt::format("unsupported credential key (alg {}, kty {}); kyv accepts ES256, EdDSA and RS256", *alg, *kty));
}

std::int64_t PublicKey::alg() const {
  if (std::holds_alternative<Es256>(kind)) return -7;
  if (std::holds_alternative<Ed25519>(kind)) return -8;
  return -257;
}

bool PublicKey::verify(std::string_view message, std::string_view sig) const {
  if (const auto* k = std::get_if<Es256>(&kind)) return signature::es256_der(k->point, message, sig);
  if (const auto* k = std::get_if<Ed25519>(&kind)) return signature::ed25519(k->key, message, sig);
  const auto& r = std::get<Rs256>(kind);
  return signature::rs256(r.n, r.e, message, sig);
}

Result<Registration> verify_registration(const RelyingParty& rp, std::string_view challenge,
                                         std::string_view client_data_json, std::string_view attestation_object,
                                         bool require_uv) {
  if (auto c = check_client_data(rp, client_data_json, "webauthn.create", challenge); !c) {
    return std::unexpected(c.error());
  }
  auto att = cbor::decode_all(attestation_object);
  if (!att) return fail(fmt::format("attestation object: {}", att.error()));
  const cbor::Value* fmt_v = att->get_text("fmt");
  if (!fmt_v || !fmt_v->get<cbor::Text>()) return fail("attestation object has no fmt");
  const cbor::Value* ad_v = att->get_text("authData");
  const auto* ad_bytes = ad_v ? ad_v->get<cbor::Bytes>() : nullptr;
  if (!ad_bytes) return fail("attestation object has no authData");
  auto ad = AuthData::parse(ad_bytes->v);
  if (!ad) return std::unexpected(ad.error());
  if (auto c = ad->check(rp, require_uv); !c) return std::unexpected(c.error());
  if (!ad->attested) return fail("registration carries no attested credential");
  auto key = PublicKey::from_cose(ad->attested->public_key);
  if (!key) return std::unexpected(key.error());
  Registration r;
  r.credential_id = ad->attested->credential_id;
  r.public_key = ad->attested->public_key;
  r.alg = key->alg();
  r.aaguid = ad->attested->aaguid;
  r.sign_count = ad->sign_count;
  r.user_verified = (ad->flags & kFlagUv) != 0;
  return r;
}

Result<std::uint32_t> verify_assertion(const RelyingParty& rp, std::string_view challenge,
                                       std::string_view cose_key, std::uint32_t stored_count,
                                       std::string_view client_data_json, std::string_view auth_data,
                                       std::string_view sig, bool require_uv) {
  if (auto c = check_client_data(rp, client_data_json, "webauthn.get", challenge); !c) {
    return std::unexpected(c.error());
  }
  auto ad = AuthData::parse(auth_data);
  if (!ad) return std::unexpected(ad.error());
  if (auto c = ad->check(rp, require_uv); !c) return std::unexpected(c.error());
  auto key = PublicKey::from_cose(cose_key);
  if (!key) return std::unexpected(key.error());
  std::string message(auth_data);
  message += signature::sha256(client_data_json);
  if (!key->verify(message, sig)) return fail("bad signature");
  const std::uint32_t c = ad->sign_count;
  if (!((stored_count == 0 && c == 0) || c > stored_count)) {
    return fail(fmt::format("signature counter went from {} to {}: the authenticator may be cloned", stored_count, c));
  }
  return c;
}

}  // namespace kyv_server::auth::webauthn
