// A long-lived thread of the daemon that its owner stops and joins: the
// owner waits a bounded time for the body to return, so a stuck thread can
// never hold the daemon's exit for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kyv_daemon::daemon {

class OwnedThread {
 public:
  // Runs `body` on a thread carrying `name`; std::system_error when the
  // thread cannot be started.
  OwnedThread(std::string name, std::function<void()> body);
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Joins a body that has returned; one still running is left to the
  // process's end (the owner exits at once then, see `join_for`).
  ~OwnedThread();

  // Waits up to `limit` for the body to return and joins it; false when it
  // is still running.
  bool join_for(std::chrono::milliseconds limit);

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

// Ends the process at once with `status`, after flushing the standard
// streams: for a shutdown that found a thread still running, so no static
// destructor runs beside it.
[[noreturn]] void exit_now(int status);

}  // namespace kyv_daemon::daemon
