// The daemon's one workspaces service: the record store, the token index
// that turns a workspace token into its workspace without touching the
// disk, activity times and live session counts, history records, credential
// delivery and the org MCP bridges. None of its in-memory state is stored;
// after a restart the token index is rebuilt from the records.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <variant>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/exec.h"
#include "kyv_core/org.h"
#include "kyv_core/secrets.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces/deliver.h"
#include "kyv_daemon/workspaces/preview.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/history/recorder.h"
#include "kyv_server/server.h"
#include "kyv_server/server/http.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_core::stack::controller {
struct Snapshot;
}

namespace kyv_daemon::daemon {
class OwnedThread;
}

namespace kyv_daemon::daemon::workspaces {

// What the upkeep thread reads and tells outside the service: the latest
// metrics snapshot, the controller's event log, whether this host serves an
// org, and the clock its schedule runs on.
struct Upkeep {
  std::function<kyv_core::stack::controller::Snapshot()> snapshot;
  // (kind, level, stack, service, message)
  std::function<void(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      emit;
  std::function<bool(const kyv_core::org::OrgId&)> local;
  kyv_core::clock::Clock* clock = nullptr;  // the system clock when none
};

// A secret whose version changed since it was last written into a workspace.
struct Moved {
  std::string secret;
  workspace::Workspace workspace;
  std::uint64_t seen = 0;
  std::uint64_t current = 0;
};

// The version last written, by (org, workspace, secret).
using Seen = std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t>;

namespace secrets {
// The entries whose version moved since they were last seen, in the
// workspaces' and their lists' order; first sightings are recorded as seen.
// The caller holds the seen map's lock.
std::vector<Moved> moved(const kyv_core::org::OrgId& org, const std::vector<workspace::Workspace>& workspaces,
                         const std::map<std::string, std::uint64_t>& current, Seen& seen);
}  // namespace secrets

// An instance's key: the incus project, "/", the instance name.
std::string key(std::string_view project, std::string_view name);
// 2·n lower-case hexadecimal digits of n random bytes.
std::string random_hex(std::size_t n);
// The bytes of an even-length hexadecimal text; none when a pair is no
// two hexadecimal digits.
std::optional<std::string> unhex(std::string_view text);

// What a workspace token opens.
struct TokenRef {
  kyv_core::org::OrgId org;
  std::string name;
  kyv_server::auth::Role role = kyv_server::auth::Role::Viewer;
  std::string used_key;  // key(org, name), made once: every request marks it used
};

// One live web-terminal session; dropping it ends the session.
class SessionGuard {
 public:
  struct Counts {
    std::mutex mu;
    std::map<std::string, std::uint64_t, std::less<>> n;
  };
  SessionGuard(std::string key, std::shared_ptr<Counts> counts) : key_(std::move(key)), counts_(std::move(counts)) {}
  SessionGuard(SessionGuard&&) noexcept = default;
  SessionGuard& operator=(SessionGuard&&) noexcept = default;
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard();

 private:
  std::string key_;
  std::shared_ptr<Counts> counts_;
};

// A workspace's live sessions.
struct Sessions {
  std::uint64_t terminals = 0;
  std::optional<std::uint64_t> ssh;
  std::uint64_t total = 0;
  nlohmann::json to_json() const;
};

// What the org bridges serve with: the listener's settings and the
// endpoint built from the daemon's tool policy, hooks, registry and health.
struct Serving {
  std::shared_ptr<const kyv_server::server::Listener> listener;
  kyv_server::server::Endpoints endpoints;
};

class Workspaces {
 public:
  struct Options {
    std::filesystem::path root;
    kyv_core::client::Client client;
    std::shared_ptr<kyv_core::secrets::Secrets> secrets;
    std::shared_ptr<kyv_server::history::Recorder> recorder;
    std::uint16_t mcp_port = 8481;
    std::optional<std::string> pool;
    std::optional<std::filesystem::path> home_root;
  };
  // A service with no state root: no records, no tokens (outside kyv serve).
  Workspaces();
  // Builds the service and fills the token index from every stored record.
  static std::shared_ptr<Workspaces> make(Options options);
  ~Workspaces();
  Workspaces(const Workspaces&) = delete;
  Workspaces& operator=(const Workspaces&) = delete;

