/*
 * Reads what sign-in needs out of an HTTP request and turns auth failures into JSON answers. The
 * helpers at the top judge whether an address or host text is loopback, and both the choice of
 * client address and the plain-http test rest on them. AuthStore::principal_from_request, at the
 * end, takes a bearer token or else the session cookie and hands it to the store. The one piece of
 * shared state is an atomic flag that says whether the edge's address header counts.
 */
#include "kyv_server/auth/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/store.h"

namespace kyv_server::auth::http {

namespace {

bool loopback(const server::http::SocketAddr& a) {
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    // The address is stored in network order, so ntohl brings the first octet to the top:
    // 0x7F000001 >> 24 is 0x7F, which is 127.
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

bool is_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

// A whole IPv4 address in 127/8, or ::1.
bool loopback_text(std::string_view text) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The host part of a Host header: an IPv6 literal keeps its brackets (the
// closing one supplied when missing), anything else ends at the first ":".
std::string_view host_part(std::string_view host, std::string& scratch) {
  if (host.starts_with('[')) {
    std::size_t end = host.find(']');
    if (end != std::string_view::npos) return host.substr(0, end + 1);
    // The returned view points into scratch here, so the caller's string must outlive it.
    scratch = std::string(host) + "]";
    return scratch;
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

namespace {
// Relaxed order is enough, because the flag guards no other data.
std::atomic<bool> edge_trusted{false};
}  // namespace

void trust_edge_header(bool on) { edge_trusted.store(on, std::memory_order_relaxed); }
bool edge_header_trusted() { return edge_trusted.load(std::memory_order_relaxed); }

std::optional<std::string> client_ip(const server::http::Request& req) {
  const auto* tcp = std::get_if<server::http::TcpPeer>(&req.peer);
  if (!tcp) return std::nullopt;
  if (edge_header_trusted() && loopback(tcp->addr)) {
    if (auto h = req.header("cf-connecting-ip")) {
      std::string_view v = kyv_core::text::trim(*h);
      // A value that does not parse as an address is dropped, and the peer's own address is used
      // instead.
      if (is_ip(v)) return std::string(v);
    }
  }
  return tcp->addr.ip();
}

std::optional<std::string> cookie(const server::http::Request& req, std::string_view name) {
  for (const auto& [key, value] : req.headers) {
    if (!kyv_core::text::iequals_ascii(key, "cookie")) continue;
    std::string_view rest = value;
    while (true) {
      std::size_t semi = rest.find(';');
      // When no semicolon is left, semi is npos and substr takes all of the rest, so the last
      // piece is still looked at before the loop ends.
      std::string_view piece = kyv_core::text::trim(rest.substr(0, semi));
      std::size_t eq = piece.find('=');
      if (eq != std::string_view::npos && kyv_core::text::trim(piece.substr(0, eq)) == name) {
        std::string_view v = kyv_core::text::trim(piece.substr(eq + 1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        if (v.empty()) return std::nullopt;
        return std::string(v);
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

server::http::Response error_response(std::uint16_t status, std::string_view code, std::string_view message) {
  return server::http::Response::json(status, {{"error", code}, {"message", message}});
}

server::http::Response auth_error_response(const AuthError& e) {
  using K = AuthError::Kind;
  switch (e.kind()) {
    case K::InvalidCredentials: return error_response(401, "invalid_credentials", e.message());
    case K::InvalidToken: return error_response(400, "invalid_token", e.message());
    case K::RateLimited:
      return error_response(429, "rate_limited", e.message()).header("Retry-After", std::to_string(e.retry_after()));
    case K::Forbidden: return error_response(403, "forbidden", e.message());
    case K::NotFound: return error_response(404, "not_found", e.message());
    case K::Conflict: return error_response(409, "conflict", e.message());
    case K::Invalid: return error_response(400, "invalid", e.message());
    // Refused brings its own code along, while the other kinds answered here use a fixed one.
    case K::Refused: return error_response(403, e.code(), e.message());
    case K::PasskeyRejected: return error_response(401, "passkey_rejected", e.message());
    case K::Internal:
    case K::Db: break;
  }
  std::string line = fmt::format("kyv serve: auth: {}\n", e.message());
  // Writing by length prints the message as it stands, so a percent sign in it is not read as a
  // format.
  std::fwrite(line.data(), 1, line.size(), stderr);
  return error_response(500, "internal", "internal error");
}

LoginMeta meta(const server::http::Request& req) {
  LoginMeta m;
  if (auto ua = req.header("user-agent")) m.user_agent = std::string(*ua);
  m.ip = client_ip(req);
  return m;
}

bool plain_loopback_http(const server::http::Request& req) {
  // A peer that is not TCP skips the address test and still has to pass the header checks below.
  if (const auto* tcp = std::get_if<server::http::TcpPeer>(&req.peer)) {
    if (!loopback(tcp->addr)) return false;
  }
  auto proto = req.header("x-forwarded-proto");
  if (proto && kyv_core::text::iequals_ascii(kyv_core::text::trim(*proto), "https")) return false;
  if (auto visitor = req.header("cf-visitor")) {
    if (visitor->find("\"https\"") != std::string_view::npos) return false;
  }
  std::string scratch;
  // A missing Host header becomes an empty host, which the last line refuses. A host of [::1]:8080
  // loses its port here and its brackets below, and ::1 then passes loopback_text.
  std::string_view host = host_part(req.header("host").value_or(""), scratch);
  if (kyv_core::text::iequals_ascii(host, "localhost")) return true;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return !host.empty() && loopback_text(host);
}

std::int64_t parse_id(std::string_view segment) {
  std::string_view digits = segment;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Only digits may follow the one sign taken off above. Without this test "+-5" would lose its
  // plus and be read as -5.
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  std::int64_t v = 0;
  if (ok) {
    // Read with the sign so that the most negative id stays in range.
    std::string text;
    // A plus sign is not put back, because from_chars does not accept one.
    if (negative) text.push_back('-');
    text.append(digits);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars reports a value beyond 64 bits through ec, so 9223372036854775808 is refused
    // while the same digits with a minus sign are read.
    ok = ec == std::errc() && end == text.data() + text.size();
  }
  if (!ok) throw AuthError::invalid(fmt::format("{} is not an id", kyv_core::text::quote(segment)));
  return v;
}

}  // namespace kyv_server::auth::http

namespace kyv_server::auth {

namespace {

// Only a failing store is worth a line: a refused credential is an
// ordinary answer, and the credential itself is never written.
void store_failed(const AuthError& e) {
  if (e.kind() != AuthError::Kind::Db && e.kind() != AuthError::Kind::Internal) return;
  std::string line = fmt::format("kyv serve: authentication failed: {}\n", e.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<Principal> AuthStore::principal_from_request(const server::http::Request& req) {
  // An Authorization header settles the matter alone: with another scheme or a refused token the
  // result is empty, and the session cookie is not tried.
  if (auto auth = req.header("authorization")) {
    std::string_view v = kyv_core::text::trim(*auth);
    std::size_t space = v.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!kyv_core::text::iequals_ascii(v.substr(0, space), "bearer")) return std::nullopt;
    std::string_view token = kyv_core::text::trim(v.substr(space + 1));
    try {
      return authenticate_token(token);
    } catch (const AuthError& e) {
      store_failed(e);
    }
    return std::nullopt;
  }
  auto secret = http::cookie(req, "kyv_session");
  if (!secret) return std::nullopt;
  // A refused session and a failing store look the same to the caller. The difference shows only
  // in the line store_failed writes.
  try {
    return authenticate_session(*secret);
  } catch (const AuthError& e) {
    store_failed(e);
  }
  return std::nullopt;
}

}  // namespace kyv_server::auth
