// The pieces of the daemon's start-up that stand on their own: the history
// markers and the incus-events follower, the DNS directory made reachable
// for dnsmasq, the audit-log line and the health answer.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_daemon/daemon.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_server/audit.h"
#include "kyv_server/history/follower.h"
#include "kyv_server/history/recorder.h"
#include "kyv_server/server.h"

namespace kyv_daemon::daemon {

inline constexpr const char* kVersion = "1.8.0";

// The start-up history records ("incus.gap" after an earlier run, then
// "serve.started"), then the incus-events follower on a thread of its own
// until `stop` is set (and `waker` woken); none when the thread cannot
// start.
std::unique_ptr<OwnedThread> history_start(const std::shared_ptr<kyv_server::audit::AuditLog>& log,
                                           const std::shared_ptr<kyv_server::history::Recorder>& recorder,
                                           const kyv_core::client::Client& client,
                                           const std::shared_ptr<std::atomic<bool>>& stop,
                                           std::shared_ptr<kyv_server::history::Waker> waker);

// The "serve.stopped" record.
kyv_server::history::NewRecord stopped_record();

// Gives group and other search on each ancestor of `dns_dir` inside
// `state_root`, one line (or warning) per change.
void make_dns_reachable(const std::filesystem::path& dns_dir, const std::filesystem::path& state_root,
                        const std::function<void(const std::string&)>& line);

// "kyv serve: audit log {} (kept {} days{})".
std::string audit_line(const std::filesystem::path& path, const ServeConfig& config);

// The audit log's settings from the serve options.
kyv_server::audit::AuditLog::Options audit_options(const ServeConfig& config);

// What start-up reads of the state directory before it opens (and so
// creates) any store in it.
struct StateSeen {
  std::int64_t audit_rows = 0;
  // Whether the audit log shows people with accounts acting.
  bool accounts_acted = false;
  // The users of kyv.db; none when it is missing, blank or not an identity
  // store.
  std::optional<std::int64_t> users;
  std::optional<kyv_server::audit::Written> written;
  kyv_server::audit::Written log_head;
  // Whether kyv.db and audit.db are both missing (absent or empty files).
  bool stores_missing = false;
  // The secrets `secrets/store.db` holds.
  std::int64_t secrets = 0;
  // The directories of org data that hold something ("stacks", "orgs", ...).
  std::vector<std::string> org_state;
};
StateSeen look_at_state(const std::filesystem::path& root);

// What `--reinitialise` started over: the secrets and org data kept.
struct Reinitialised {
  std::int64_t secrets = 0;
  std::vector<std::string> org_state;
};

// Refuses to start on a state directory whose identity store or audit log
// was emptied or lost while the rest stayed: "kyv serve: {} holds no
// accounts but {} has {} audit rows: ...", "kyv serve: {}: the audit log
// holds {} rows but {} were written: ...", and, with both lost over secrets
// or org data, "kyv serve: {} and {} are missing but {} holds {} secrets:
// ..." (or "... but {} holds org data ({}): ..."), unless `reinitialise`:
// then what was kept is answered, for the daemon to log and audit. A fleet
// agent (`agent`) is spared the first: its callers are its control plane's
// people, whose accounts are kept there. Reads only.
std::optional<Reinitialised> check_state(const std::filesystem::path& root, bool reinitialise = false,
                                         bool agent = false);

// The first audit row of a reinitialised state directory.
kyv_server::audit::NewEntry reinitialised_entry(const Reinitialised& r);
// Its log line.
std::string reinitialised_line(const std::filesystem::path& root, const Reinitialised& r);

// The health object: ok, the version and the stacks.
nlohmann::json health(const nlohmann::json& stacks);
// The stacks of the health object: each stack's name and whether it has
// converged, in the controller's listing order.
nlohmann::json stacks_health(const kyv_core::stack::controller::Controller& controller);

// The warning `--allow-unauthenticated` prints: what anonymous callers of
// the TCP listeners without edge access (`open`) may do.
std::string unauthenticated_warning(const std::vector<std::string>& open);

// One TCP listener: the edge validator on a non-tailnet address when there
// is one, else marked as served without edge access; the remote routes.
kyv_server::server::Listener tcp_listener(const std::string& address,
                                          const std::shared_ptr<kyv_server::server::access::AccessValidator>& validator,
                                          const kyv_server::server::Route& routes);

}  // namespace kyv_daemon::daemon
