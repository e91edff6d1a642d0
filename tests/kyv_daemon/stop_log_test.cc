// The stop's log of what it waits for: a line for a step that outlasts the
// threshold, none for one that ends before it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "kyv_daemon/stop_log.h"
#include "support/poll.h"

namespace {

using kyv_daemon::daemon::StopLog;

TEST(StopLog, NamesOnlyTheStepsThatOutlastTheThreshold) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto seen = [&] {
    std::lock_guard lock(mu);
    return lines;
  };
  {
    StopLog log(
        [&](const std::string& l) {
          std::lock_guard lock(mu);
          lines.push_back(l);
        },
        std::chrono::milliseconds(100));
    log.step("the quick one");
    log.step("the slow one");
    ASSERT_TRUE(kyv_test::eventually([&] { return !seen().empty(); }));
    // Once per step, however long it lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    log.step("the last one");
  }
  EXPECT_EQ(seen(), (std::vector<std::string>{"kyv serve: stopping: waiting for the slow one"}));
}

}  // namespace
