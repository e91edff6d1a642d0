// The daemon's one uptime-monitor service: a scheduler thread that sends
// due monitors to eight workers, which check, record (state, history,
// incidents) and then emit monitor events; the automatic-monitor reconcile;
// the per-org history databases; the monitor and settings operations; and
// the recent events the notifier reads details from. Nothing of a monitor
// lives only in memory: every check re-reads monitors.json and the stored
// state, so a restarted daemon goes on from its files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/monitor.h"
#include "kyv_apps/monitor/state.h"
#include "kyv_apps/monitor/store.h"
#include "kyv_apps/monitor/target.h"
#include "kyv_core/clock.h"
#include "kyv_core/net.h"

namespace kyv_apps::apps {
class Apps;
}
namespace kyv_core::secrets {
class Secrets;
}
namespace kyv_core::stack::controller {
class Controller;
}

namespace kyv_apps::monitor::service {

inline constexpr std::size_t kChannel = 256;
inline constexpr std::size_t kWorkers = 8;
inline constexpr std::size_t kRecentEvents = 256;
inline constexpr std::uint64_t kReconcileMs = 60000;
inline constexpr std::uint64_t kRollupMs = 300000;

struct Stored {
  state::State state;
  std::optional<target::Outcome> last;
  bool operator==(const Stored&) const = default;
  static const kyv_core::record::Table<Stored>& table();
};

struct Slot {
  std::uint64_t due = 0;
  bool queued = false;
};

struct Job {
  OrgId org;
  Monitor monitor;
};

struct RecentEvent {
  OrgId org;
  std::string kind;
  std::string message;
  nlohmann::json details;
};

// A lock-guarded history database of one org.
struct OrgDb {
  std::mutex mu;
  store::Db db;
};

// What the service reaches besides its files; tests swap `check` and
// `emit_hook`.
struct Options {
  std::filesystem::path root;
  std::optional<std::string> public_url;
  const kyv_apps::apps::Apps* apps = nullptr;  // none: app monitors find no app, automatic ones see stacks only
  const kyv_core::stack::controller::Controller* controller = nullptr;
  const kyv_core::secrets::Secrets* secrets = nullptr;
  std::function<bool()> allow_private = [] { return false; };
  kyv_core::net::TlsConfigPtr tls;
  kyv_core::net::Dialer dialer;
  kyv_core::clock::Clock* clock = nullptr;  // none: the system clock
};

class Monitors {
 public:
  explicit Monitors(Options options);
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;
  ~Monitors();

  // Starts the scheduler ("kyv-monitor") and the workers ("kyv-monitor-0"
  // to "-7"); returns at once.
  void start();
  // Raises the stop flag; the threads end within about a second (a worker
  // finishes its current check first).
  void request_stop();
  // Waits up to `limit` for every thread; names on standard error those
  // still running and answers false then.
  bool join_for(std::chrono::milliseconds limit);
  const std::shared_ptr<kyv_core::clock::Cancel>& stop_flag() const { return stop_; }
  // Another thread stopped by the stop flag and joined with the others.
  void spawn(std::string name, std::function<void()> body);

  std::vector<OrgId> orgs() const;
  std::filesystem::path path(const OrgId& org, std::string_view file) const;
  std::vector<Monitor> list(const OrgId& org) const;
  void save(const OrgId& org, const std::vector<Monitor>& monitors) const;
  Monitor get(const OrgId& org, std::string_view name) const;
  Settings settings(const OrgId& org) const;
  std::shared_ptr<OrgDb> db(const OrgId& org) const;
  Stored stored(const OrgId& org, const std::string& name) const;
  void edit_state(const OrgId& org, const std::string& name, const std::function<void(state::State&)>& edit) const;
  void due_soon(const OrgId& org, const std::string& name) const;
  target::Outcome check(const OrgId& org, const Monitor& monitor) const;
  void record(const OrgId& org, const Monitor& monitor, const target::Outcome& outcome) const;
  void sync_auto(const OrgId& org) const;
  // One scheduling pass at `now` (ms); false when the channel was full.
  bool schedule_pass(std::uint64_t now, std::set<std::pair<std::string, std::string>>* seen = nullptr) const;

