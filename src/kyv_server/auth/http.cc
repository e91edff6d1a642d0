#include "kyv_server/auth/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Its usual text form when the text is an IPv4 or IPv6 address.
std::optional<std::string> as_ip(std::string_view text) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::string(buf);
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1 && inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::string(buf);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> client_ip(const server::http::Request& req) {
  const auto* tcp = std::get_if<server::http::TcpPeer>(&req.peer);
  if (!tcp) return std::nullopt;
  if (loopback(tcp->addr)) {
    if (auto h = req.header("cf-connecting-ip")) {
      if (auto ip = as_ip(kyv_core::text::trim(*h))) return ip;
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

}  // namespace kyv_server::auth::http

namespace kyv_server::auth {

namespace {

// One line per refused credential; the credential itself is never written.
void refused(std::string_view reason) {
  std::string line = fmt::format("kyv serve: authentication failed: {}\n", reason);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::optional<Principal> AuthStore::principal_from_request(const server::http::Request& req) {
  if (auto auth = req.header("authorization")) {
    std::string_view v = kyv_core::text::trim(*auth);
    std::size_t space = v.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!kyv_core::text::iequals_ascii(v.substr(0, space), "bearer")) return std::nullopt;
    std::string_view token = kyv_core::text::trim(v.substr(space + 1));
    try {
      if (auto p = authenticate_token(token)) return p;
      refused("unknown, expired or revoked API token");
    } catch (const AuthError& e) {
      refused(e.message());
    }
    return std::nullopt;
  }
  auto secret = http::cookie(req, "kyv_session");
  if (!secret) return std::nullopt;
  try {
    if (auto p = authenticate_session(*secret)) return p;
    refused("unknown or expired session");
  } catch (const AuthError& e) {
    refused(e.message());
  }
  return std::nullopt;
}

}  // namespace kyv_server::auth
