// The daemon's request hooks on a real identity store: which credential
// makes the caller, in which order; and the event stream on a fake log.
#include "kyv_daemon/hooks.h"
#include "kyv_server/auth/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "kyv_core/stack/store.h"
#include "kyv_server/auth/fixture.h"
#include "support/paths.h"

namespace {

using namespace kyv_daemon::daemon;
namespace http = kyv_server::server::http;
namespace mcp = kyv_server::server::mcp;
namespace auth = kyv_server::auth;
using kyv_core::stack::controller::Event;

struct HooksTest : auth::test::StoreFixture {
  std::shared_ptr<Daemon> d = std::make_shared<Daemon>();
  std::string token, session;

  void SetUp() override {
    StoreFixture::SetUp();
    auto user = make_user("ada@example.com", true);
    token = store->create_api_token_scoped(user.id, std::nullopt, "ci", std::nullopt, {}).secret;
    session = store->start_session(user.id, {}).secret;
    d->auth = std::shared_ptr<auth::AuthStore>(std::move(store));
  }

  std::string answer(http::Headers headers, const kyv_server::server::access::Identity* id = nullptr) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/tools";
    req.headers = std::move(headers);
    auto a = principal_of(*d, req, id);
    if (std::holds_alternative<mcp::NoCredentials>(a)) return "none";
    if (std::holds_alternative<mcp::InvalidCredentials>(a)) return "rejected";
    if (auto* p = std::get_if<std::shared_ptr<const auth::Principal>>(&a)) {
      if ((*p)->kind.get<auth::PrincipalKind::ApiToken>()) return "token " + (*p)->user.email;
      if ((*p)->kind.get<auth::PrincipalKind::Session>()) return "session " + (*p)->user.email;
      if ((*p)->kind.get<auth::PrincipalKind::Agent>()) return "agent";
      return "principal " + (*p)->user.email;
    }
    return "superadmin";
  }
};

