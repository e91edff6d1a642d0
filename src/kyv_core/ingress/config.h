// The ingress settings, fixed for the daemon's life: the edge's listeners,
// where certificates come from, the edge executable and the public address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/net.h"

namespace kyv_core::ingress::config {

inline constexpr const char* kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char* kLetsEncryptStaging = "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr const char* kCloudflareApi = "https://api.cloudflare.com/client/v4";

// Where certificates come from: an ACME directory, or caddy's own local CA.
struct Ca {
  enum class Kind { Acme, Internal };
  Kind kind = Kind::Acme;
  std::string directory = kLetsEncrypt;  // empty for Internal

  static Ca acme(std::string directory) { return {Kind::Acme, std::move(directory)}; }
  static Ca internal() { return {Kind::Internal, ""}; }
  // The --acme-ca text: letsencrypt (or empty), staging/letsencrypt-staging,
  // internal, or an https:// directory URL. Invalid otherwise.
  static Ca parse(std::string_view text);
  // The directory caddy files this issuer's certificates under: "local",
  // or the URL without its scheme, lower case, each "/" and ":" a dash.
  std::string issuer_key() const;
  bool operator==(const Ca&) const = default;
};

struct IngressConfig {
  std::optional<net::SocketAddr> http;
  std::optional<net::SocketAddr> https;
  Ca ca;
  std::optional<std::string> acme_email;
  std::optional<std::filesystem::path> caddy_bin;
  std::optional<net::IpAddr> public_ip;
  std::uint16_t tunnel_port = 8480;
  std::string cloudflare_api = kCloudflareApi;

  static IngressConfig defaults() { return {}; }
  bool operator==(const IngressConfig&) const = default;
};

// "IP:PORT" or "[IPv6]:PORT"; nothing for any other text.
std::optional<net::SocketAddr> parse_socket_addr(std::string_view text);

// Whether an IPv4 address may be reached from the internet: not the
// unspecified address, nor private, loopback, link-local or shared space.
bool is_public_v4(net::Ipv4Addr ip);
// The source address of the default route when it is a public IPv4
// address; nothing otherwise (no route, IPv6, a private address).
std::optional<net::IpAddr> detect_public_ip();

}  // namespace kyv_core::ingress::config

namespace kyv_core::ingress {
using config::Ca;
using config::IngressConfig;
}  // namespace kyv_core::ingress
