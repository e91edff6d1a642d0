// Callers on the tailnet, recognised through the local tailscaled: who a
// peer address is (cached per address), this host's own names, and allow
// lists of logins and tags.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_server/server/http.h"

namespace kyv_server::server::tailnet {

struct Whois {
  std::string login;
  std::string node;
  std::vector<std::string> tags;
  bool operator==(const Whois&) const = default;
};

struct AllowList {
  std::vector<std::string> logins;
  std::vector<std::string> tags;

  // Comma-separated logins (with "@") and tags ("tag:name"); Invalid.
  static AllowList parse(std::string_view text);
  bool admits(const Whois& w) const;
};

using WhoisFetcher = std::function<std::expected<Whois, std::string>(const http::SocketAddr&)>;

class Tailnet {
 public:
  Tailnet(AllowList allow, WhoisFetcher fetch, const std::vector<std::string>& hosts,
          kyv_core::clock::Clock& clock = kyv_core::clock::system());

  // The tailnet identity of the request's peer; absent when it is not a
  // tailnet peer, names another host, or tailscaled cannot say.
  std::optional<Whois> identify(const http::Request& req);

  const AllowList& allow() const { return allow_; }
  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  struct Entry {
    kyv_core::clock::TimePoint at;
    std::optional<Whois> value;
  };
  AllowList allow_;
  WhoisFetcher fetch_;
  std::vector<std::string> hosts_;
  kyv_core::clock::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;
  std::atomic<bool> warned_{false};
};

// A Host header's host, lower-cased, without port or trailing dots.
std::string host_only(std::string_view host);
// 100.64.0.0/10 and fd7a:115c:a1e0::/48 (IPv4-mapped forms by their IPv4).
bool is_tailnet_ip(const sockaddr* sa);
bool is_tailnet_ip(std::string_view ip);

// tailscaled's local API on its socket, else the tailscale command.
std::expected<nlohmann::json, std::string> localapi_or_cli(std::string_view path, const std::string& a1,
                                                           const std::string& a2, const std::string& a3);
std::expected<Whois, std::string> parse_whois(const nlohmann::json& v);
std::vector<std::string> self_names();
WhoisFetcher system_fetcher();

}  // namespace kyv_server::server::tailnet
