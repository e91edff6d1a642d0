// The per-app deploy queue: one deployment runs at a time per app, at most
// one more waits, and a newer request replaces the waiting one.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "kyv_apps/apps.h"
#include "kyv_apps/apps/files.h"
#include "kyv_core/error.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;

// The highest id among the record files, none when there are none.
std::optional<std::uint64_t> highest_file(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::optional<std::uint64_t> top;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto id = record_id(it->path().filename().string())) top = std::max(top.value_or(0), *id);
  }
  return top;
}

std::string worker_name(std::string_view queue) {
  std::string name = fmt::format("kyv-app-{}", queue);
  if (name.size() > 15) name.resize(15);
  return name;
}

}  // namespace

Deployment Apps::enqueue(const OrgId& org, std::string_view a, Trigger trigger, std::string_view by,
                         std::optional<std::string> requested, std::optional<std::uint64_t> rollback_of) const {
  if (inner_->is_stopping()) throw Error::invalid("kyv serve is stopping");
  const std::pair<std::string, std::string> key{org.str(), std::string(a)};
  auto refuse_closing = [&] {
    if (inner_->closing.contains(key)) throw Error::invalid(fmt::format("app {} is being deleted", a));
  };
  {
    std::lock_guard lock(inner_->queues_mu);
    refuse_closing();
  }
  Deployment d;
  {
    std::lock_guard lock(inner_->projects_lock);
    app::App rec = get(org, a);
    // A record left by a run whose app record was not saved (a crash
    // between the two writes) is never taken over.
    std::uint64_t id = rec.next_deployment;
    if (auto top = highest_file(deployments_dir(org, a))) id = std::max(id, *top + 1);
    rec.next_deployment = id + 1;
    save(inner_->root, org, rec);
    d.id = id;
    d.app = std::string(a);
    d.trigger = trigger;
    d.by = std::string(by);
    d.status = Status::Queued;
    d.requested = std::move(requested);
    d.rollback_of = rollback_of;
    d.created_at = now_ms();
    save_dep(org, d);
    prune(org, a, rec.current);
  }
  event(org, a, "info", fmt::format("deployment {} queued by {}", d.id, by));
  if (inner_->between_locks) inner_->between_locks(d.id);
  bool start = false;
  bool cancelled = false;
  {
    std::lock_guard lock(inner_->queues_mu);
    // A deletion that began since the first look wins: its stack change
    // must not be undone by this deployment.
    cancelled = inner_->closing.contains(key);
    if (!cancelled) {
      Queue& q = inner_->queues[key];
      // Two queueings may reach this lock in either order: the larger id
      // waits, the smaller one is superseded.
      std::optional<std::uint64_t> loser;
      std::uint64_t winner = d.id;
      if (q.pending && *q.pending > d.id) {
        loser = d.id;
        winner = *q.pending;
      } else {
        loser = q.pending;
      }
      q.pending = winner;
      if (loser) {
        try {
          Deployment old = deployment(org, a, *loser);
          old.advance(Status::Superseded);
          old.error = fmt::format("superseded by deployment {}", winner);
          save_dep(org, old);
        } catch (const Error&) {
        }
      }
      start = !q.running;
      q.running = true;
    }
  }
  if (cancelled) {
    // Written only while the app is there: the deletion removes its
    // directory under the same lock, and a record written after it would
    // bring back a directory of a deleted app.
    std::lock_guard lock(inner_->projects_lock);
    std::error_code ec;
    if (fs::exists(app_dir(inner_->root, org, a) / "app.json", ec)) {
      d.error = fmt::format("app {} is being deleted", a);
      d.advance(Status::Cancelled);
      try {
        save_dep(org, d);
      } catch (const Error&) {
      }
    }
    throw Error::invalid(fmt::format("app {} is being deleted", a));
  }
  if (start) start_worker(org, std::string(a));
  return d;
}

void Apps::start_worker(const OrgId& org, const std::string& queue) const {
  Apps self = *this;
  // Once stopping, the record stays queued; the next start marks it
  // interrupted. An exception escaping the worker ends the process.
  if (!inner_->is_stopping() &&
      inner_->workers.start(worker_name(queue), [self, org, queue] { self.worker(org, queue); })) {
    return;
  }
  std::lock_guard qlock(inner_->queues_mu);
  inner_->queues.erase({org.str(), queue});
}

void Apps::worker(const OrgId& org, const std::string& queue) const {
  const std::pair<std::string, std::string> key{org.str(), queue};
  // The entry is cleared on every way out, so a failure here never leaves
  // the app's later deployments queued for ever.
  struct Clear {
    Inner* inner;
    const std::pair<std::string, std::string>* key;
    bool armed = true;
    ~Clear() {
      if (!armed) return;
      {
        std::lock_guard lock(inner->queues_mu);
        inner->queues.erase(*key);
      }
      inner->queue_left.notify_all();
    }
  } clear{inner_.get(), &key};
  for (;;) {
    std::optional<std::uint64_t> id;
    {
      std::lock_guard lock(inner_->queues_mu);
      Queue& q = inner_->queues[key];
      id = std::exchange(q.pending, std::nullopt);
      q.taken = id;
      if (!id) {
        inner_->queues.erase(key);
        clear.armed = false;
      }
    }
    if (!id) {
      inner_->queue_left.notify_all();
      return;
    }
    try {
      run(org, queue, *id);
    } catch (const std::exception& e) {
      // What `run` could not record itself is recorded here.
      std::string message = e.what();
      if (const auto* err = dynamic_cast<const Error*>(&e)) message = err->message();
      try {
        Deployment d = deployment(org, queue, *id);
        d.error = message;
        if (!is_final(d.status)) d.advance(Status::Failed);
        save_dep(org, d);
      } catch (const std::exception&) {
      }
      std::string stack = qualified_stack(org, queue);
      std::string line = fmt::format("deployment {} failed: {}", *id, message);
      std::fprintf(stderr, "kyv serve: %s: app %s: %s\n", stack.c_str(), queue.c_str(), line.c_str());
      inner_->controller.emit_kind("deploy.failed", "error", stack, queue, std::nullopt,
                                   fmt::format("app {}: {}", queue, line));
    }
  }
}

Deployment Apps::wait(const OrgId& org, std::string_view a, std::uint64_t id, std::chrono::nanoseconds limit) const {
  // A limit past the clock's range waits to the range's end, never wraps.
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto until = limit >= room ? std::chrono::steady_clock::time_point::max()
                                   : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  for (;;) {
    Deployment d = deployment(org, a, id);
    if (is_final(d.status)) return d;
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return d;
    if (!inner_->sleep_for(std::min<std::chrono::nanoseconds>(left, inner_->poll))) return deployment(org, a, id);
  }
}

bool Apps::shutdown(std::chrono::nanoseconds bound) const {
  {
    std::lock_guard lock(inner_->stop_mu);
    inner_->stopping = true;
  }
  inner_->stop_cv.notify_all();
  // A worker still running past the bound holds the state itself.
  inner_->workers.close();
  return inner_->workers.join_or_report(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
}

}  // namespace kyv_apps::apps
