// A long-lived thread that its owner stops and joins: the owner waits a
// bounded time for the body to return, so a stuck thread can never hold a
// stop for ever, and one still running at its bound is named.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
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
  // thread cannot be started. What the body holds is let go before the
  // thread counts as returned; an exception escaping it is named on
  // standard error and ends the process.
  OwnedThread(std::string name, std::function<void()> body);
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;
  // Joins a body that has returned; one still running is left to the
  // process's end (its owner exits at once then).
  ~OwnedThread();

  // Waits up to `limit` for the body to return and joins it; false when it
  // is still running. Called from the body itself (the last reference to
  // its owner may go there), it lets the thread end with the call. Callers
  // on several threads may wait at once.
  bool join_for(std::chrono::milliseconds limit);
  // The same; a body still running is named on standard error ("kyv serve:
  // thread NAME did not stop within 30s").
  bool join_or_report(std::chrono::milliseconds limit);
  // Whether the body has returned.
  bool returned() const;

  const std::string& name() const { return name_; }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;  // the constructor has finished
    bool done = false;
  };
  std::string name_;
  std::shared_ptr<Done> done_;
  std::mutex join_mu_;
  std::thread thread_;  // joined or detached under join_mu_
  std::thread::id id_;
};

// The threads a service starts as its work asks (workers, runs, removals),
// each an OwnedThread, joined together at its stop within one bound.
class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Starts `body` on a thread carrying `name`, first joining those that
  // have returned; false, nothing started, once `close` was called;
  // std::system_error when the thread cannot start.
  bool start(std::string name, std::function<void()> body);
  // No thread starts from now on.
  void close();
  // Waits up to `limit` (one deadline for them all) for every thread (or
  // those whose name `which` takes) and joins them; false when some are
  // still running, which stay owned, so a later call waits for them again.
  // Callers on several threads may wait at once.
  bool join_for(std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& which = {});
  // The same; each one still running is named on standard error.
  bool join_or_report(std::chrono::milliseconds limit);
  // Threads started and not yet joined.
  std::size_t size() const;

 private:
  bool join(std::chrono::milliseconds limit, bool report, const std::function<bool(const std::string&)>& which);

  mutable std::mutex mu_;
  // Shared with the calls waiting for them, outside the lock.
  std::list<std::shared_ptr<OwnedThread>> threads_;  // under mu_
  bool closed_ = false;                               // under mu_
};

}  // namespace kyv_core::threads
