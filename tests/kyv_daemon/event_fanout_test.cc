// The event streams' fan-out over a real controller's log and socket
// pairs: a follower that does not read is closed without holding back one
// that does, and each follower's checks run at its keep-alives and end it
// once they fail.
#include "kyv_daemon/event_fanout.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kyv_core/stack/store.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

using namespace kyv_daemon::daemon;
namespace handoff = kyv_server::server::handoff;
using kyv_core::fd::UniqueFd;

struct Pair {
  UniqueFd served;  // the fan-out's end
  UniqueFd client;
};

Pair socket_pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
  // Reads in the tests never wait past this.
  timeval tv{30, 0};
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

// Reads until `pred` holds on what was read, or the end (false).
bool read_until(int fd, std::string& got, const std::function<bool(const std::string&)>& pred) {
  char buf[65536];
  while (!pred(got)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads to the end of the stream; false when it does not end.
bool reaches_end(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

struct EventFanoutTest : ::testing::Test {
  kyv_test::TempDir dir;
  std::shared_ptr<const kyv_core::stack::controller::Controller> controller =
      std::make_shared<const kyv_core::stack::controller::Controller>(
          kyv_core::stack::controller::Controller::start_with({}, kyv_core::stack::Store::open(dir.path()),
                                                              std::chrono::seconds(5), nullptr, nullptr));
  kyv_server::server::listen::Shutdown stopping;
  std::shared_ptr<const ControllerEvents> events = std::make_shared<const ControllerEvents>(controller, stopping);

  void TearDown() override { controller->shutdown(); }
};

TEST_F(EventFanoutTest, ASlowFollowerIsClosedWhileAFastOneGetsEveryEvent) {
  auto fanout = EventFanout::start(events, EventFanout::Options{std::chrono::seconds(30), 64 << 10});
  Pair fast = socket_pair();
  Pair slow = socket_pair();
  int one = 1;
  ::setsockopt(slow.served.get(), SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  auto all = [](const std::string&) { return true; };
  fanout->add(handoff::Handoff{std::move(fast.served), {}}, all, 0);
  fanout->add(handoff::Handoff{std::move(slow.served), {}}, all, 0);
  ASSERT_TRUE(kyv_test::eventually([&] { return fanout->followers() == 2; }));

  // Far more than the slow follower's queue and socket hold, in groups the
  // fast one reads as they come, while nobody reads the slow one.
  constexpr int kGroups = 20, kEach = 20;
  std::atomic<int> last_seen{0};
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    std::size_t parsed = 0;
    while (last_seen.load() < kGroups * kEach) {
      ssize_t n = ::recv(fast.client.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = got.find("\n\n", parsed)) != std::string::npos; parsed = end + 2) {
        if (got.compare(parsed, 4, "id: ") == 0) last_seen.store(std::stoi(got.substr(parsed + 4)));
      }
    }
  });
  const std::string filler(1024, 'x');
  for (int g = 1; g <= kGroups; ++g) {
    for (int i = 0; i < kEach; ++i) controller->emit_kind(std::nullopt, "info", "web", "app", std::nullopt, filler);
    if (!kyv_test::eventually([&] { return last_seen.load() == g * kEach; })) {
      ::shutdown(fast.client.get(), SHUT_RDWR);
      reader.join();
      FAIL() << "the fast follower stopped at " << last_seen.load() << " in group " << g;
    }
  }
  reader.join();
  std::vector<int> ids;
  for (std::size_t at = got.find("id: "); at != std::string::npos; at = got.find("\nid: ", at + 1)) {
    if (got[at] == '\n') ++at;
    ids.push_back(std::stoi(got.substr(at + 4)));
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kGroups * kEach));
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int>(i) + 1);
  EXPECT_EQ(got.find("id: 1\nevent: info\ndata: {"), 0u);

  // The slow one was closed: its reader finds the end after what it was
  // sent.
  ASSERT_TRUE(kyv_test::eventually([&] { return fanout->followers() == 1; }));
  EXPECT_TRUE(reaches_end(slow.client.get()));

  // Stopping ends the streams still served.
  EXPECT_TRUE(fanout->stop(std::chrono::seconds(10)));
  EXPECT_TRUE(reaches_end(fast.client.get()));
  EXPECT_EQ(fanout->followers(), 0u);
}

TEST_F(EventFanoutTest, ChecksRunAtEachKeepAliveAndEndTheStreamOnceTheyFail) {
  auto fanout = EventFanout::start(events, EventFanout::Options{std::chrono::milliseconds(50), 1 << 20});
  // A stream resumed after event 1 gets the rest of the log first, only
  // what its filter admits.
  for (const char* stack : {"web", "acme/api", "other/db"}) {
    controller->emit_kind(std::nullopt, "warn", stack, "app", std::nullopt, "m");
  }
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto revoked = std::make_shared<std::atomic<bool>>(false);
  Pair p = socket_pair();
  handoff::Handoff h{std::move(p.served), {}};
  h.checks.push_back([checks, revoked] {
    ++*checks;
    return !revoked->load();
  });
  fanout->add(std::move(h), [](const std::string& stack) { return stack.starts_with("acme/"); }, 1);

  std::string got;
  auto keepalives = [](const std::string& s) {
    int n = 0;
    for (auto at = s.find(": keepalive\n\n"); at != std::string::npos; at = s.find(": keepalive\n\n", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(read_until(p.client.get(), got, [&](const std::string& s) { return keepalives(s) >= 3; })) << got;
  EXPECT_EQ(got.find("id: 2\nevent: warn\ndata: {"), 0u) << got;
  EXPECT_EQ(got.find("id: 3"), std::string::npos) << got;
  // The backlog's flush and one per keep-alive but the last, which may be
  // under way.
  EXPECT_GE(checks->load(), 3);

  revoked->store(true);
  EXPECT_TRUE(reaches_end(p.client.get()));
  EXPECT_TRUE(kyv_test::eventually([&] { return fanout->followers() == 0; }));
  EXPECT_TRUE(fanout->stop(std::chrono::seconds(10)));
}

}  // namespace
