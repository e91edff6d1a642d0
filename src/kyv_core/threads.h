// A long-lived thread that its owner stops and joins: the owner waits a
// bounded time for the body to return, so a stuck thread can never hold a
// stop for ever, and one still running at its bound is named.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kyv_core::threads {

// Names the calling thread; Linux keeps 15 bytes of it.
void name_this_thread(std::string_view name);

class OwnedThread {
 public:
  // Runs `body` on a thread carrying `name`; std::system_error when the
  // thread cannot be started.
  OwnedThread(std::string name, std::function<void()> body);
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Joins a body that has returned; one still running is left to the
  // process's end (its owner exits at once then).
  ~OwnedThread();

  // Waits up to `limit` for the body to return and joins it; false when it
  // is still running. Called from the body itself (the last reference to
  // its owner may go there), it lets the thread end with the call.
  bool join_for(std::chrono::milliseconds limit);
  // The same; a body still running is named on standard error ("kyv serve:
  // thread NAME did not stop within 30s").
  bool join_or_report(std::chrono::milliseconds limit);

  const std::string& name() const { return name_; }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::string name_;
  std::shared_ptr<Done> done_;
  std::thread thread_;
};

}  // namespace kyv_core::threads
