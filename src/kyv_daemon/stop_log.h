// Names the step a stop is waiting on once that step has lasted longer
// than a threshold, so a slow stop says what holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kyv_daemon/owned_thread.h"

namespace kyv_daemon::daemon {

class StopLog {
 public:
  // `line` gets "kyv serve: stopping: waiting for {step}" once per step
  // that lasts longer than `after`. Without a thread the stop goes on
  // unnamed.
  explicit StopLog(std::function<void(const std::string&)> line,
                   std::chrono::milliseconds after = std::chrono::seconds(1));
  ~StopLog();
  StopLog(const StopLog&) = delete;
  StopLog& operator=(const StopLog&) = delete;

  // The step now running; the one before it has ended.
  void step(std::string what);

 private:
  void run();

  std::function<void(const std::string&)> line_;
  std::chrono::milliseconds after_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string what_;
  std::chrono::steady_clock::time_point since_;
  std::uint64_t generation_ = 0;
  bool done_ = false;
  std::unique_ptr<OwnedThread> thread_;
};

}  // namespace kyv_daemon::daemon
