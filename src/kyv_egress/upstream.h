// The real host behind an admitted connection: pinned or guarded
// resolution (cached per proxy), a TCP connection to one of the addresses,
// and the roots intercepted TLS to it trusts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/net.h"

namespace kyv_egress::upstream {

namespace net = kyv_core::net;

struct Settings {
  std::vector<std::string> extra_roots;  // DER
  std::map<std::string, std::vector<net::SocketAddr>> pins;
  // How names are resolved and addresses dialled (tests replace them).
  net::Dialer dialer;

  // The number of certificates added, or the file's I/O error.
  std::expected<std::size_t, kyv_core::error::IoError> trust_file(const std::filesystem::path& path);
  void pin(std::string_view name, net::SocketAddr addr);
};

inline constexpr auto kCacheLife = std::chrono::seconds(30);
inline constexpr std::size_t kCacheMax = 1024;

class Upstream {
 public:
  explicit Upstream(std::shared_ptr<const Settings> settings, kyv_core::clock::Clock& clock = kyv_core::clock::system())
      : settings_(std::move(settings)), clock_(clock) {}

  std::expected<std::vector<net::SocketAddr>, std::string> resolve(const std::string& host, std::uint16_t port);
  std::expected<kyv_core::fd::UniqueFd, std::string> connect(const std::string& host, std::uint16_t port);

 private:
  std::shared_ptr<const Settings> settings_;
  kyv_core::clock::Clock& clock_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::uint16_t>,
           std::pair<kyv_core::clock::TimePoint, std::vector<net::SocketAddr>>>
      cache_;
};

// Every CERTIFICATE section of a PEM file that decodes, as DER.
std::expected<std::vector<std::string>, kyv_core::error::IoError> read_pem_certs(const std::filesystem::path& path);
// The anchors of the first host bundle that gives any, else the built-in
// set; as DER.
std::vector<std::string> system_roots();
// Verifying client TLS with those roots and the extra ones, ALPN http/1.1.
net::TlsConfigPtr client_config(const Settings& settings);

}  // namespace kyv_egress::upstream
