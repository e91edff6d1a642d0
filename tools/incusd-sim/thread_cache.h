// Threads for the simulator's short tasks (an exchange on a connection, an
// operation's work): a task runs on a thread left idle by an earlier one, or
// on a new thread when none is idle, so as many run at once as are handed
// over. Starting and ending a thread per task cost about a quarter of the
// simulator's time with thousands of guests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace incusd_sim {

class ThreadCache {
 public:
  using Task = std::move_only_function<void()>;
  // Starts a detached thread running the function, or throws
  // std::system_error.
  using Start = std::function<void(std::function<void()>)>;

  // The process's cache. It is never destroyed: its threads are detached
  // and may still wait on it while the process ends.
  static ThreadCache& shared();

  // A cache starting its threads through `start`; it must outlive them.
  explicit ThreadCache(Start start);

  // Runs `task` on a thread of its own. When no thread can be started and
  // none is running, `task` is destroyed unrun and std::system_error thrown;
  // while some run, it waits for the first to come free. A task left
  // queued when the last start failed runs on the next thread started.
  void run(Task task);

 private:
  struct Queued {
    std::uint64_t id;
    Task task;
  };
  void loop();

  Start start_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Queued> tasks_;
  std::uint64_t next_id_ = 0;
  std::size_t threads_ = 0;  // started and not ended
  std::size_t idle_ = 0;     // waiting for a task
};

}  // namespace incusd_sim
