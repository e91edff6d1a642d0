// A call's waits on a peer that never answers end as soon as the call's
// own client goes: a plain read, a TLS handshake and a request through the
// HTTP client, each against a server that accepts and stays silent.
#include "kyv_core/caller_watch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/net.h"
#include "support/local_server.h"

namespace {

namespace net = kyv_core::net;
namespace watch = kyv_core::caller_watch;
using Clock = std::chrono::steady_clock;

// Accepts and never says a word; holds what it accepted until it goes.
class Silent {
 public:
  std::uint16_t port() const { return listener_.port; }

 private:
  // Never accepted from: its backlog completes the connections.
  kyv_test::LoopbackListener listener_ = kyv_test::listen_loopback(16);
};

// The call's client: the test holds the far end and closes it after a
// moment, as a client that gives up does.
struct Client {
  int ends[2] = {-1, -1};
  std::thread leaving;
  Client() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  void leave_after(std::chrono::milliseconds d) {
    leaving = std::thread([this, d] {
      std::this_thread::sleep_for(d);
      ::close(ends[1]);
      ends[1] = -1;
    });
  }
  ~Client() {
    if (leaving.joinable()) leaving.join();
    for (int e : ends) {
      if (e >= 0) ::close(e);
    }
  }
};

net::Dialer dialer(std::chrono::seconds io) {
  net::Dialer d;
  d.io_timeout = io;
  return d;
}

TEST(CallerWatch, WaitsOnASilentPeerEndWhenTheClientGoes) {
  Silent peer;
  struct Case {
    std::string name;
    std::function<std::string()> wait;  // the failure's text
  };
  const Case cases[] = {
      {"a read",
       [&] {
         auto s = net::connect("127.0.0.1", peer.port(), true, dialer(std::chrono::seconds(30)));
         EXPECT_TRUE(s.has_value());
         char buf[16];
         auto n = s->read(buf, sizeof buf);
         return n ? std::string("read something") : n.error().text;
       }},
      {"a TLS handshake",
       [&] {
         auto s = net::connect("127.0.0.1", peer.port(), true, dialer(std::chrono::seconds(30)));
         EXPECT_TRUE(s.has_value());
         auto t = net::tls(net::default_tls(), "127.0.0.1", std::move(*s));
         EXPECT_TRUE(t.has_value());
         auto f = t->flush();
         return f ? std::string("handshook") : f.error().text;
       }},
      {"an HTTP request",
       [&] {
         net::HttpOptions o;
         o.allow_private = true;
         o.phases = net::PhaseLimits{};
         net::HttpClient client(o);
         net::HttpRequest req;
         req.method = "GET";
         req.url = fmt::format("http://127.0.0.1:{}/", peer.port());
         auto r = client.send(req);
         return r ? std::string("answered") : r.error().message;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    watch::Scope scope(client.ends[0]);
    EXPECT_FALSE(watch::gone());
    client.leave_after(std::chrono::milliseconds(200));
    const auto began = Clock::now();
    const std::string failure = c.wait();
    EXPECT_NE(failure.find("the caller went away"), std::string::npos) << failure;
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    client.leaving.join();
    EXPECT_TRUE(watch::gone());
  }
  // Without a watched client nothing is watched, and a wait runs to the
  // socket's own limit.
  EXPECT_FALSE(watch::active());
  auto s = net::connect("127.0.0.1", peer.port(), true, dialer(std::chrono::seconds(1)));
  ASSERT_TRUE(s.has_value());
  char buf[16];
  auto n = s->read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, kyv_core::error::IoKind::WouldBlock);
}

// A watched client that is still there costs its waits nothing: a read
// still runs to the socket's limit, as a timed-out read.
TEST(CallerWatch, AClientThatStaysLetsTheWaitRunItsTime) {
  Silent peer;
  Client client;
  watch::Scope scope(client.ends[0]);
  auto s = net::connect("127.0.0.1", peer.port(), true, dialer(std::chrono::seconds(1)));
  ASSERT_TRUE(s.has_value());
  char buf[16];
  auto n = s->read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind, kyv_core::error::IoKind::WouldBlock);
  EXPECT_FALSE(watch::gone());
}

}  // namespace
