// The edge web server's configuration: one JSON document with the public
// servers, the tunnel servers, certificate automation, storage, the admin
// socket and logging. Rendering is pure; the same input gives equal values,
// so an unchanged pass needs no reload.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/ingress/config.h"
#include "kyv_core/ingress/domain.h"
#include "kyv_core/net.h"

namespace kyv_core::ingress::caddy {

// The certificate authority, as the daemon's ingress settings name it.
using config::Ca;
using config::kLetsEncrypt;
using config::kLetsEncryptStaging;

// One resolved route as the edge serves it.
struct Served {
  domain::Route route;
  std::vector<net::SocketAddr> upstreams;  // empty: 503 (or a redirect)
  std::optional<std::string> tunnel;       // the org whose tunnel carries it
  bool operator==(const Served&) const = default;
};

// One org served through its own tunnel listener on its bridge.
struct TunnelListener {
  std::string org;
  std::string trusted;  // the bridge subnet, "10.20.30.0/24"
  net::SocketAddr listen;
  bool operator==(const TunnelListener&) const = default;
};

struct Params {
  std::filesystem::path admin_socket;
  std::filesystem::path storage;
  Ca ca;
  std::optional<std::string> email;
  std::optional<net::SocketAddr> http;
  std::optional<net::SocketAddr> https;
  // Whether the server knows the servers' `trusted_proxies` field; Debian's
  // 2.6.2 refuses the whole document with it, so the edge clears this for
  // a server that old (the tunnel's X-Forwarded-Proto match works either way).
  bool trusted_proxies = true;
};

// Tenant text with its braces escaped, so the server prints it as written
// instead of expanding placeholders such as {env.NAME}.
std::string literal(std::string_view text);

nlohmann::json matcher(const Served& s);
nlohmann::json proxy_route(const Served& s);
nlohmann::json render(const Params& params, const std::vector<Served>& served,
                      const std::vector<TunnelListener>& tunnels);

// Whether storage holds a certificate for the host from that issuer.
bool cert_in_storage(const std::filesystem::path& storage, std::string_view issuer_key, std::string_view host);

}  // namespace kyv_core::ingress::caddy
