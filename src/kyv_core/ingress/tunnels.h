// Orgs served through their own provider tunnel: the connector stack run in
// the org, and the tunnel's ingress rules and DNS records kept in step with
// the routes the edge serves for the org.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/ingress/caddy.h"
#include "kyv_core/ingress/cloudflare.h"
#include "kyv_core/ingress/status.h"
#include "kyv_core/spec/compose.h"

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::ingress::tunnels {

inline constexpr std::string_view kStack = "kyv-tunnel";
inline constexpr std::string_view kDeployedBy = "kyv ingress";
inline constexpr std::string_view kComment = "managed by kyv ingress";
inline constexpr std::string_view kTunnelToken = "cloudflare-tunnel-token";
inline constexpr std::string_view kApiToken = "cloudflare-api-token";
// Where the provider publishes every tunnel: "<tunnel id>.<this>".
inline constexpr std::string_view kTunnelDomain = "cfargotunnel.com";
// An unchanged host list is synchronised again after this many seconds.
inline constexpr std::uint64_t kResync = 601;

// The connector's compose document: one pinned cloudflared service that gets
// the org's tunnel token as TUNNEL_TOKEN from the org's secret store.
spec::ComposeFile tunnel_stack();
// "kyv-tunnel" in the org default, "ORG/kyv-tunnel" elsewhere.
std::string qualified_stack(std::string_view org);

struct SyncPlan {
  std::string account;
  std::string tunnel;
  std::vector<std::string> hosts;
  std::string service;  // the URL every host is forwarded to
  std::optional<std::string> zone;
};

// One synchronisation with the provider: rules, then DNS per host, then the
// clean-up of our records that point at the tunnel for hosts no longer
// routed. The first failing call fails it.
SyncReport sync(cloudflare::Api& api, const SyncPlan& plan);

// The least of an org's ingress settings a pass reads.
struct OrgTunnel {
  bool tunnel = false;  // the org's provider is the tunnel
  std::optional<std::string> account;
  std::optional<std::string> zone;
};

// What a pass needs of its neighbours: the org secrets, the stack
// controller and the event log. Calls come with no ingress lock held.
class Host {
 public:
  virtual ~Host() = default;
  // Whether some secrets backend holds the org's secret.
  virtual bool has_secret(const std::string& org, std::string_view name) = 0;
  // The value as text, nothing when it cannot be read (absence included).
  virtual std::optional<std::string> secret(const std::string& org, std::string_view name) = 0;
  // The deployed stack of that qualified name, null when none.
  virtual std::shared_ptr<const stack::StackDef> definition(const std::string& qualified) = 0;
  // Validates, binds the declared secrets and deploys; throws the first error.
  virtual void deploy(stack::StackDef def) = 0;
  // Removes the stack, named volumes kept, waiting at most a second; throws.
  virtual void remove(const std::string& qualified) = 0;
  // "kyv serve: STACK: MESSAGE" and a controller event at that level.
  virtual void log(const std::string& stack, std::string_view level, const std::string& message) = 0;
  virtual std::uint64_t now() = 0;
};

struct PassInput {
  const std::map<std::string, OrgTunnel>& orgs;  // every org the applier read, by name
  // Orgs whose settings could not be read this pass, with the error: they
  // have not left, so they keep their status and connector.
  const std::map<std::string, std::string>& failed;
  const std::vector<caddy::Served>& served;
  const std::vector<caddy::TunnelListener>& listeners;
  std::string api_base;
  std::filesystem::path ingress_dir;
  net::HttpOptions api_options;  // tests reach a loopback mock through it
};

// One pass over every org: updates `tunnels` (a copy the caller stores back
// under its lock). A failure for one org never stops the others.
void pass(Host& host, std::map<std::string, TunnelStatus>& tunnels, const PassInput& in);

}  // namespace kyv_core::ingress::tunnels
