// The edge provider's v4 API as the tunnel synchronisation uses it: zones,
// DNS records and a tunnel's ingress rules, plus the tunnel token's reader.
// No state between calls; nothing of a request, token or answer is logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/net.h"

namespace kyv_core::ingress::cloudflare {

inline constexpr std::string_view kDefaultApi = "https://api.cloudflare.com/client/v4";
inline constexpr std::size_t kBodyCap = 8 * 1024 * 1024;

class Api {
 public:
  // `options` is for tests: a loopback mock needs the private-address
  // guard opened; the time limit and user agent are always this client's.
  Api(std::string_view base, std::string_view token, net::HttpOptions options = {});

  // The answer's "result" (null when it has none) when "success" is true,
  // whatever the status; OperationFailed "cloudflare METHOD PATH failed: ..."
  // otherwise.
  nlohmann::json call(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body);
  // The zone's DNS records matching the (already encoded) query; first page only.
  std::vector<nlohmann::json> records(std::string_view zone, std::string_view query);
  // The zone holding the host, trying the longest name first; none when no
  // candidate is a zone of this account.
  std::optional<std::string> zone_for(std::string_view host);
  // Replaces the tunnel's ingress rules: one per host, then the catch-all 404.
  void put_ingress(std::string_view account, std::string_view tunnel, const std::vector<std::string>& hosts,
                   std::string_view service);

  const std::string& base() const { return base_; }

 private:
  std::string base_;
  std::string token_;
  net::HttpClient agent_;
};

// What a tunnel token carries for us: the account ("a") and tunnel ("t").
struct Token {
  std::string account;
  std::string tunnel;
};
Token parse_token(std::string_view text);

// Percent-encoding of everything but RFC 3986's unreserved bytes.
std::string seg(std::string_view text);

}  // namespace kyv_core::ingress::cloudflare
