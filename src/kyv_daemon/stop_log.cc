#include "kyv_daemon/stop_log.h"

#include <system_error>

#include <fmt/format.h>

namespace kyv_daemon::daemon {

StopLog::StopLog(std::function<void(const std::string&)> line, std::chrono::milliseconds after)
    : line_(std::move(line)), after_(after) {
  try {
    thread_ = std::make_unique<OwnedThread>("kyv-stopping", [this] { run(); });
  } catch (const std::system_error&) {
    // the stop goes on without naming its waits
  }
}

StopLog::~StopLog() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_) thread_->join_for(std::chrono::seconds(1));
}

void StopLog::step(std::string what) {
  {
    std::lock_guard lock(mu_);
    what_ = std::move(what);
    since_ = std::chrono::steady_clock::now();
    ++generation_;
  }
  cv_.notify_all();
}

void StopLog::run() {
  std::unique_lock lock(mu_);
  std::uint64_t told = 0;
  while (!done_) {
    if (generation_ == told) {
      cv_.wait(lock, [&] { return done_ || generation_ != told; });
      continue;
    }
    const std::uint64_t seen = generation_;
    if (cv_.wait_until(lock, since_ + after_, [&] { return done_ || generation_ != seen; })) continue;
    const std::string text = fmt::format("kyv serve: stopping: waiting for {}", what_);
    told = seen;
    // The line is written without the lock: a step may begin meanwhile.
    lock.unlock();
    line_(text);
    lock.lock();
  }
}

}  // namespace kyv_daemon::daemon
