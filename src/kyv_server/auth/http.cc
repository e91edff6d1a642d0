#include "kyv_server/auth/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "kyv_core/text.h"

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

}  // namespace kyv_server::auth::http
