#include "kyv_core/ingress/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::config {

using error::Error;

Ca Ca::parse(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty() || t == "letsencrypt") return acme(kLetsEncrypt);
  if (t == "staging" || t == "letsencrypt-staging") return acme(kLetsEncryptStaging);
  if (t == "internal") return internal();
  if (t.starts_with("https://")) return acme(std::string(t));
  throw Error::invalid(fmt::format(
      "--acme-ca {}: letsencrypt, letsencrypt-staging, internal, or an https:// ACME directory URL",
      text::quote(t)));
}

std::string Ca::issuer_key() const {
  if (kind == Kind::Internal) return "local";
  std::string_view d = directory;
  if (d.starts_with("https://")) {
    d.remove_prefix(8);
  } else if (d.starts_with("http://")) {
    d.remove_prefix(7);
  }
  while (d.ends_with('/')) d.remove_suffix(1);
  // caddy files keys in lower case with a port's colon as a dash.
  std::string key = text::to_lower_ascii(d);
  for (char& c : key) {
    if (c == '/' || c == ':') c = '-';
  }
  return key;
}

std::optional<net::SocketAddr> parse_socket_addr(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::optional<net::IpAddr> ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    ip = net::parse_ip(host.substr(1, host.size() - 2));
    if (ip && !std::holds_alternative<net::Ipv6Addr>(*ip)) return std::nullopt;
  } else {
    ip = net::parse_ip(host);
    if (ip && !std::holds_alternative<net::Ipv4Addr>(*ip)) return std::nullopt;
  }
  if (!ip) return std::nullopt;
  return net::SocketAddr{*ip, port};
}

bool is_public_v4(net::Ipv4Addr ip) {
  struct Block {
    std::uint32_t net;
    int bits;
  };
  static constexpr Block kNotPublic[] = {
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0x64400000, 10},  // 100.64.0.0/10
  };
  if (ip.value == 0) return false;
  for (const auto& b : kNotPublic) {
    std::uint32_t mask = ~std::uint32_t{0} << (32 - b.bits);
    if ((ip.value & mask) == b.net) return false;
  }
  return true;
}

std::optional<net::IpAddr> detect_public_ip() {
  fd::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Connecting a datagram socket sends nothing: the kernel only picks the
  // source address of the route to this public resolver.
  sockaddr_in resolver{};
  resolver.sin_family = AF_INET;
  resolver.sin_port = htons(53);
  resolver.sin_addr.s_addr = htonl(0x01010101);  // 1.1.1.1
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&resolver), sizeof resolver) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family != AF_INET) return std::nullopt;
  net::Ipv4Addr ip{ntohl(reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr)};
  if (!is_public_v4(ip)) return std::nullopt;
  return net::IpAddr{ip};
}

}  // namespace kyv_core::ingress::config
