// The ingress manager: the one object that owns the ingress in the daemon.
// It keeps the settings, the claims, the per-org settings cache and the
// state every ingress operation reads and writes, supervises the edge and
// runs the applier thread. The stack controller tells it about stacks
// through its observer; the applier, and nobody else, brings that to the
// edge and to the tunnels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/ingress/caddy.h"
#include "kyv_core/ingress/caddy/binary.h"
#include "kyv_core/ingress/caddy/edge.h"
#include "kyv_core/ingress/config.h"
#include "kyv_core/ingress/domain.h"
#include "kyv_core/ingress/status.h"
#include "kyv_core/ingress/tunnels.h"
#include "kyv_core/net.h"
#include "kyv_core/threads.h"

namespace kyv_core::secrets {
class Secrets;
}
namespace kyv_core::stack {
struct StackDef;
}
namespace kyv_core::stack::controller {
class Controller;
class Observer;
}  // namespace kyv_core::stack::controller

namespace kyv_core::ingress {

// One org's ingress settings, as its org record has them.
struct OrgIngress {
  std::vector<std::string> domains;
  std::optional<std::string> cloudflare_account;
  std::optional<std::string> cloudflare_zone;
  std::optional<std::string> subnet;
  bool tunnel = false;  // the provider is exactly "cloudflare-tunnel"
  bool operator==(const OrgIngress&) const = default;
};

using StackService = std::pair<std::string, std::string>;  // (qualified stack, service)

// Everything that changes, under the manager's state mutex.
struct State {
  std::vector<std::shared_ptr<const stack::StackDef>> defs;
  std::vector<domain::ExtraRoute> extras;
  bool extras_known = false;  // set_extras has been called once
  std::vector<domain::Claim> claims;
  std::vector<caddy::Served> served;
  std::vector<domain::Conflict> conflicts;
  RefusedMap refused;
  std::optional<std::string> last_error;
  std::map<StackService, std::vector<net::IpAddr>> rotation;
  // Replicas that left the rotation, kept visible to caddy until their
  // drain ends or the time passes.
  std::map<StackService, std::map<std::string, clock::TimePoint>> draining;
  std::uint64_t generation = 0;
  std::map<std::string, CertState> certs;
  std::set<std::string> reported;
  std::map<std::string, std::pair<clock::TimePoint, OrgIngress>> org_cache;
  std::map<std::string, TunnelStatus> tunnels;
};

// What the manager needs of the stack controller: the tunnel pass's
// neighbours and the event log. Every call comes with no ingress lock held.
class Link : public tunnels::Host {
 public:
  virtual void emit(const std::optional<std::string>& kind, const std::string& level, const std::string& stack,
                    const std::string& service, const std::string& message) = 0;
};

// What tests change; the defaults are the daemon's.
struct ManagerOptions {
  clock::Clock* clock = &clock::system();
  std::chrono::milliseconds pass_interval{15'000};
  std::chrono::milliseconds org_cache_ttl{15'000};
  std::chrono::milliseconds drain_poll{100};
  // How long a drained replica must have had no request in flight: a
  // request caddy took in under an older document picks its upstream a
  // moment later, so one idle reading is not yet drained.
  std::chrono::milliseconds drain_quiet{300};
  // How long a replica that left the rotation stays held for its drain.
  std::chrono::milliseconds drain_hold{15'000};
  caddy::ReleaseSource release = caddy::built_in_source();
  caddy::EdgeOptions edge;
  net::HttpOptions api_options;  // the tunnel provider's API client
  // Where the daemon's own lines go, one whole line per call.
  caddy::log::Print print = caddy::log::print_stderr;
  // Where org records come from; the incus org record by default.
  std::function<OrgIngress(const client::Client&, const std::string& org)> read_org;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Creates the ingress directory under the state root and loads the
  // claims of the previous run. Nothing runs yet. Io when the directory
  // cannot be made.
  static std::shared_ptr<Manager> create(IngressConfig config, client::Client client,
                                         std::shared_ptr<secrets::Secrets> secrets,
                                         const std::filesystem::path& state_root, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Locates the edge executable, starts the edge with an empty document
  // and the applier thread "kyv-ingress", and runs the first pass at once.
  // Called once; throws the executable's or the edge's error.
  void start(const stack::controller::Controller& controller);
  void start_linked(std::shared_ptr<Link> link);
  // Stops the applier and then the edge, each joined within `limit`; false,
  // the thread still running named on standard error, past it (the manager
  // must then outlive it: its destructor waits). Returns at once when
  // already stopped or never started.
  bool shutdown(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The controller's observer: the hooks below, under the controller's
  // names. It never calls the controller.
  std::shared_ptr<stack::controller::Observer> observer();

  // Asks the applier for a pass.
  void kick();

  const IngressConfig& config() const { return config_; }
  const std::filesystem::path& dir() const { return dir_; }
  caddy::Params params() const;
  std::filesystem::path admin_socket() const;
  // The org's settings, from a 15-second cache unless `fresh`.
  OrgIngress org_settings(const std::string& org, bool fresh);

  // One applier pass. `last` is the document last loaded into the edge.
  void apply_once(std::optional<nlohmann::json>& last);
  // A certificate event read from the edge's log.
  void cert_event(const caddy::log::LogEvent& event);

  // The observer hooks.
  void stacks_changed(std::vector<std::shared_ptr<const stack::StackDef>> definitions);
  void rotation(const std::string& stack, const std::string& service, const std::vector<net::IpAddr>& addresses);
  void drain(const std::string& stack, const std::string& service, const net::IpAddr& replica,
             clock::Duration limit);
  std::vector<DomainStatus> domains(const std::string& stack, const std::string& service);

  // Before a deploy: Invalid when the org may not serve a domain of the
  // definition or a host and path would go to another stack.
  void check(const stack::StackDef& def);

  // Workspace ports.
  void set_extras(std::vector<domain::ExtraRoute> extras);
  void check_extra(const domain::Route& candidate);
  std::vector<DomainStatus> extra_status(const domain::Route& route);

  // The status document; `readable` limits the rows to those orgs.
  nlohmann::json status(const std::optional<std::vector<std::string>>& readable);

  // For tests and benchmarks: a copy of the state, and the generation the
  // last finished pass started from.
  State snapshot() const;
  std::uint64_t applied() const;
  // Waits until a pass that started at or after `generation` has finished.
  bool wait_applied(std::uint64_t generation, clock::Duration limit);
  std::shared_ptr<caddy::Edge> edge() const;

 private:
  Manager(IngressConfig config, client::Client client, std::shared_ptr<secrets::Secrets> secrets,
          std::filesystem::path dir, ManagerOptions options);

  void applier();
  void kick_locked();
  void print(const std::string& line) const;
  StatusSettings status_settings() const;
  std::uint64_t unix_now() const;
  bool serves(const State& s, const std::string& stack, const std::string& service) const;

  const IngressConfig config_;
  const client::Client client_;
  const std::shared_ptr<secrets::Secrets> secrets_;
  const std::filesystem::path dir_;
  ManagerOptions options_;

  mutable std::mutex state_mu_;
  State state_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under state_mu_

  mutable std::mutex applied_mu_;
  std::uint64_t applied_ = 0;
  std::condition_variable done_;

  // Set once by start, before the applier thread exists; the hooks may
  // read them from the controller's threads meanwhile.
  mutable std::mutex set_mu_;
  std::shared_ptr<caddy::Edge> edge_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Link> link() const;
  bool trusted_proxies_ = true;  // set by start from the executable's version
  std::once_flag started_;

  std::mutex thread_mu_;
  std::unique_ptr<threads::OwnedThread> thread_;  // under thread_mu_
};

// The source address of the default route when it is public.
using config::detect_public_ip;

// Whether the caddy executable knows the servers' trusted_proxies field:
// from "BIN version" ("v2.11.6 h1:...", Debian's "2.6.2"); true when it cannot tell.
bool knows_trusted_proxies(const std::filesystem::path& bin);
// The same for a reported version; true for none.
bool version_knows_trusted_proxies(const std::optional<std::string>& version);

// The org's settings as its record gives them.
OrgIngress org_ingress_of(const client::Client& client, const std::string& org);

}  // namespace kyv_core::ingress
