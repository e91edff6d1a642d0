// What one check of a monitor means and its run: an HTTP(S) request, a TCP
// connect, or an app or stack service followed through the controller to
// its served domain or its own endpoint, hop by hop where the public route
// cannot be checked. Every failure ends up in the outcome; `run` never
// throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyv_apps/monitor.h"
#include "kyv_apps/monitor/chain.h"
#include "kyv_apps/monitor/probe.h"
#include "kyv_core/net.h"
#include "kyv_core/record.h"

namespace kyv_apps::apps {
class Apps;
}
namespace kyv_core::secrets {
class Secrets;
}
namespace kyv_core::stack::controller {
class Controller;
}

namespace kyv_apps::monitor::target {

// The sign-in pages of Cloudflare Access live under this parent.
inline constexpr std::string_view kAccessTeamParent = "cloudflareaccess.com";

struct Outcome {
  std::uint64_t at = 0;  // ms
  bool ok = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint16_t> status;
  std::optional<std::string> error;
  std::optional<std::string> url;
  std::optional<std::string> via;
  std::optional<std::uint64_t> cert_expires;  // seconds
  std::optional<std::string> note;
  std::vector<chain::Hop> hops;

  bool operator==(const Outcome&) const = default;
  static const kyv_core::record::Table<Outcome>& table();
  static Outcome failed(std::uint64_t at, std::string error);
};

// What a check reaches the platform through. Absent services make app and
// service monitors fail with their "not deployed"/"does not exist" texts.
struct CheckContext {
  const kyv_apps::apps::Apps* apps = nullptr;
  const kyv_core::stack::controller::Controller* controller = nullptr;
  const kyv_core::secrets::Secrets* secrets = nullptr;
  kyv_core::net::TlsConfigPtr tls;
  bool allow_private = false;
  kyv_core::net::Dialer dialer;
};

struct Followed {
  std::string stack;  // qualified
  std::string service;
  std::string label;
  std::variant<std::monostate, std::uint16_t, std::string> port;  // none, the port, or why none
  std::string kind;
};

struct Endpoint {
  kyv_core::net::SocketAddr addr;
  std::string label;
};

struct AppView {
  std::optional<std::string> public_url;
  std::string own_path = "/";
  std::optional<std::string> host;
  std::optional<std::string> origin;
  bool tunnel = false;
  bool https = false;
  std::variant<Endpoint, std::string> target = std::string();
  std::optional<std::string> note;
  std::string kind;
};

struct Plan {
  std::optional<chain::Hop> first;
  std::optional<std::string> health_note;
  AppView view;
  std::string kind;
  bool token_sent = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

Outcome run(const CheckContext& ctx, const OrgId& org, const Monitor& monitor, std::uint64_t at);
bool is_live(const CheckContext& ctx, const OrgId& org, const Monitor& monitor);

std::expected<Followed, std::string> followed(const kyv_apps::apps::Apps* apps, const OrgId& org,
                                              const Monitor& monitor);
std::expected<Headers, std::string> headers(const kyv_core::secrets::Secrets* secrets, const OrgId& org,
                                            const Monitor& monitor);
Outcome http_outcome(const Monitor& monitor, const probe::HttpProbe& probe, std::uint64_t at, std::string_view via);
std::optional<std::string> access_stopped(const probe::HttpAnswer& answer);
Outcome replica(const CheckContext& ctx, const Monitor& monitor, const AppView& view, const Headers& headers,
                std::uint64_t at);
Outcome hop_by_hop(const CheckContext& ctx, const OrgId& org, const Monitor& monitor, const Headers& headers,
                   std::uint64_t at, const Plan& plan);

// "{stack}" in "default", else "{org}/{stack}".
std::string qualify(const OrgId& org, std::string_view stack);

}  // namespace kyv_apps::monitor::target
