// The daemon's one scheduler: a thread that asks every scheduled service
// for its schedules, fires what is due (the latest occurrence within its
// grace), tells the service to pass over what was missed beyond it, and
// sleeps until just after the earliest coming occurrence, at most 15 s, or
// until a service wakes it after a change. It keeps no state of its own:
// the services persist each schedule's anchor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/cron.h"
#include "kyv_core/org.h"

namespace kyv_apps::jobs::scheduler {

// One schedule as its service shows it.
struct Entry {
  kyv_core::org::OrgId org = kyv_core::org::OrgId::default_org();
  std::string name;
  kyv_core::cron::Schedule schedule;
  std::int64_t anchor = 0;  // the next occurrence is the first after it
  std::int64_t grace = 0;   // seconds a missed occurrence may still run
};

// What the scheduler drives. Called on its thread only; each call returns
// promptly (a run goes on a thread of its own).
class Scheduled {
 public:
  virtual ~Scheduled() = default;
  // The schedules to run, as they stand now.
  virtual std::vector<Entry> entries() = 0;
  // Run the occurrence `due` now and record it as the anchor; `late` when
  // it is more than 60 s past.
  virtual void fire(const Entry& entry, std::int64_t due, bool late) = 0;
  // An occurrence was missed beyond its grace: record `now` as the anchor.
  virtual void advance(const Entry& entry, std::int64_t now) = 0;
};

// Starts the pass loop as `body` on a thread named `name`; throws when the
// thread cannot start.
using Spawn = std::function<void(const std::string& name, std::function<void()> body)>;

class Scheduler {
 public:
  // A handle no thread waits on: waking it does nothing.
  Scheduler();

  // Starts the thread "kyv-scheduler" over the services, in their order,
  // through `spawn` (empty: a detached std::thread). Waits and the wall
  // clock come from `clk`, which must outlive the thread.
  static Scheduler start(std::vector<std::shared_ptr<Scheduled>> services,
                         kyv_core::clock::Clock& clk = kyv_core::clock::system(), const Spawn& spawn = {});

  // A pass is looked at at once (or right after the one going on).
  void wake() const;
  // No pass after the current one; the wait ends at once.
  void stop() const;

  // The wait after a pass whose earliest coming occurrence is `earliest`
  // (seconds; none: 15 s), with the wall clock read again after the pass in
  // milliseconds: 50 ms past the due second, at least 200 ms, at most 15 s.
  static std::chrono::milliseconds wait_after(std::optional<std::int64_t> earliest, std::int64_t now_ms);

  // One pass at `now` over the services; gives the earliest coming
  // occurrence of the entries that were not due.
  static std::optional<std::int64_t> pass(const std::vector<std::shared_ptr<Scheduled>>& services, std::int64_t now);

 private:
  struct Shared {
    std::mutex mu;
    bool woken = false;
    std::shared_ptr<kyv_core::clock::Cancel> waiting;  // the wait in progress, under mu
    std::atomic<bool> stop{false};
  };
  explicit Scheduler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  static void run(const std::shared_ptr<Shared>& shared, const std::vector<std::shared_ptr<Scheduled>>& services,
                  kyv_core::clock::Clock& clk);

  std::shared_ptr<Shared> shared_;
};

}  // namespace kyv_apps::jobs::scheduler
