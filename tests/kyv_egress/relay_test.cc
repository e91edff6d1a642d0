// The relay between a guest's socket and its upstream's: both directions
// with their half-closes, a failed side, the idle limit and stopping, each
// through pipes and through the buffered copy.
#include "kyv_egress/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_egress/shared.h"
#include "support/local_server.h"

namespace {

using kyv_core::fd::UniqueFd;
namespace relay = kyv_egress::relay;
using namespace std::chrono_literals;

// Connected TCP sockets on the loopback, a few at a time.
class Links {
 public:
  // Both ends of a new connection.
  std::pair<UniqueFd, UniqueFd> make() {
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(listener_.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    UniqueFd s(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(s);
    // A relay that loses bytes or an end fails the test rather than hangs it.
    kyv_egress::set_timeout(c.get(), 20s);
    kyv_egress::set_timeout(s.get(), 20s);
    return {std::move(c), std::move(s)};
  }

 private:
  kyv_test::LoopbackListener listener_ = kyv_test::listen_loopback(64);
};

// Fulfilled when the relay drops what it was given to keep.
struct Dropped {
  std::promise<void> done;
  ~Dropped() { done.set_value(); }
};

// A guest and a host whose sockets meet only through the relay.
struct Through {
  UniqueFd guest, host;
  std::future<void> dropped;
  bool added = false;
  bool released() { return dropped.wait_for(20s) == std::future_status::ready; }
};

Through through(relay::Relay& r, Links& links) {
  auto [guest, inner_guest] = links.make();
  auto [inner_host, host] = links.make();
  auto keep = std::make_shared<Dropped>();
  Through t{std::move(guest), std::move(host), keep->done.get_future(), false};
  t.added = r.add(std::move(inner_guest), std::move(inner_host), std::move(keep));
  return t;
}

std::string payload(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Everything until the end of stream; what came before a failure otherwise.
std::string read_to_end(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True at the end of stream; false when the read failed or timed out.
bool at_end(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

void reset(UniqueFd& fd) {
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.reset();
}

relay::Options mode(bool pipes) {
  relay::Options o;
  o.pipes = pipes;
  return o;
}

class RelayModes : public ::testing::TestWithParam<bool> {
 protected:
  Links links_;
};

INSTANTIATE_TEST_SUITE_P(Copy, RelayModes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Pipes" : "Buffered"; });

TEST_P(RelayModes, BothWaysEachEndingWithItsHalfClose) {
  enum class First { Guest, Host, Both };
  struct Row {
    First first;
    const char* what;
  };
  const std::vector<Row> rows = {
      {First::Guest, "the guest sends and ends first, then the host answers"},
      {First::Host, "the host sends and ends first, then the guest answers"},
      {First::Both, "both send at once, more than the sockets and pipes hold"},
  };
  relay::Relay r(mode(GetParam()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Through t = through(r, links_);
    ASSERT_TRUE(t.added);
    const std::string up = payload(3 << 20, 1), down = payload(2 << 20, 2);
    std::promise<void> guest_heard_end, host_heard_end;
    auto guest_end = guest_heard_end.get_future().share(), host_end = host_heard_end.get_future().share();
    std::string at_host, at_guest;
    auto send_then_end = [](int fd, const std::string& bytes, std::shared_future<void> after) {
      if (after.valid()) after.wait();
      kyv_test::write_all(fd, bytes);
      ::shutdown(fd, SHUT_WR);
    };
    std::thread guest_writer(send_then_end, t.guest.get(), std::cref(up),
                             row.first == First::Host ? guest_end : std::shared_future<void>());
    std::thread host_writer(send_then_end, t.host.get(), std::cref(down),
                            row.first == First::Guest ? host_end : std::shared_future<void>());
    std::thread host_reader([&] {
      at_host = read_to_end(t.host.get());
      host_heard_end.set_value();
    });
    at_guest = read_to_end(t.guest.get());
    guest_heard_end.set_value();
    host_reader.join();
    guest_writer.join();
    host_writer.join();
    EXPECT_TRUE(at_host == up) << at_host.size() << " of " << up.size() << " bytes reached the host";
    EXPECT_TRUE(at_guest == down) << at_guest.size() << " of " << down.size() << " bytes reached the guest";
    EXPECT_TRUE(t.released()) << "the pair stays open after both directions ended";
  }
  EXPECT_EQ(r.pairs(), 0u);
}

TEST_P(RelayModes, AFailedSideClosesTheOther) {
  enum class Ended { None, Guest, Host };
  struct Row {
    Ended ended;
    const char* what;
  };
  // The host resets its connection; before that, one direction may have
  // ended, so that nothing waits to be written to the side that failed.
  const std::vector<Row> rows = {
      {Ended::None, "both directions open"},
      {Ended::Guest, "the guest had ended its sending"},
      {Ended::Host, "the host had ended its sending"},
  };
  relay::Relay r(mode(GetParam()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Through t = through(r, links_);
    ASSERT_TRUE(t.added);
    kyv_test::write_all(t.guest.get(), "hello");
    char buf[5];
    ASSERT_EQ(::recv(t.host.get(), buf, sizeof buf, MSG_WAITALL), 5);
    if (row.ended == Ended::Guest) {
      ::shutdown(t.guest.get(), SHUT_WR);
      ASSERT_TRUE(at_end(t.host.get()));
    } else if (row.ended == Ended::Host) {
      ::shutdown(t.host.get(), SHUT_WR);
      ASSERT_TRUE(at_end(t.guest.get()));
    }
    reset(t.host);
    EXPECT_TRUE(t.released());
    if (row.ended != Ended::Host) {
      char c;
      errno = 0;
      ssize_t n = ::recv(t.guest.get(), &c, 1, 0);
      EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN)) << "the guest's connection stays open";
    }
  }
}

TEST_P(RelayModes, ADirectionWaitingPastTheIdleLimitEnds) {
  relay::Options o = mode(GetParam());
  o.idle = 50ms;
  relay::Relay r(o);
  Through t = through(r, links_);
  ASSERT_TRUE(t.added);
  EXPECT_TRUE(at_end(t.guest.get()));
  EXPECT_TRUE(at_end(t.host.get()));
  EXPECT_TRUE(t.released());
}

TEST(Relay, ThreadsStartWithPairsAndStopEndsThemAll) {
  Links links;
  relay::Options o;
  o.workers = 2;
  relay::Relay r(o);
  std::vector<Through> pairs;
  for (int i = 0; i < 8; ++i) {
    pairs.push_back(through(r, links));
    ASSERT_TRUE(pairs.back().added);
    EXPECT_EQ(r.threads(), i == 0 ? 1u : 2u) << "after " << i + 1 << " pairs";
  }
  EXPECT_EQ(r.pairs(), 8u);
  for (auto& t : pairs) {
    kyv_test::write_all(t.guest.get(), "ping");
    char buf[4];
    ASSERT_EQ(::recv(t.host.get(), buf, sizeof buf, MSG_WAITALL), 4);
  }
  r.stop();
  for (auto& t : pairs) {
    EXPECT_TRUE(at_end(t.guest.get()));
    EXPECT_TRUE(at_end(t.host.get()));
    EXPECT_TRUE(t.released());
  }
  r.join();
  EXPECT_EQ(r.pairs(), 0u);
  // A stopped relay takes nothing more and lets go of it at once.
  Through late = through(r, links);
  EXPECT_FALSE(late.added);
  EXPECT_EQ(late.dropped.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(at_end(late.guest.get()));
  EXPECT_TRUE(at_end(late.host.get()));
}

}  // namespace