TEST_F(HooksTest, CredentialsAreTriedInTheirOrder) {
  struct Case {
    const char* name;
    http::Headers headers;
    std::string expected;
  };
  const std::string cookie = "kyv_session=" + session;
  const std::vector<Case> cases = {
      {"nothing", {}, "none"},
      {"api token", {{"Authorization", "Bearer " + token}}, "token ada@example.com"},
      {"scheme in any case", {{"authorization", "bEaReR   " + token + " "}}, "token ada@example.com"},
      {"session cookie", {{"Cookie", cookie}}, "session ada@example.com"},
      {"cookie among others", {{"Cookie", "theme=dark; " + cookie}}, "session ada@example.com"},
      {"only a cookie of another name", {{"Cookie", "my_" + cookie}}, "none"},
      {"a name that ends like it", {{"Cookie", "x" + cookie + "; a=b"}}, "none"},
      {"unknown session", {{"Cookie", "kyv_session=kyv_ses_nope"}}, "rejected"},
      {"unknown workspace token beside a good cookie",
       {{"Authorization", "Bearer kyv_ws_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}, {"Cookie", cookie}},
       "rejected"},
      {"basic", {{"Authorization", "Basic YWRhOnNlY3JldA=="}}, "rejected"},
      {"unknown token beside a good cookie", {{"Authorization", "Bearer kyv_tok_nope"}, {"Cookie", cookie}},
       "rejected"},
      {"a superadmin-shaped token the gate passes over", {{"Authorization", "Bearer kyv_sa_nope"}}, "rejected"},
      {"only the first authorization counts",
       {{"Authorization", "Basic x"}, {"Authorization", "Bearer " + token}},
       "rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.headers), c.expected) << c.name;
}

TEST_F(HooksTest, EdgeIdentitiesAndAgentsComeAfterAccountCredentials) {
  kyv_server::server::access::Identity known{"sub-1", "ada@example.com", std::nullopt};
  kyv_server::server::access::Identity stranger{"sub-2", "eve@example.com", std::nullopt};
  EXPECT_EQ(answer({}, &known), "principal ada@example.com");
  EXPECT_EQ(answer({}, &stranger), "none");

  d->seams.agent = [](const http::Request&, const kyv_server::server::access::Identity* id)
      -> std::optional<auth::Principal> {
    if (id && id->subject == "sub-2") return auth::Principal::agent("bot", {});
    return std::nullopt;
  };
  EXPECT_EQ(answer({}, &stranger), "agent");
  // A presented credential wins over the identity, and a refused one is
  // never passed over for it.
  EXPECT_EQ(answer({{"Authorization", "Bearer kyv_tok_nope"}}, &known), "rejected");

  d->seams.superadmin = [](const http::Request& r, const kyv_server::server::access::Identity*) {
    if (r.header("X-Sa")) {
      return mcp::Authenticated{kyv_server::auth::superadmin::Superadmin::synthetic({auth::SuperadminSource::Token{1, "t"}})};
    }
    return mcp::Authenticated{mcp::NoCredentials{}};
  };
  EXPECT_EQ(answer({{"X-Sa", "1"}, {"Authorization", "Bearer kyv_tok_nope"}}), "superadmin");
}

// A log holding the given events; waits end at once.
struct FakeEvents : EventSource {
  std::vector<Event> events;
  mutable std::vector<std::uint64_t> resumed;
  std::uint64_t resume_from(std::uint64_t seq) const override {
    resumed.push_back(seq);
    return seq > events.size() ? 0 : seq;
  }
  std::pair<std::uint64_t, std::vector<Event>> wait_events(std::uint64_t since, std::size_t limit,
                                                           std::chrono::milliseconds) const override {
    std::vector<Event> out;
    for (const auto& e : events) {
      if (e.seq > since && out.size() < limit) out.push_back(e);
    }
    return {out.empty() ? since : out.back().seq, out};
  }
};

// Keeps what is written; fails after `writes` writes.
struct Capture : http::Sink {
  std::string out;
  int writes;
  explicit Capture(int n) : writes(n) {}
  std::size_t write(const char* data, std::size_t n, std::error_code& ec) override {
    if (writes-- <= 0) {
      ec = std::make_error_code(std::errc::broken_pipe);
      return 0;
    }
    out.append(data, n);
    return n;
  }
  std::error_code flush() override { return {}; }
};

Event event(std::uint64_t seq, std::string stack, std::string level) {
  Event e;
  e.seq = seq;
  e.at = 1000 + seq;
  e.level = std::move(level);
  e.stack = std::move(stack);
  e.message = "m" + std::to_string(seq);
  return e;
}

TEST_F(HooksTest, TheEventStreamWritesVisibleEventsThenKeepsAlive) {
  auto src = std::make_shared<FakeEvents>();
  src->events = {event(1, "web", "info"), event(2, "acme/api", "warn"), event(3, "other/db", "error")};

  auto p = std::make_shared<const auth::Principal>(auth::Principal::agent("bot", {{kyv_core::org::OrgId::parse("acme"), auth::Role::Viewer}}));
  Caller member{Caller::Principal{p}};
  Capture sink(2);
  auto writer = event_stream(*d, src, member, 0, false, std::chrono::milliseconds(1));
  EXPECT_EQ(writer(sink), std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(sink.out,
            "id: 2\nevent: warn\ndata: " + event(2, "acme/api", "warn").to_json().dump() + "\n\n" +
                ": keepalive\n\n");

  // Past the newest sequence the stream starts again from the beginning.
  Capture local(1);
  auto all = event_stream(*d, src, Caller{Caller::Local{}}, 99, false, std::chrono::milliseconds(1));
  all(local);
  EXPECT_EQ(src->resumed.back(), 99u);
  EXPECT_EQ(local.out.find("id: 1\nevent: info\n"), 0u) << local.out;
  EXPECT_NE(local.out.find("id: 3\nevent: error\n"), std::string::npos) << local.out;
}

TEST_F(HooksTest, TheEventStreamRefusesWhoCannotFollowIt) {
  auto src = std::make_shared<FakeEvents>();
  http::SocketAddr addr;
  Caller anonymous{Caller::Unauthenticated{addr}};
  Caller edge{Caller::Access{{"sub", "eve@example.com", std::nullopt}}};
  auto message = [&](const Caller& c, bool allow) {
    try {
      event_stream(*d, src, c, 0, allow);
      return std::string("allowed");
    } catch (const kyv_core::error::Error& e) {
      return e.message();
    }
  };
  EXPECT_EQ(message(anonymous, false), "forbidden: sign in to follow events");
  EXPECT_EQ(message(anonymous, true), "allowed");
  EXPECT_EQ(message(edge, true), "forbidden: eve@example.com has no kyv account");
}

// The controller's log as the stream reads it: resume points, events at
// once, and a long wait cut short when the daemon stops.
TEST(ControllerEventsTest, ReadsTheLogAndStopsWithTheDaemon) {
  kyv_test::TempDir dir;
  auto controller = std::make_shared<const kyv_core::stack::controller::Controller>(
      kyv_core::stack::controller::Controller::start_with({}, kyv_core::stack::Store::open(dir.path()),
                                                          std::chrono::seconds(5), nullptr, nullptr));
  kyv_server::server::listen::Shutdown stopping;
  ControllerEvents src(controller, stopping);
  for (int i = 0; i < 3; ++i) controller->emit_kind(std::nullopt, "info", "web", "app", std::nullopt, "m");

  struct Resume {
    std::uint64_t seen;
    std::uint64_t from;
  };
  for (const auto& r : std::vector<Resume>{{0, 0}, {2, 2}, {3, 3}, {4, 0}, {1000, 0}}) {
    EXPECT_EQ(src.resume_from(r.seen), r.from) << r.seen;
  }
  auto [next, got] = src.wait_events(1, 200, std::chrono::seconds(15));
  EXPECT_EQ(next, 3u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 2u);
  EXPECT_FALSE(src.stopped());

  // Nothing new: a stopping daemon ends the 15 s wait within a slice.
  std::thread stop([&] { stopping.set(); });
  auto began = std::chrono::steady_clock::now();
  auto idle = src.wait_events(3, 200, std::chrono::seconds(15));
  stop.join();
  EXPECT_TRUE(idle.second.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(src.stopped());
  controller->shutdown();
}

TEST(SessionCookie, OnlyTheExactNameCounts) {
  struct Case {
    const char* cookie;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"kyv_session=abc", "abc"},         {"a=1; kyv_session=abc; b=2", "abc"}, {"my_kyv_session=abc", std::nullopt},
      {"kyv_session_x=abc", std::nullopt}, {" kyv_session = abc ", "abc"},      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.headers = {{"Cookie", c.cookie}};
    EXPECT_EQ(kyv_server::auth::http::cookie(r, "kyv_session"), c.value) << c.cookie;
  }
}

}  // namespace
