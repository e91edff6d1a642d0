/*
 * Decides whether a signed assertion was issued by the configured team domain for this daemon, and
 * says who sent it. validate reads the wall clock and hands over to validate_at, which splits the
 * token, gets the named key through key(), verifies the signature and then reads the claims. key()
 * answers from a mutex-guarded cache and refills it through the fetcher, by default fetch_https,
 * which speaks HTTP/1.1 over a stream of its own. Refusals travel back as text in std::expected,
 * while an unusable configuration throws from the constructor.
 */
#include "kyv_core/json_parse.h"
#include "kyv_server/server/access.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/net.h"
#include "kyv_core/text.h"

namespace kyv_server::server::access {

namespace {

using kyv_core::error::Error;
using kyv_core::text::quote;
using Json = nlohmann::json;

// Checked before any decoding, so an oversized token costs no base64, JSON or key lookup.
constexpr std::size_t kMaxAssertion = 16384;
// 1048576 bytes: the limit on the body and, with 65536 added for the head, the point where reading
// stops.
constexpr std::size_t kMaxCerts = 1 << 20;

// A type of its own lets json_error tell this refusal from the parser's exceptions and pass its
// text on unchanged.
struct DuplicateMember : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One JSON value; a member given twice is refused, as a strict reader does.
Json parse_strict(std::string_view text) {
  // One set of names per object still open, innermost last, so a name reused in a nested object is
  // no duplicate: {"a":{"a":1}} passes, {"a":1,"a":2} throws at the second key.
  std::vector<std::set<std::string>> seen;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: seen.emplace_back(); break;
      case Json::parse_event_t::object_end: seen.pop_back(); break;
      case Json::parse_event_t::key:
        if (!seen.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateMember(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
        }
        break;
      default: break;
    }
    // True keeps the value; false would make the parser drop it from the result.
    return true;
  };
  return kyv_core::json_parse::parse(text, cb);
}

std::string json_error(const std::exception& e) {
  if (const auto* d = dynamic_cast<const DuplicateMember*>(&e)) return d->what();
  std::string what = e.what();
  // nlohmann's "[json.exception.parse_error.101] parse error at ...": the part a reader reads.
  if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
    return what.substr(close + 2);
  }
  return what;
}

// The pointer refers into obj, so it must not outlive it; null means the member is absent.
const Json* opt_member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// An absent member and an explicit null both give nullopt. Any other non-string throws, so a claim
// of the wrong type refuses the token instead of passing as missing.
std::optional<std::string> string_member(const Json& obj, const char* name) {
  const Json* m = opt_member(obj, name);
  if (!m || m->is_null()) return std::nullopt;
  if (!m->is_string()) throw std::runtime_error(fmt::format("invalid type for `{}`: expected a string", name));
  return m->get<std::string>();
}

std::optional<double> number_member(const Json& obj, const char* name) {
  const Json* m = opt_member(obj, name);
  if (!m || m->is_null()) return std::nullopt;
  if (!m->is_number()) throw std::runtime_error(fmt::format("invalid type for `{}`: expected a number", name));
  return m->get<double>();
}

struct Header {
  std::string alg;
  std::optional<std::string> kid;
  // True for any non-null crit, whatever it lists: no extension is understood here, so validate_at
  // refuses the token.
  bool crit = false;
};

struct Claims {
  std::optional<std::string> iss;
  // Kept as JSON because the audience may be one string or an array; validate_at handles both
  // forms.
  std::optional<Json> aud;
  std::optional<double> exp, nbf, iat;
  std::optional<std::string> sub, email, common_name;
};

