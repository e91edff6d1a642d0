// The event stream and the assembly seam over real listeners.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_server/server.h"
#include "kyv_server/server/endpoint_support.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server_support.h"
#include "support/paths.h"

namespace {

using namespace endpoint_test;
using nlohmann::json;

TEST(EventStream, CurlFollowsEventsFromTheResumePoint) {
  auto reg = std::make_shared<mcp::Registry>();
  mcp::Hooks h;
  h.events = mcp::hook<http::StreamFn(const mcp::Caller&, std::uint64_t)>([](const mcp::Caller& c, std::uint64_t after) {
    std::string who = c.text();
    return http::StreamFn([after, who](http::Sink& s) -> std::error_code {
      for (std::uint64_t id = after + 1; id <= after + 3; ++id) {
        auto data = json{{"seq", id}, {"caller", who}}.dump();
        if (auto ec = s.write_all(fmt::format("id: {}\nevent: app.deployed\ndata: {}\n\n", id, data))) return ec;
        if (auto ec = s.flush()) return ec;
      }
      return s.write_all(": keepalive\n\n");
    });
  });
  auto e = mcp::endpoints(reg, nullptr, [h](const kyv_server::server::Listener&) {
    return mcp::ListenerSettings{{}, h};
  });
  kyv_server::server::Listener l{kyv_server::server::BindTcp{"127.0.0.1:0"}};
  l.unauthenticated = true;
  kyv_server_test::Served served(kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"),
                                 kyv_server::server::handler(l, e));
  auto r = kyv_test::run_command(fmt::format(
      "curl -sS -N -H 'Last-Event-ID: 41' 'http://127.0.0.1:{}/api/v1/events?since=7' 2>&1", served.port()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("id: 42\nevent: app.deployed\ndata: {\"caller\":\"unauthenticated 127.0.0.1:"), std::string::npos);
  EXPECT_NE(r.out.find("\"seq\":44}\n\n: keepalive\n\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(": keepalive\n\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3 * 4 + 2);
  EXPECT_EQ(r.out.find("id: 8\n"), std::string::npos);

  auto head = kyv_test::run_command(
      fmt::format("curl -sS -N -D - -o /dev/null 'http://127.0.0.1:{}/api/v1/events?since=7' 2>&1", served.port()));
  EXPECT_NE(head.out.find("Content-Type: text/event-stream"), std::string::npos) << head.out;
  EXPECT_EQ(e.tool_count(l), 0u);
  EXPECT_FALSE(e.authorizes(l));
}

// A stream of keepalives every 50 ms, served on loopback with a principal
// hook whose answer the test changes.
struct KeepaliveStreams {
  std::mutex mu;
  mcp::Authenticated answer;
  // The answer for the token "other".
  mcp::Authenticated other;
  // Keepalives the streams wrote, and how many of them before the last set():
  // a loaded test thread may read its first keepalive late, after several
  // more went out under the old answer.
  std::atomic<std::size_t> written{0};
  std::size_t written_before_set = 0;
  std::shared_ptr<mcp::Registry> reg = std::make_shared<mcp::Registry>();
  kyv_server::server::Endpoints e;
  std::unique_ptr<kyv_server_test::Served> served;

  explicit KeepaliveStreams(mcp::Authenticated first) : answer(std::move(first)) {
    mcp::Hooks h;
    h.principal = mcp::hook<mcp::Authenticated(const http::Request&, const kyv_server::server::access::Identity*)>(
        [this](const http::Request& r, const kyv_server::server::access::Identity*) {
          std::lock_guard lock(mu);
          return r.header("Authorization") == "Bearer other" ? other : answer;
        });
    h.events = mcp::hook<http::StreamFn(const mcp::Caller&, std::uint64_t)>([this](const mcp::Caller&, std::uint64_t) {
      return http::StreamFn([this](http::Sink& s) -> std::error_code {
        for (;;) {
          if (auto ec = s.write_all(": keepalive\n\n")) return ec;
          ++written;
          if (auto ec = s.flush()) return ec;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    });
    e = mcp::endpoints(reg, nullptr, [h](const kyv_server::server::Listener&) { return mcp::ListenerSettings{{}, h}; });
    kyv_server::server::Listener l{kyv_server::server::BindTcp{"127.0.0.1:0"}};
    served = std::make_unique<kyv_server_test::Served>(
        kyv_server::server::listen::HttpListener::bind_tcp("127.0.0.1:0"), kyv_server::server::handler(l, e));
  }
  void set(mcp::Authenticated a) {
    std::lock_guard lock(mu);
    written_before_set = written.load();
    answer = std::move(a);
  }
  kyv_core::fd::UniqueFd open(std::string_view token = "t") {
    auto s = kyv_server_test::connect_tcp(served->port());
    kyv_server_test::send_all(
        s.get(), fmt::format("GET /api/v1/events HTTP/1.1\r\nAuthorization: Bearer {}\r\n\r\n", token));
    return s;
  }
};

// Reads until the text has been seen `n` times, or the end.
std::string read_until(int fd, std::string_view text, std::size_t n) {
  std::string out;
  char buf[4096];
  auto count = [&] {
    std::size_t c = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++c;
    return c;
  };
  while (count() < n) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

TEST(EventStream, AStreamEndsAtTheKeepaliveAfterItsCredentialsGo) {
  const OrgId acme = OrgId::parse("acme");
  auto member = [&](auth::Role role, bool disabled = false) -> mcp::Authenticated {
    auto p = principal("ann@example.com", auth::PrincipalKind{auth::PrincipalKind::ApiToken{3, "t", acme, {}}}, false,
                       {{acme, role}});
    auto copy = std::make_shared<auth::Principal>(*p);
    copy->user.disabled = disabled;
    return std::shared_ptr<const auth::Principal>(copy);
  };
  struct Case {
    std::string what;
    mcp::Authenticated then;
    bool closes;
  };
  const Case cases[] = {
      {"token revoked", mcp::InvalidCredentials{}, true},
      {"credentials gone", mcp::NoCredentials{}, true},
      {"membership gone", principal("ann@example.com", auth::PrincipalKind{auth::PrincipalKind::ApiToken{3, "t", acme, {}}}),
       true},
      {"role lowered", member(auth::Role::Viewer), true},
      {"account disabled", member(auth::Role::Member, true), true},
      {"role raised", member(auth::Role::Admin), false},
      {"nothing changed", member(auth::Role::Member), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeepaliveStreams streams(member(auth::Role::Member));
    auto s = streams.open();
    ASSERT_NE(read_until(s.get(), ": keepalive", 1).find("200 OK"), std::string::npos);
    testing::internal::CaptureStderr();
    streams.set(c.then);
    std::string after = read_until(s.get(), ": keepalive", 6);
    std::string logged = testing::internal::GetCapturedStderr();
    std::size_t seen = 0;
    for (auto at = after.find(": keepalive"); at != std::string::npos; at = after.find(": keepalive", at + 1)) ++seen;
    if (c.closes) {
      // The keepalive under way when the change came may still go out.
      EXPECT_LE(streams.written.load() - streams.written_before_set, 2u) << after;
      EXPECT_NE(logged.find("closed the event stream of ann@example.com (token): its credentials no longer hold"),
                std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(seen, 6u);
    }
  }
}

TEST(EventStream, SixteenStreamsPerCaller) {
  KeepaliveStreams streams(principal("ann@example.com", auth::PrincipalKind{auth::PrincipalKind::Session{5}}));
  std::vector<kyv_core::fd::UniqueFd> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(streams.open());
    ASSERT_NE(read_until(open.back().get(), ": keepalive", 1).find("200 OK"), std::string::npos) << i;
  }
  auto refused = streams.open();
  std::string got = kyv_server_test::read_to_close(refused.get());
  EXPECT_EQ(kyv_server_test::status_line(got), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(json::parse(kyv_server_test::body_of(got)),
            (json{{"error", "rate_limited"}, {"message", "too many event streams"}}));
  // Another caller is not held back, and a closed stream gives its place up.
  auto bob = std::make_shared<auth::Principal>(
      *principal("bob@example.com", auth::PrincipalKind{auth::PrincipalKind::Session{6}}));
  bob->user.id = 8;
  streams.other = std::shared_ptr<const auth::Principal>(bob);
  auto other = streams.open("other");
  EXPECT_NE(read_until(other.get(), ": keepalive", 1).find("200 OK"), std::string::npos);
  open.pop_back();
  // The server learns of the closed stream at its next failed write, which
  // a loaded machine may delay: retry until a deadline, not a count.
  std::string again;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (again.find("200 OK") == std::string::npos && std::chrono::steady_clock::now() < until) {
    auto s = streams.open();
    again = read_until(s.get(), ": keepalive", 1);
  }
  EXPECT_NE(again.find("200 OK"), std::string::npos);
}

}  // namespace