  const workspace::Store& store() const { return store_; }
  const kyv_core::client::Client& client() const { return client_; }
  const std::shared_ptr<kyv_core::secrets::Secrets>& secrets() const { return secrets_; }
  std::uint16_t mcp_port() const { return mcp_port_; }
  const std::optional<std::string>& workspace_pool() const { return pool_; }
  const std::optional<std::filesystem::path>& home_root() const { return home_root_; }
  std::uint64_t start_time() const { return start_; }
  const std::shared_ptr<kyv_server::history::Recorder>& recorder() const { return recorder_; }
  // Run by `shutdown` after the setup runs have stopped, with the bound.
  void at_shutdown(std::function<void(std::chrono::milliseconds)> fn);
  // Held across each read-change-write of a workspace record.
  std::mutex& record_lock() const { return record_mu_; }
  // The preview base, targets and links of the published ports.
  preview::Previews& previews() const { return previews_; }

  // Tokens.
  void index(const kyv_core::org::OrgId& org, const workspace::Workspace& w);
  // A deleted org: its workspaces' tokens stop working and its bridge
  // stops.
  void forget_org(const kyv_core::org::OrgId& org);
  // A new token: its encrypted file written, the record's `token` set and
  // the index changed (the old token stops working now). The caller stores
  // the record.
  void mint(const kyv_core::org::OrgId& org, workspace::Workspace& w);
  std::optional<kyv_server::auth::Principal> authenticate(std::string_view token);
  // The token of the stored file, none when there is no file.
  std::optional<std::string> read_token(const kyv_core::org::OrgId& org, std::string_view name) const;
  // When the workspace's token last authenticated.
  std::optional<std::uint64_t> last_used(const kyv_core::org::OrgId& org, std::string_view name) const;

  // Activity and sessions.
  void mark_active(std::string_view project, std::string_view name);
  std::uint64_t last_active(std::string_view project, std::string_view name) const;
  std::optional<std::uint64_t> last_seen(std::string_view project, std::string_view name) const;
  SessionGuard session(std::string_view project, std::string_view name);
  std::uint64_t terminals(std::string_view project, std::string_view name) const;
  Sessions sessions(const kyv_core::org::OrgId& org, const workspace::Workspace& w, bool running);

  // One history record, source "controller".
  void record(const kyv_core::org::OrgId& org, std::string_view kind, std::string_view object, std::string_view actor,
              std::string_view message, nlohmann::json details) const;

  // The user of the org's workspace of that name; none without a record or
  // when it cannot be read.
  std::optional<std::string> user_of(const kyv_core::org::OrgId& org, std::string_view workspace) const;

  // Credential delivery: the token, the listed secrets and the login
  // profile written into the running workspace. A stopped one gets nothing.
  void deliver(const kyv_core::org::OrgId& org, const workspace::Workspace& w, std::vector<std::string>& notes);
  // A secret set or refreshed: written into the running workspaces that
  // list it; one (workspace, outcome) per such workspace.
  std::vector<std::pair<std::string, std::string>> secret_changed(const kyv_core::org::OrgId& org,
                                                                  std::string_view secret);
  // Whether any workspace of the org lists the secret.
  bool uses(const kyv_core::org::OrgId& org, std::string_view secret) const;
  // The instance pid credentials were last delivered to.
  std::optional<std::int64_t> delivered(std::string_view key) const;

  // The org bridges.
  void set_serving(Serving serving);
  // The org's bridge running when it has a workspace and a subnet, stopped
  // when it has none.
  void ensure_bridge(const kyv_core::org::OrgId& org);
  // "http://<gateway>:<port>" of the org's bridge address, none without a
  // subnet.
  std::optional<std::string> bridge_url(const kyv_core::org::OrgId& org) const;
  // Every bridge stopped and its thread joined within the bound.
  void shutdown(std::chrono::milliseconds bound);
  // The bridges running now (tests).
  std::vector<std::string> bridges() const;

  // Setup runs. The event applied under the record lock; the record as
  // stored.
  workspace::Workspace setup_event(const kyv_core::org::OrgId& org, std::string_view name,
                                   const workspace::SetupEvent& event);
  // A run thread started when one is due and none of this workspace exists.
  void kick_setup(const kyv_core::org::OrgId& org, std::string_view name);
  void kick_setup(const kyv_core::org::OrgId& org, const workspace::Workspace& w) { kick_setup(org, w.name); }
  // Whether a run of the workspace exists now.
  bool setup_running(const kyv_core::org::OrgId& org, std::string_view name) const;
  // The run threads' starter (tests make it fail).
  using ThreadStarter = std::function<std::unique_ptr<OwnedThread>(std::string, std::function<void()>)>;
  void set_thread_starter(ThreadStarter starter);
  std::unique_ptr<OwnedThread> start_thread(std::string name, std::function<void()> body) const;

