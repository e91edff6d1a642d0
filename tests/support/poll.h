// Waiting on a readiness signal that has no event of its own (a status
// field, an answer from a server): the condition is checked until it
// holds or the limit passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kyv_test {

// True as soon as `ok` holds; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& ok,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(every);
  }
  return ok();
}

}  // namespace kyv_test
