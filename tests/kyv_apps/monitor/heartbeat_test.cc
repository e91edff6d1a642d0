/*
 * Runs a heartbeat against a local HTTP server and checks the pings it sends, the lines it logs
 * and how it stops. The server directs the run: each request gets the next status, and the last
 * one raises the flag that ends hb.run. One test uses a fake clock to get through minutes of
 * intervals, the other the system clock to time a stop.
 */
#include "kyv_apps/monitor/heartbeat.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kyv_core/clock.h"
#include "support/local_server.h"

namespace {

using kyv_apps::monitor::heartbeat::Heartbeat;
using ::testing::HasSubstr;
using ::testing::Not;

// Answers the statuses in turn and raises the stop after the last.
struct Recorder {
  std::vector<int> statuses;
  std::atomic<std::size_t> seen{0};
  kyv_core::clock::Cancel stop;
  std::vector<std::string> requests;
  std::mutex mu;
  // Declared last, so it is destroyed first, while the members its handler uses still exist.
  kyv_test::LocalServer server{[this](int fd) {
    auto req = kyv_test::read_http_request(fd);
    auto n = seen++;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    int status = n < statuses.size() ? statuses[n] : 200;
    auto head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    (void)!::write(fd, head.data(), head.size());
    if (n + 1 >= statuses.size()) stop.raise();
  }};
};

TEST(MonitorHeartbeat, PingsEveryIntervalAndLogsOnlyChanges) {
  Recorder rec;
  rec.statuses = {200, 399, 404, 500, 500, 200};
  Heartbeat hb;
  hb.url = fmt::format("http://127.0.0.1:{}/ping/secret-token-123", rec.server.port());
  hb.interval = std::chrono::seconds(60);
  kyv_core::clock::FakeClock clock;
  auto start = clock.now();
  testing::internal::CaptureStderr();
  hb.run(rec.stop, clock);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.seen.load(), 6u);
  // Six requests have five intervals between them.
  EXPECT_GE(clock.now() - start, std::chrono::seconds(5 * 60));  // one request per interval
  auto host = std::string("kyv serve: heartbeat to 127.0.0.1: ");
  // 200 and 399 both count as ok and share one line; the two 500s continue the failure that 404
  // began. Six answers therefore give three lines.
  EXPECT_EQ(err, host + "ok (HTTP 200)\n" + host + "failing: HTTP 404\n" + host + "ok (HTTP 200)\n");
  EXPECT_THAT(err, Not(HasSubstr("secret-token")));
  std::lock_guard lock(rec.mu);
  EXPECT_THAT(rec.requests[0], HasSubstr("GET /ping/secret-token-123 HTTP/1.1"));
}

TEST(MonitorHeartbeat, AStopEndsItWithoutAnotherRequest) {
  Recorder rec;
  rec.statuses = {200};
  Heartbeat hb;
  hb.url = fmt::format("http://127.0.0.1:{}/", rec.server.port());
  hb.interval = std::chrono::seconds(10);
  kyv_core::clock::Cancel raised;
  raised.raise();
  hb.run(raised, kyv_core::clock::system());
  EXPECT_EQ(rec.seen.load(), 0u);
  // Raised during the real wait: the thread ends within 250 ms.
  auto began = std::chrono::steady_clock::now();
  // The single answer raises the stop as the 10 s interval begins, so returning within 2 s shows
  // that the wait was cut short.
  hb.run(rec.stop, kyv_core::clock::system());
  EXPECT_EQ(rec.seen.load(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2000));
}

}  // namespace
