// Cron jobs: commands run on a schedule against an app or a stack service
// of an org, in a running replica or in a one-off instance removed
// afterwards. The jobs service keeps each org's jobs as files under the
// state root, starts runs on demand or when the scheduler fires them, and
// records every run in the job's run store.
//
// State: "<org root>/jobs/<name>/job.json" and "<org root>/jobs/<name>/runs/".
// Locks: the store lock around every write of a job record, then the
// scheduler mutex around the scheduler handle; no run holds either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/jobs/run.h"
#include "kyv_apps/jobs/runs.h"
#include "kyv_apps/jobs/scheduler.h"
#include "kyv_apps/jobs/spec.h"
#include "kyv_core/threads.h"
#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/cron.h"
#include "kyv_core/org.h"

namespace kyv_core::secrets {
class Secrets;
}
namespace kyv_core::stack::controller {
class Controller;
}

namespace kyv_apps::jobs {

using kyv_core::cron::parse_grace;
using kyv_core::cron::validate_name;
using kyv_core::org::OrgId;
using run::exec_logged;
using run::one_off_spec;
using run::running_instance;
using runs::LogSlice;
using runs::Run;
using runs::RunLog;
using runs::RunStatus;
using runs::RunStore;
using runs::RunTrigger;
using scheduler::Entry;
using scheduler::Scheduled;
using scheduler::Scheduler;
using spec::Concurrency;
using spec::default_timeout;
using spec::Job;
using spec::JobSpec;
using spec::Mode;
using spec::parse_timeout;
using spec::Target;

class RunGuard;

// What is running now in this process, per (org, kind, name): a service
// refuses a second exclusive run, or the deletion of what runs. Memory only.
class Running {
 public:
  using Key = std::tuple<OrgId, std::string, std::string>;

  // A guard counting the run until it is dropped; none when `exclusive`
  // and a run of the key is counted already (the count is unchanged then).
  static std::optional<RunGuard> enter(const std::shared_ptr<Running>& registry, const OrgId& org,
                                       std::string_view kind, std::string_view name, bool exclusive);
  bool is_running(const OrgId& org, std::string_view kind, std::string_view name) const;

 private:
  friend class RunGuard;
  void leave(const Key& key);

  mutable std::mutex mu_;
  std::map<Key, unsigned> counts_;
};

class RunGuard {
 public:
  RunGuard(RunGuard&& o) noexcept = default;
  RunGuard& operator=(RunGuard&& o) noexcept;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();

 private:
  friend class Running;
  RunGuard(Running::Key key, std::shared_ptr<Running> registry)
      : key_(std::move(key)), registry_(std::move(registry)) {}
  Running::Key key_;
  std::shared_ptr<Running> registry_;
};

// What the jobs take of the apps service: the app records (for an app
// target's stack), the daemon's incus client, the stack controller and the
// org secrets store.
struct AppsAccess {
  // (project, environment) of the org's app; fails as the apps service's
  // lookup does (Invalid for a bad name, NotFound "app {} in org {}").
  // Empty: no app exists.
  std::function<std::pair<std::string, std::string>(const OrgId&, const std::string&)> app_env;
  kyv_core::client::Client client;
  // The running stack controller; null once it is gone.
  std::function<std::shared_ptr<const kyv_core::stack::controller::Controller>()> controller;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
};

// How the service is set up; kyv serve takes the defaults.
struct Options {
  kyv_core::clock::Clock* clock = nullptr;  // null: the system clock
  // Where the "kyv serve: " lines go; empty: standard error.
  std::function<void(const std::string&)> line;
  // Called by a starting run between its registry entry and its record.
  std::function<void()> before_record;
};

struct Inner {
  std::filesystem::path root;
  AppsAccess apps;
  std::shared_ptr<Running> running = std::make_shared<Running>();
  std::mutex lock;  // the store lock
  std::mutex scheduler_mu;
  Scheduler scheduler;  // under scheduler_mu
  kyv_core::clock::Clock* clk = &kyv_core::clock::system();
  std::function<void(const std::string&)> line;
  std::function<void()> before_record;
  // The job files already reported as skipped, with the modification time
  // they had then: a broken file is named once, not on every pass.
  std::mutex skipped_mu;
  std::map<std::string, std::int64_t> skipped;
  // The runs' threads and the orphan removal, joined by `shutdown`.
  kyv_core::threads::OwnedThreads threads;
};

// The qualified stack name: the name itself in the org "default",
// "{org}/{name}" in any other.
std::string qualified(const OrgId& org, std::string_view stack);

// The org "default", then every valid org name under "<root>/orgs" but
// "default", in listing order.
std::vector<OrgId> orgs(const std::filesystem::path& root);

// (qualified stack, service) of a target: an app's stack and its name, or
// the stack and service given.
std::pair<std::string, std::string> resolve_target(const AppsAccess& apps, const OrgId& org, const Target& target);

class Jobs : public Scheduled {
 public:
  // The service over the state root, after recovering every run a stopped
  // daemon left running and starting the removal of the one-off instances
  // it left behind.
  static Jobs open(std::filesystem::path root, AppsAccess apps, Options options = {});

  void set_scheduler(Scheduler scheduler) const;
  // Joins the runs in progress and the orphan removal within the bound;
  // false when some were still going (their records are repaired at the
  // next start, as after a crash).
  bool shutdown(std::chrono::nanoseconds bound) const;

  std::filesystem::path dir(const OrgId& org) const;
  std::filesystem::path job_path(const OrgId& org, std::string_view name) const;
  RunStore runs(const OrgId& org, std::string_view name) const;

  Job get(const OrgId& org, std::string_view name) const;
  // Sorted by name; a file that does not read is skipped with a line.
  std::vector<Job> list(const OrgId& org) const;
  void save(const OrgId& org, const Job& job) const;
  Job create(const OrgId& org, const JobSpec& spec) const;
  Job update(const OrgId& org, std::string_view name, const nlohmann::json& patch) const;
  // Removes the job with its run history; refused while it runs.
  void remove(const OrgId& org, std::string_view name) const;
  Run run_now(const OrgId& org, std::string_view name, std::string_view by) const;
  std::optional<std::int64_t> next_run(const Job& job) const;
  void check_target(const OrgId& org, const JobSpec& spec) const;

  // Admits a run and starts its thread; gives the record as started, or
  // nothing when the concurrency rule refused it.
  std::optional<Run> start(const OrgId& org, const JobSpec& spec, RunTrigger trigger, std::string_view by,
                           std::optional<std::int64_t> scheduled_for) const;
  // The run's one attempt, on its thread: the exit code, or the failure.
  std::int32_t attempt(const OrgId& org, const JobSpec& spec, RunLog& log) const;

  // Scheduled.
  std::vector<Entry> entries() override;
  void fire(const Entry& entry, std::int64_t due, bool late) override;
  void advance(const Entry& entry, std::int64_t now) override;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit Jobs(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  void line(const std::string& text) const;
  std::int64_t now_secs() const;
  void wake() const;
  void run_thread(const OrgId& org, const JobSpec& spec, Run run, RunLog log, RunGuard guard) const;
  void remove_orphans() const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace kyv_apps::jobs
