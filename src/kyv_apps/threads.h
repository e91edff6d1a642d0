// The threads a service starts for its own work (a job's run, a removal),
// kept so that its shutdown can join them within a bound instead of
// leaving them running into the process's end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kyv_apps::threads {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  // Threads still running are detached: the set may be destroyed by the
  // last of its own threads, which cannot join itself.
  ~ThreadSet();

  // Starts `body` on a new thread, first joining those that have ended;
  // std::system_error when it cannot start.
  void spawn(std::function<void()> body);
  // Waits up to `bound` for every thread to end and joins them; false,
  // with the rest detached, when some were still running.
  bool join_for(std::chrono::nanoseconds bound);
  // Threads started and not yet joined.
  std::size_t size() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();

  mutable std::mutex mu_;
  std::shared_ptr<std::condition_variable> ended_ = std::make_shared<std::condition_variable>();
  std::list<Entry> threads_;  // under mu_
};

}  // namespace kyv_apps::threads
