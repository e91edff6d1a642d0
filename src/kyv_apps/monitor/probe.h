// The monitors' own small HTTP/1.1 client: one check of one URL within one
// deadline (resolution, every connect, TLS, writing, reading and up to five
// redirects), a bounded read, the redirect target, whether an access gateway
// refused the request and the server certificate's expiry. Failures are one
// line of text, ending up in the check's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/net.h"

namespace kyv_apps::monitor::probe {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kReadChunk = 16384;
inline constexpr std::size_t kBodyKept = 262144;
inline constexpr std::size_t kReadCap = kBodyKept + kReadChunk;
inline constexpr int kMaxRedirects = 5;

struct HttpProbe {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};
  // The first request connects here instead of resolving the URL's host;
  // no guard check is made on it.
  std::optional<kyv_core::net::SocketAddr> via;
  kyv_core::net::TlsConfigPtr tls;
  bool follow = false;
  bool allow_private = false;
  kyv_core::net::Dialer dialer;  // its resolver and connector; its timeouts are not used
};

struct HttpAnswer {
  std::optional<std::int64_t> cert_not_after;  // seconds since the epoch
  std::string body;
  std::string url;  // the last requested URL, without query and fragment
  std::optional<std::string> location;
  std::chrono::milliseconds elapsed{0};
  std::uint16_t status = 0;
  bool access = false;
};

std::expected<HttpAnswer, std::string> http(const HttpProbe& probe);

// Resolves through the guard, dials the addresses in order within the one
// deadline and checks the connected peer again.
std::expected<kyv_core::net::TcpStream, std::string> connect(const std::string& host, std::uint16_t port,
                                                             bool allow_private, Instant deadline,
                                                             const kyv_core::net::Dialer& dialer = {});
std::expected<kyv_core::net::TcpStream, std::string> dial(const kyv_core::net::SocketAddr& addr, Instant deadline,
                                                          const kyv_core::net::Dialer& dialer = {});

std::expected<HttpAnswer, std::string> parse(std::string_view bytes, bool head_request);
bool complete(std::string_view bytes);
std::string dechunk(std::string_view data);
std::string join(const kyv_core::net::Target& current, std::string_view location);
std::optional<std::int64_t> cert_not_after(std::string_view der);
std::optional<std::int64_t> asn1_time(std::string_view text, bool utc);

}  // namespace kyv_apps::monitor::probe