  // One secret written into the running workspace.
  secrets::Pushed push_secret(
      const kyv_core::org::OrgId& org, const workspace::Workspace& w, std::string_view secret);
  // The version of the secret last written into the workspace.
  void saw(const kyv_core::org::OrgId& org, std::string_view workspace, std::string_view secret, std::uint64_t version);

  // Upkeep: runs cut off by a restart marked failed, then the thread
  // "kyv-workspaces" started (stopped by `shutdown`).
  void start(Upkeep upkeep, bool run_thread = true);
  // One turn of the loop without its sleep: the workspaces, the secret
  // refresh, and the reaping when a minute has passed since the last.
  void tick();
  // One pass over every served org's workspaces (the loop's step; tests).
  void upkeep_pass();
  // The org's external secrets checked when its interval is due.
  void refresh_pass();
  void poll_org(const kyv_core::org::OrgId& org);
  // One reap pass over the latest snapshot.
  void reap();

 private:
  mutable preview::Previews previews_;
  struct Bridge {
    std::string address;  // "A.B.C.D:PORT"
    kyv_server::server::listen::Shutdown stop;
    std::thread thread;
  };
  explicit Workspaces(Options options);
  void run_setup(kyv_core::org::OrgId org, std::string name, std::string key);
  void loop();
  // The upkeep thread stopped, setup commands cancelled and their threads
  // joined, within the bound.
  void stop_threads(std::chrono::milliseconds bound);
  kyv_core::clock::Clock& clock() const;
  bool local(const kyv_core::org::OrgId& org) const;
  void stop_bridge_locked(const kyv_core::org::OrgId& org, const char* why);

  workspace::Store store_;
  kyv_core::client::Client client_;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets_;
  std::shared_ptr<kyv_server::history::Recorder> recorder_;
  std::uint16_t mcp_port_ = 8481;
  std::optional<std::string> pool_;
  std::optional<std::filesystem::path> home_root_;
  bool has_root_ = false;
  std::uint64_t start_ = 0;

  mutable std::mutex record_mu_;

  mutable std::mutex index_mu_;
  std::map<std::string, TokenRef, std::less<>> index_;
  mutable std::mutex used_mu_;
  std::map<std::string, std::uint64_t, std::less<>> used_;

  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> activity_;

  std::shared_ptr<SessionGuard::Counts> counts_ = std::make_shared<SessionGuard::Counts>();

  mutable std::mutex ssh_mu_;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::optional<std::uint64_t>>, std::less<>>
      ssh_;

  mutable std::mutex delivered_mu_;
  std::map<std::string, std::int64_t, std::less<>> delivered_;

  // Setup runs: the keys of the workspaces with a run thread, the threads,
  // and the running commands, cancelled at shutdown.
  mutable std::mutex runs_mu_;
  std::set<std::string, std::less<>> running_;
  std::map<std::string, std::unique_ptr<OwnedThread>, std::less<>> run_threads_;
  std::map<std::string, kyv_core::exec::ExecController, std::less<>> run_commands_;
  bool runs_stopping_ = false;
  std::vector<std::function<void(std::chrono::milliseconds)>> at_shutdown_;  // under runs_mu_
  mutable std::mutex starter_mu_;
  ThreadStarter starter_;

  // Secret poll state: per-org due times and the versions seen per
  // (org, workspace, secret).
  mutable std::mutex poll_mu_;
  std::map<std::string, kyv_core::clock::TimePoint, std::less<>> due_;
  Seen seen_;

  // Failed deliveries: what was last logged per instance key, so a broken
  // workspace writes a line when its failure changes and hourly otherwise.
  struct Failing {
    std::string message;
    std::int64_t pid = 0;
    kyv_core::clock::TimePoint logged;
  };
  std::map<std::string, Failing, std::less<>> failing_;  // upkeep thread only

  Upkeep upkeep_;
  kyv_core::clock::TimePoint last_reap_{};
  kyv_core::clock::Cancel upkeep_stop_;
  std::unique_ptr<OwnedThread> upkeep_thread_;

  mutable std::mutex serving_mu_;
  std::optional<Serving> serving_;

  mutable std::mutex bridge_mu_;
  std::map<std::string, std::unique_ptr<Bridge>> bridges_;
  std::vector<std::unique_ptr<Bridge>> retired_;
};

// Whether the org's project "kyv-<org>" sets limits.disk; false when it
// cannot be read.
bool project_has_disk_limit(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org);

}  // namespace kyv_daemon::daemon::workspaces
