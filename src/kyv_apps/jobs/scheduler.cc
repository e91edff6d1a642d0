#include "kyv_apps/jobs/scheduler.h"

#include <algorithm>
#include <thread>

namespace kyv_apps::jobs::scheduler {

namespace clock = kyv_core::clock;

namespace {

std::int64_t wall_seconds(clock::Clock& clk) {
  long long s = clk.unix_seconds();
  return s > 0 ? static_cast<std::int64_t>(s) : 0;
}

// The wall clock in milliseconds where the clock has them (the system
// clock), else its whole seconds: a wait counted from whole seconds would
// wake up to a second after the due one.
std::int64_t wall_ms(clock::Clock& clk) {
  if (&clk == &clock::system()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
  }
  return wall_seconds(clk) * 1000;
}

}  // namespace

Scheduler::Scheduler() : shared_(std::make_shared<Shared>()) {}

Scheduler Scheduler::start(std::vector<std::shared_ptr<Scheduled>> services, clock::Clock& clk, const Spawn& spawn) {
  auto shared = std::make_shared<Shared>();
  auto body = [shared, services = std::move(services), &clk] { run(shared, services, clk); };
  if (spawn) {
    spawn("kyv-scheduler", std::move(body));
  } else {
    std::thread(std::move(body)).detach();
  }
  return Scheduler(shared);
}

void Scheduler::wake() const {
  std::lock_guard l(shared_->mu);
  shared_->woken = true;
  if (shared_->waiting) shared_->waiting->raise();
}

void Scheduler::stop() const {
  shared_->stop.store(true, std::memory_order_release);
  wake();
}

std::chrono::milliseconds Scheduler::wait_after(std::optional<std::int64_t> earliest, std::int64_t now_ms) {
  if (!earliest) return std::chrono::milliseconds(15000);
  if (*earliest > now_ms / 1000 + 15) return std::chrono::milliseconds(15000);
  // 50 ms past the due second, so the next pass sees it due.
  const std::int64_t ms = std::max<std::int64_t>(*earliest * 1000 - now_ms, 0) + 50;
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 200, 15000));
}

std::optional<std::int64_t> Scheduler::pass(const std::vector<std::shared_ptr<Scheduled>>& services,
                                             std::int64_t now) {
  std::optional<std::int64_t> earliest;
  for (const auto& service : services) {
    for (const Entry& e : service->entries()) {
      auto next = e.schedule.next_after(e.anchor);
      if (!next) continue;
      if (*next > now) {
        earliest = earliest ? std::min(*earliest, *next) : *next;
        continue;
      }
      std::int64_t candidate = *next;
      if (now - *next > e.grace) {
        // Only occurrences older than the grace passed since the anchor:
        // the first one within the grace window, if any, runs.
        auto recent = e.schedule.next_after(now - e.grace - 1);
        if (!recent || *recent > now) {
          service->advance(e, now);
          continue;
        }
        candidate = *recent;
      }
      // The latest occurrence not after now: several missed ones make one run.
      while (true) {
        auto after = e.schedule.next_after(candidate);
        if (!after || *after > now) break;
        candidate = *after;
      }
      service->fire(e, candidate, now - candidate > 60);
    }
  }
  return earliest;
}

void Scheduler::run(const std::shared_ptr<Shared>& shared, const std::vector<std::shared_ptr<Scheduled>>& services,
                    clock::Clock& clk) {
  while (!shared->stop.load(std::memory_order_acquire)) {
    auto earliest = pass(services, wall_seconds(clk));
    auto wait = wait_after(earliest, wall_ms(clk));
    auto cancel = std::make_shared<clock::Cancel>();
    {
      std::lock_guard l(shared->mu);
      // A wake during the pass leaves `woken` set: the wait returns at once.
      if (shared->woken) cancel->raise();
      shared->waiting = cancel;
    }
    clk.sleep_unless(wait, *cancel);
    std::lock_guard l(shared->mu);
    shared->waiting.reset();
    shared->woken = false;
  }
}

}  // namespace kyv_apps::jobs::scheduler