// Turns one token part into a struct: base64url to bytes, bytes to strict JSON, then the members T
// needs. What is thrown on the way comes back as text prefixed with the part's name.
template <class T>
std::expected<T, std::string> decode_json(std::string_view part, std::string_view name) {
  auto bytes = b64url_decode(part);
  if (!bytes) return std::unexpected(fmt::format("{} is not base64url", name));
  try {
    Json v = parse_strict(*bytes);
    if (!v.is_object()) throw std::runtime_error("invalid type: expected an object");
    T out;
    if constexpr (std::is_same_v<T, Header>) {
      // A missing alg becomes an empty string, which then fails the RS256 comparison.
      out.alg = string_member(v, "alg").value_or("");
      out.kid = string_member(v, "kid");
      const Json* crit = opt_member(v, "crit");
      out.crit = crit && !crit->is_null();
    } else {
      out.iss = string_member(v, "iss");
      if (const Json* aud = opt_member(v, "aud"); aud && !aud->is_null()) out.aud = *aud;
      out.exp = number_member(v, "exp");
      out.nbf = number_member(v, "nbf");
      out.iat = number_member(v, "iat");
      out.sub = string_member(v, "sub");
      out.email = string_member(v, "email");
      out.common_name = string_member(v, "common_name");
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: {}", name, json_error(e)));
  }
}

std::string debug_opt(const std::optional<std::string>& s) { return s ? fmt::format("Some({})", quote(*s)) : "None"; }

// RSASSA-PKCS1-v1_5 with SHA-256 over the signing input, 2048 to 8192 bits.
bool verify_rs256(const RsaKey& key, std::string_view input, std::string_view sig) {
  auto bn = [](const std::string& b) {
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr);
  };
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(bn(key.n), BN_free), e(bn(key.e), BN_free);
  if (!n || !e) return false;
  // Counts significant bits, so leading zero bytes do not lift a short modulus to the minimum: 256
  // bytes starting with a zero byte have at most 2040 bits and are refused.
  int bits = BN_num_bits(n.get());
  if (bits < 2048 || bits > 8192) return false;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return false;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> fctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   EVP_PKEY_CTX_free);
  // Filled by EVP_PKEY_fromdata; the unique_ptr below takes ownership once that call has
  // succeeded.
  EVP_PKEY* raw = nullptr;
  if (!params || !fctx || EVP_PKEY_fromdata_init(fctx.get()) != 1 ||
      EVP_PKEY_fromdata(fctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No padding is set, and PKCS#1 v1.5 is what RSA keys use by default. Success is exactly 1: a
  // mismatch gives 0 and an error may give a negative value.
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  // A failed check leaves entries in this thread's OpenSSL error queue, where a later call could
  // take them for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace

Denied deny(std::string message) { return Denied{std::move(message)}; }

std::optional<std::string> b64url_decode(std::string_view s) { return kyv_core::text::base64_decode(s, true, false); }

std::string normalize_team_domain(std::string_view raw) {
  std::string t(kyv_core::text::trim(raw));
  if (t.empty()) throw Error::invalid("Cloudflare Access team domain and audience are both required");
  const std::string invalid = fmt::format("invalid Cloudflare Access team domain {}", quote(t));
  std::string full = t.find("://") == std::string::npos ? "https://" + t : t;
  std::size_t sep = full.find("://");
  std::string scheme = kyv_core::text::to_lower_ascii(full.substr(0, sep));
  std::string rest = full.substr(sep + 3);
  // A path is appended to this value later, which a query or fragment would swallow; user info
  // would blur which host is meant.
  if (rest.find_first_of("#?@") != std::string::npos) throw Error::invalid(invalid);
  if (scheme != "http" && scheme != "https") throw Error::invalid(invalid);
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  std::string host;
  // An IPv6 literal has colons of its own, so its host stands between the brackets: [::1]:8080
  // gives ::1. Elsewhere the first colon starts the port.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) throw Error::invalid(invalid);
  // Plain http is for loopback hosts alone: a signature proves no more than the way its key was
  // obtained.
  if (scheme != "https" && host != "localhost" && host != "127.0.0.1" && host != "::1") {
    throw Error::invalid("Cloudflare Access team domain must use https");
  }
  std::string out = scheme + "://" + authority + path;
  while (out.ends_with('/')) out.pop_back();
  return out;
}

AccessValidator::AccessValidator(std::string_view team_domain, std::string_view audience)
    : AccessValidator(team_domain, audience, fetch_https, kyv_core::clock::system()) {}

// certs_url_ can be built from team_domain_ because the class declares team_domain_ first, and
// members are initialized in declaration order. The clock is held by reference and has to outlive
// the validator.
AccessValidator::AccessValidator(std::string_view team_domain, std::string_view audience, CertsFetcher fetch,
                                 kyv_core::clock::Clock& clock)
    : team_domain_(normalize_team_domain(team_domain)),
      audience_(kyv_core::text::trim(audience)),
      certs_url_(team_domain_ + "/cdn-cgi/access/certs"),
      fetch_(std::move(fetch)),
      clock_(clock) {
  if (audience_.empty()) throw Error::invalid("Cloudflare Access team domain and audience are both required");
}

std::expected<Identity, Denied> AccessValidator::validate(std::string_view assertion) {
  // The token's times are Unix seconds, hence the realtime clock; clock_ paces the key cache
  // instead. A time before 1970 counts as 0.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  double now = ts.tv_sec < 0 ? 0.0 : static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  return validate_at(assertion, now);
}

// The first failed check decides the message. The signature is verified before the claims are
// decoded, so nothing in the payload is acted on until it is known to be signed.
std::expected<Identity, Denied> AccessValidator::validate_at(std::string_view raw, double now) {
  auto no = [](std::string m) { return std::unexpected(deny(std::move(m))); };
  std::string_view a = kyv_core::text::trim(raw);
  if (a.empty()) return no("missing assertion");
  if (a.size() > kMaxAssertion) return no("assertion too large");
  std::size_t d1 = a.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : a.find('.', d1 + 1);
  // Exactly two dots are required. In a.b.c, d1 is 1 and d2 is 3, which bound the payload at index
  // 2.
  if (d2 == std::string_view::npos || a.find('.', d2 + 1) != std::string_view::npos) {
    return no("assertion is not a compact JWS");
  }
  auto header = decode_json<Header>(a.substr(0, d1), "header");
  if (!header) return no(header.error());
  // The algorithm is fixed here, so the token's header cannot choose how the token is checked.
  if (header->alg != "RS256") return no(fmt::format("unexpected signing algorithm {}", quote(header->alg)));
  if (header->crit) return no("unsupported critical header");
  if (!header->kid || header->kid->empty()) return no("assertion has no key id");
  auto sig = b64url_decode(a.substr(d2 + 1));
  if (!sig) return no("signature is not base64url");
  auto k = key(*header->kid);
  if (!k) return no(k.error());
  // The signature covers the header and payload as sent, with the dot between them, so the raw
  // text up to d2 is verified rather than a re-encoding.
  if (!verify_rs256(*k, a.substr(0, d2), *sig)) return no("bad signature");
  auto claims = decode_json<Claims>(a.substr(d1 + 1, d2 - d1 - 1), "claims");
  if (!claims) return no(claims.error());
  if (!claims->iss || *claims->iss != team_domain_) {
    return no(fmt::format("issuer {} is not {}", debug_opt(claims->iss), quote(team_domain_)));
  }
  bool aud_ok = false;
  if (claims->aud && claims->aud->is_string()) {
    aud_ok = claims->aud->get<std::string>() == audience_;
  } else if (claims->aud && claims->aud->is_array()) {
    // One matching entry is enough, and entries that are not strings are passed over. An empty
    // array leaves aud_ok false.
    for (const auto& v : *claims->aud) aud_ok = aud_ok || (v.is_string() && v.get<std::string>() == audience_);
  }
  if (!aud_ok) return no("audience does not match");
  if (!claims->exp) return no("assertion has no expiry");
  // The three time checks each allow 30 s of clock skew. With exp 1000 the token still passes at
  // 1030 and fails at 1030.5; with nbf or iat 1000 it passes from 970 on.
  if (now > *claims->exp + 30) return no("assertion expired");
  if (claims->nbf && now + 30 < *claims->nbf) return no("assertion not yet valid");
  if (claims->iat && now + 30 < *claims->iat) return no("assertion issued in the future");
  Identity id;
  id.subject = claims->sub.value_or("");
  if (claims->email && !claims->email->empty()) id.email = claims->email;
  if (claims->common_name && !claims->common_name->empty()) id.common_name = claims->common_name;
  return id;
}

// Holds the mutex across the fetch too, so callers arriving together wait for one download and
// then share its result. An unknown key id leads to a fetch even while the cache is fresh, which
// is how a newly published key is found within the hour.
std::expected<RsaKey, std::string> AccessValidator::key(const std::string& kid) {
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  const bool fresh = fresh_until_ && now < *fresh_until_;
  if (fresh) {
    if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
  }
  // After an attempt at 100 s, a call at 109 s is refused without a fetch and one at 110 s may
  // fetch. A clock reading before the last attempt counts as too soon.
  if (last_attempt_ && (now < *last_attempt_ || now - *last_attempt_ < std::chrono::seconds(10))) {
    if (fresh) return std::unexpected(fmt::format("signing key {} is not published", quote(kid)));
    return std::unexpected("Access certs are unavailable");
  }
  // Set before the fetch, so a failed attempt also uses up the 10 seconds and a dead server is not
  // asked again for each request.
  last_attempt_ = now;
  auto body = fetch_(certs_url_);
  if (!body) return std::unexpected(fmt::format("fetch Access certs: {}", body.error()));
  // Filled on the side and moved in at the end: an error on the way leaves keys_ and fresh_until_
  // as they were.
  std::map<std::string, RsaKey> fresh_keys;
  try {
    Json doc = parse_strict(*body);
    if (!doc.is_object() || !doc.contains("keys")) throw std::runtime_error("missing field `keys`");
    const Json& list = doc["keys"];
    if (!list.is_array()) throw std::runtime_error("invalid type for `keys`: expected a sequence");
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rsa;
    for (const auto& jwk : list) {
      if (!jwk.is_object()) throw std::runtime_error("invalid type: expected a JSON Web Key");
      std::string kty = string_member(jwk, "kty").value_or("");
      std::string id = string_member(jwk, "kid").value_or("");
      std::string n = string_member(jwk, "n").value_or("");
      std::string e = string_member(jwk, "e").value_or("");
      // Keys of other types get an empty id, which the next loop skips. Their members have been
      // type-checked by then, so a non-string kid fails the whole document even there.
      rsa.push_back({kty == "RSA" ? id : std::string(), {n, e}});
    }
    for (auto& [id, ne] : rsa) {
      if (id.empty()) continue;
      auto n = b64url_decode(ne.first);
      auto e = b64url_decode(ne.second);
      // One malformed RSA key refuses the document, so its id is not misreported as unpublished.
      if (!n || !e || n->empty() || e->empty() || e->size() > 4) {
        return std::unexpected(fmt::format("Access signing key {} is malformed", quote(id)));
      }
      fresh_keys[id] = RsaKey{std::move(*n), std::move(*e)};
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("decode Access certs: {}", json_error(e)));
  }
  if (fresh_keys.empty()) return std::unexpected("Access certs document contains no RSA signing keys");
  // The old set is replaced, not merged, so a key missing from the new document is no longer
  // accepted.
  keys_ = std::move(fresh_keys);
  fresh_until_ = now + std::chrono::seconds(3600);
  if (auto it = keys_.find(kid); it != keys_.end()) return it->second;
  return std::unexpected(fmt::format("signing key {} is not published", quote(kid)));
}

std::expected<std::string, std::string> fetch_https(const std::string& url) {
  auto target = kyv_core::net::parse_url(url);
  if (!target) return std::unexpected(target.error());
  kyv_core::net::Dialer dialer;
  dialer.connect_timeout = std::chrono::seconds(5);
  dialer.io_timeout = std::chrono::seconds(5);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto tcp = kyv_core::net::connect(target->host, target->port, true, dialer);
  if (!tcp) return std::unexpected(tcp.error().message);
  std::unique_ptr<kyv_core::net::Stream> stream;
  if (target->tls) {
    auto tls = kyv_core::net::tls(kyv_core::net::default_tls(), target->host, std::move(*tcp));
    if (!tls) return std::unexpected(tls.error().message);
    stream = std::make_unique<kyv_core::net::TlsStream>(std::move(*tls));
  } else {
    stream = std::make_unique<kyv_core::net::TcpStream>(std::move(*tcp));
  }
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: kyv/{}\r\nAccept: application/json\r\nConnection: close\r\n\r\n",
      target->path, kyv_core::net::host_header(*target), KYV_VERSION);
  std::string_view left = req;
  while (!left.empty()) {
    auto n = stream->write(left.data(), left.size());
    if (!n) return std::unexpected(n.error().text);
    left.remove_prefix(*n);
  }
  if (auto f = stream->flush(); !f) return std::unexpected(f.error().text);
  std::string raw;
  char buf[16384];
  while (raw.size() <= kMaxCerts + 65536) {
    // Checked between reads, so a server sending a few bytes at a time cannot stretch the loop
    // without end.
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("timed out after 5s");
    auto n = stream->read(buf, sizeof buf);
    if (!n) {
      // The request asked for Connection: close, so the end of the stream ends the answer; this
      // kind of error is treated like a zero-length read.
      if (n.error().kind == kyv_core::error::IoKind::UnexpectedEof) break;
      return std::unexpected(n.error().text);
    }
    if (*n == 0) break;
    raw.append(buf, *n);
  }
  std::size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return std::unexpected("malformed HTTP answer");
  std::string head = raw.substr(0, split);
  std::string body = raw.substr(split + 4);
  std::size_t sp = head.find(' ');
  // In "HTTP/1.1 200 OK" the first space is at 8, so atoi reads 200. A line without a space gives
  // 0, which is refused below.
  int status = sp == std::string::npos ? 0 : std::atoi(head.c_str() + sp + 1);
  if (status < 200 || status >= 400) return std::unexpected(fmt::format("HTTP status {}", status));
  std::string lower = kyv_core::text::to_lower_ascii(head);
  if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
      std::size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) return std::unexpected("malformed chunked body");
      // Sizes are hexadecimal, and strtoul stops at a chunk extension: 1a;x gives 26.
      std::size_t len = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
      if (len == 0) break;
      if (eol + 2 + len > body.size()) return std::unexpected("malformed chunked body");
      out += body.substr(eol + 2, len);
      // Steps past the data and its CR LF. For "5\r\nhello\r\n" at 0, eol is 1, the data starts at
      // 3 and the next size line at 1 + 2 + 5 + 2 = 10.
      at = eol + 2 + len + 2;
      if (out.size() > kMaxCerts) break;
    }
    body = std::move(out);
  }
  if (body.size() > kMaxCerts) return std::unexpected("body larger than 1 MiB");
  return body;
}

}  // namespace kyv_server::server::access
