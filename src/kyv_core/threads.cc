#include "kyv_core/threads.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_core::threads {

namespace {

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_overstay(const std::string& name, std::chrono::milliseconds limit) {
  say(fmt::format("kyv serve: thread {} did not stop within {}\n", name, error::format_duration(limit)));
}

}  // namespace

void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

OwnedThread::OwnedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Done>()) {
  thread_ = std::thread([done = done_, name = name_, body = std::move(body)]() mutable {
    name_this_thread(name);
    {
      // The body may reach this object (its stop, its destructor) only
      // once the constructor has finished with it.
      std::unique_lock lock(done->mu);
      done->cv.wait(lock, [&] { return done->go; });
    }
    {
      // Whatever the body holds goes before the thread counts as returned:
      // it may be the last reference to the owner, whose stop must not
      // find it half-way through its destruction.
      auto run = std::move(body);
      try {
        run();
      } catch (const std::exception& e) {
        say(fmt::format("kyv serve: thread {} ended by an exception: {}\n", name, e.what()));
        std::terminate();
      } catch (...) {
        say(fmt::format("kyv serve: thread {} ended by an exception\n", name));
        std::terminate();
      }
    }
    std::lock_guard lock(done->mu);
    done->done = true;
    done->cv.notify_all();
  });
  id_ = thread_.get_id();
  {
    std::lock_guard lock(done_->mu);
    done_->go = true;
  }
  done_->cv.notify_all();
}

OwnedThread::~OwnedThread() {
  std::lock_guard lock(join_mu_);
  if (!thread_.joinable()) return;
  if (returned() && id_ != std::this_thread::get_id()) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

bool OwnedThread::returned() const {
  std::lock_guard lock(done_->mu);
  return done_->done;
}

bool OwnedThread::join_for(std::chrono::milliseconds limit) {
  if (id_ == std::this_thread::get_id()) {
    std::lock_guard lock(join_mu_);
    if (thread_.joinable()) thread_.detach();
    return true;
  }
  {
    std::unique_lock lock(done_->mu);
    if (!done_->cv.wait_for(lock, limit, [&] { return done_->done; })) return false;
  }
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
  return true;
}

bool OwnedThread::join_or_report(std::chrono::milliseconds limit) {
  if (join_for(limit)) return true;
  report_overstay(name_, limit);
  return false;
}

bool OwnedThreads::start(std::string name, std::function<void()> body) {
  std::list<std::shared_ptr<OwnedThread>> returned;
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Those that returned are joined here (as `returned` goes, after the
  // lock), so the list stays short.
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if ((*it)->returned()) returned.splice(returned.end(), threads_, it);
    it = next;
  }
  threads_.push_back(std::make_shared<OwnedThread>(std::move(name), std::move(body)));
  return true;
}

void OwnedThreads::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool OwnedThreads::join_for(std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& which) {
  return join(limit, false, which);
}

bool OwnedThreads::join_or_report(std::chrono::milliseconds limit) { return join(limit, true, {}); }

bool OwnedThreads::join(std::chrono::milliseconds limit, bool report,
                        const std::function<bool(const std::string&)>& which) {
  // Waited for outside the lock: a body may start another thread meanwhile,
  // which the next call waits for.
  std::vector<std::shared_ptr<OwnedThread>> waiting;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : threads_) {
      if (!which || which(t->name())) waiting.push_back(t);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (const auto& t : waiting) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (t->join_for(std::max(rest, std::chrono::milliseconds::zero()))) continue;
    all = false;
    if (report) report_overstay(t->name(), limit);
  }
  std::list<std::shared_ptr<OwnedThread>> joined;
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (std::find(waiting.begin(), waiting.end(), *it) != waiting.end() && (*it)->returned()) {
      joined.splice(joined.end(), threads_, it);
    }
    it = next;
  }
  return all;
}

std::size_t OwnedThreads::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace kyv_core::threads