  // Operations of the tools.
  void check_refs(const OrgId& org, const Monitor& monitor) const;
  Monitor create(const OrgId& org, Monitor monitor) const;
  Monitor update(const OrgId& org, const std::string& name, const nlohmann::json& changes) const;
  Monitor set_paused(const OrgId& org, const std::string& name, bool paused) const;
  Monitor remove(const OrgId& org, const std::string& name) const;
  void set_settings(const OrgId& org, const Settings& settings) const;

  // Views (sorted-key maps; they only read).
  nlohmann::json summary(const OrgId& org, const Monitor& monitor) const;
  nlohmann::json detail(const OrgId& org, const std::string& name) const;
  nlohmann::json history(const OrgId& org, const std::string& name, const std::string& range,
                         std::uint64_t limit) const;
  nlohmann::json overview(const OrgId& org) const;

  // Events.
  std::optional<std::string> link(const OrgId& org, std::string_view name) const;
  nlohmann::json base_details(const OrgId& org, const Monitor& monitor, const target::Outcome& outcome) const;
  void emit(const OrgId& org, const Monitor& monitor, const std::string& kind, const std::string& level,
            const std::string& message, nlohmann::json details) const;
  std::optional<nlohmann::json> details(const OrgId& org, const std::string& kind, const std::string& message) const;
  // The stack and service an event of the monitor is filed under.
  std::pair<std::string, std::string> filed_under(const OrgId& org, const Monitor& monitor) const;

  std::uint64_t now_ms() const;
  const std::optional<std::string>& public_url() const { return opts_.public_url; }
  kyv_core::clock::Clock& clock() const;
  std::optional<Job> take_job(std::chrono::milliseconds wait) const;
  std::size_t queued_jobs() const;
  // The slot of a monitor, when it has one (tests).
  std::optional<Slot> slot(const OrgId& org, const std::string& name) const;

  // Tests replace the check and see each emitted (org, stack, service, kind, message).
  std::function<target::Outcome(const OrgId&, const Monitor&, std::uint64_t)> check_hook;
  std::function<void(const OrgId&, const std::string&, const std::string&, const std::string&,
                     const std::string&)>
      emit_hook;

 private:
  void worker() const;
  void scheduler() const;
  void finish(const Job& job, std::uint64_t started) const;

  Options opts_;
  std::shared_ptr<kyv_core::clock::Cancel> stop_ = std::make_shared<kyv_core::clock::Cancel>();
  mutable std::mutex files_;
  mutable std::mutex dbs_mu_;
  mutable std::map<std::string, std::shared_ptr<OrgDb>> dbs_;
  mutable std::mutex slots_mu_;
  mutable std::map<std::pair<std::string, std::string>, Slot> slots_;
  mutable std::mutex events_mu_;
  mutable std::deque<RecentEvent> events_;
  mutable std::mutex chan_mu_;
  mutable std::condition_variable chan_cv_;
  mutable std::deque<Job> chan_;
  mutable std::string resume_org_;  // scheduler only: the org after the last full send
  mutable std::set<std::tuple<std::string, std::string, std::int64_t>> warned_;  // scheduler only
  struct Threads;
  std::unique_ptr<Threads> threads_;
};

std::string up_message(const Monitor& monitor, const target::Outcome& outcome, std::uint64_t downtime_ms);
std::string down_message(const Monitor& monitor, const target::Outcome& outcome, std::uint32_t failures,
                         bool flapping);
std::string never_up_message(const Monitor& monitor, const target::Outcome& outcome, std::uint32_t failures);
std::string cert_message(const Monitor& monitor, const target::Outcome& outcome, std::int64_t days_left);

// 64-bit FNV-1a.
std::uint64_t fnv1a(std::string_view text);

}  // namespace kyv_apps::monitor::service
