// The audit and history streams over a real audit log and accounts store:
// the refusals, the start points, the batches, and a stream cut off or
// narrowed when its caller's rights change while it runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "kyv_daemon/audit_stream.h"
#include "kyv_server/auth/store.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

namespace http = kyv_server::server::http;
namespace ka = kyv_server::audit;
using kyv_core::org::OrgId;
using kyv_server::auth::AuthStore;
using kyv_server::auth::Role;
using nlohmann::json;
using namespace std::chrono_literals;

struct Frame {
  std::string id;
  std::string event;
  json data;
};

// The connection's writer as a stream sees it: what arrived, in which
// flushes, and a switch that makes the next write fail (the client gone).
class Recorder : public http::Sink {
 public:
  std::size_t write(const char* data, std::size_t n, std::error_code& ec) override {
    std::lock_guard lock(mu_);
    if (gone_) {
      ec = std::make_error_code(std::errc::broken_pipe);
      return 0;
    }
    pending_.append(data, n);
    return n;
  }
  std::error_code flush() override {
    std::lock_guard lock(mu_);
    flushes_.push_back(std::move(pending_));
    pending_.clear();
    cv_.notify_all();
    return {};
  }
  void leave() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  std::vector<std::string> flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }
  std::string text() const {
    std::string all;
    for (const auto& f : flushes()) all += f;
    return all;
  }
  std::vector<Frame> frames() const {
    std::vector<Frame> out;
    const std::string t = text();
    static const std::regex frame("id: ([0-9.]+)\nevent: ([a-z]+)\ndata: ([^\n]*)\n\n");
    for (std::sregex_iterator it(t.begin(), t.end(), frame), end; it != end; ++it)
      out.push_back({(*it)[1], (*it)[2], json::parse((*it)[3].str())});
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::vector<std::string> flushes_;
  bool gone_ = false;
};

// A stream's writer run on a thread of its own, as the connection would.
class Running {
 public:
  explicit Running(http::Response r) : response(std::move(r)) {
    auto fn = response.stream ? response.stream->take() : std::nullopt;
    if (!fn) return;
    thread_ = std::thread([this, fn = std::move(*fn)]() mutable {
      {
        auto writer = std::move(fn);  // gone (with its stream ticket) before `done`
        result = writer(sink);
      }
      done = true;
    });
  }
  ~Running() {
    sink.leave();
    if (thread_.joinable()) thread_.join();
  }
  bool frames_at_least(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return kyv_test::eventually([&] { return sink.frames().size() >= n; }, limit);
  }

  http::Response response;
  Recorder sink;
  std::atomic<bool> done = false;
  std::error_code result;

 private:
  std::thread thread_;
};

class AuditStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = AuthStore::open_with(dir_.path() / "kyv.db", {});
    store_ = std::shared_ptr<AuthStore>(std::move(s));
    for (const char* o : {"acme", "beta"}) store_->ensure_org(OrgId::parse(o));
    admin_ = user("admin@example.com", {{"acme", Role::Admin}, {"beta", Role::Admin}});
    member_ = user("member@example.com", {{"acme", Role::Member}});
    viewer_ = user("viewer@example.com", {{"acme", Role::Viewer}});
    route_ = kyv_daemon::daemon::audit::stream_route(log_, store_, {50ms, 4, 64, {}});
  }

  using Credential = std::optional<std::pair<std::string, std::string>>;
  struct Account {
    std::int64_t id = 0;
    std::int64_t token_id = 0;
    Credential session;  // a signed-in browser's cookie
    Credential token;    // a bearer token pinned to its first org
  };
  Account user(const std::string& email, const std::vector<std::pair<std::string, Role>>& roles) {
    auto u = store_->create_user(email, email, std::nullopt, false);
    for (const auto& [o, r] : roles) store_->set_member(OrgId::parse(o), u.id, r);
    auto t = store_->create_api_token_scoped(u.id, OrgId::parse(roles.front().first), "t", std::nullopt, {});
    auto sess = store_->start_session(u.id, {});
    return {u.id, t.token.id, std::pair<std::string, std::string>{"Cookie", "kyv_session=" + sess.secret},
            std::pair<std::string, std::string>{"Authorization", "Bearer " + t.secret}};
  }
  http::Request get(const std::string& path, const Credential& cred, std::optional<std::string> query = std::nullopt,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.query = std::move(query);
    if (cred) r.headers.push_back(*cred);
    for (auto& h : headers) r.headers.push_back(std::move(h));
    return r;
  }
  http::Response answer(const http::Request& r) {
    auto a = (*route_)(r);
    EXPECT_TRUE(a.has_value()) << r.path;
    return a ? std::move(*a) : http::Response::text(599, "none");
  }
  void append(std::optional<std::string> org, const std::string& action) {
    ka::NewEntry e;
    e.actor = ka::Actor::anonymous("test");
    e.origin.surface = "mcp";
    e.org = std::move(org);
    e.action = action;
    log_->append(e);
  }
  void record(std::optional<std::string> org, const std::string& kind) {
    kyv_server::history::NewRecord r;
    r.source = "controller";
    r.kind = kind;
    r.org = std::move(org);
    log_->history_append(r);
  }

  kyv_test::TempDir dir_;
  std::shared_ptr<ka::AuditLog> log_ = ka::AuditLog::open(dir_.path() / "audit.db", {});
  std::shared_ptr<AuthStore> store_;
  kyv_server::server::Route route_;
  Account admin_, member_, viewer_;
};

TEST_F(AuditStream, RefusalsBeforeAnythingIsStreamed) {
  EXPECT_FALSE((*route_)(get("/api/v1/audit/streams", admin_.session)).has_value());
  EXPECT_FALSE((*route_)(get("/api/v1/audit", admin_.session)).has_value());

  auto post = get("/api/v1/history/stream", admin_.session);
  post.method = "POST";
  auto a = answer(post);
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "method not allowed\n");
  EXPECT_EQ(a.get_header("Allow").value_or(""), "GET");

  struct Case {
    const char* name;
    std::string path;
    Credential token;
    std::optional<std::string> query;
    int status;
    json body;
  };
  const std::vector<Case> cases = {
      {"no credentials", "/api/v1/audit/stream", std::nullopt, std::nullopt, 401,
       {{"error", "unauthenticated"}, {"message", "sign in first"}}},
      {"a token nobody issued", "/api/v1/history/stream", std::pair<std::string, std::string>{"Authorization", "Bearer kyv_nope"}, std::nullopt, 401,
       {{"error", "unauthenticated"}, {"message", "sign in first"}}},
      {"a member on the audit log", "/api/v1/audit/stream", member_.session, std::nullopt, 403,
       {{"error", "forbidden"}, {"message", "forbidden: the audit log is for org owners and admins"}}},
      {"a member on another org's history", "/api/v1/history/stream", member_.session, "org=beta", 403,
       {{"error", "forbidden"}, {"message", "forbidden: no access to org beta"}}},
      {"a viewer on its org's audit log", "/api/v1/audit/stream", viewer_.session, "org=acme", 403,
       {{"error", "forbidden"}, {"message", "forbidden: org acme's audit log is for its owners and admins"}}},
  };
  for (const auto& c : cases) {
    auto r = answer(get(c.path, c.token, c.query));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.body) << c.name;
    EXPECT_FALSE(r.stream) << c.name;
  }
  auto bad = answer(get("/api/v1/audit/stream", admin_.session, "org=Bad%20Org"));
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(json::parse(bad.body)["error"], "forbidden");
}

TEST_F(AuditStream, StartPoints) {
  for (int i = 0; i < 45; ++i) append("acme", fmt::format("a.{}", i));
  struct Case {
    const char* name;
    std::optional<std::string> query;
    std::optional<std::string> last_event_id;
    std::string first_id;  // "" when only rows appended later arrive
  };
  const std::vector<Case> cases = {
      {"from now", std::nullopt, std::nullopt, ""},
      {"Last-Event-ID 41", std::nullopt, "41", "42"},
      {"after 40", "after=40", std::nullopt, "41"},
      {"the header before the parameter", "after=10", "43", "44"},
      {"a signed number", std::nullopt, "+44", "45"},
      {"not a number", std::nullopt, "abc", ""},
      {"an empty org is no org", "org=&after=44", std::nullopt, "45"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.last_event_id) h.emplace_back("Last-Event-ID", *c.last_event_id);
    Running s(answer(get("/api/v1/audit/stream", admin_.session, c.query, h)));
    ASSERT_EQ(s.response.status, 200) << c.name;
    EXPECT_EQ(s.response.get_header("Content-Type").value_or(""), "text/event-stream") << c.name;
    if (!c.first_id.empty()) {
      ASSERT_TRUE(s.frames_at_least(1)) << c.name;
      EXPECT_EQ(s.sink.frames().front().id, c.first_id) << c.name;
    }
    // A keep-alive first, so the append below comes after the stream began.
    ASSERT_TRUE(kyv_test::eventually([&] { return s.sink.text().find(": keepalive\n\n") != std::string::npos; }))
        << c.name;
    const auto before = s.sink.frames().size();
    append("acme", "late");
    ASSERT_TRUE(s.frames_at_least(before + 1)) << c.name;
    EXPECT_EQ(s.sink.frames().back().data["action"], "late") << c.name;
    if (c.first_id.empty()) {
      EXPECT_EQ(s.sink.frames().size(), 1u) << c.name;
    }
  }
}

TEST_F(AuditStream, ABacklogDrainsInFullBatchesThenKeepsAlive) {
  for (int i = 0; i < 450; ++i) append(i % 2 ? "acme" : "beta", "bulk");
  append("gamma", "not an admin's");
  Running s(answer(get("/api/v1/audit/stream", admin_.session, "after=0")));
  ASSERT_TRUE(s.frames_at_least(450));
  const auto flushes = s.sink.flushes();
  ASSERT_GE(flushes.size(), 3u);
  auto count = [](const std::string& t) {
    std::size_t n = 0;
    for (std::size_t at = t.find("event: audit"); at != std::string::npos; at = t.find("event: audit", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(flushes[0]), 200u);
  EXPECT_EQ(count(flushes[1]), 200u);
  EXPECT_EQ(count(flushes[2]), 50u);
  for (const auto& f : s.sink.frames()) EXPECT_NE(f.data["org"], "gamma");
  // Nothing new: a keep-alive comment after the (shortened) period.
  ASSERT_TRUE(kyv_test::eventually([&] { return s.sink.flushes().size() >= 4; }));
  EXPECT_EQ(s.sink.flushes()[3], ": keepalive\n\n");

  // One org asked for: only its rows.
  Running one(answer(get("/api/v1/audit/stream", admin_.session, "org=beta&after=440")));
  ASSERT_TRUE(one.frames_at_least(5));
  for (const auto& f : one.sink.frames()) EXPECT_EQ(f.data["org"], "beta");
}

TEST_F(AuditStream, HistoryIdsCarryTheBatchCursorsAndViewersSeeNoAuditRows) {
  append("acme", "before");
  record("acme", "before");
  Running admin(answer(get("/api/v1/history/stream", admin_.session)));
  Running viewer(answer(get("/api/v1/history/stream", viewer_.session, "org=acme")));
  ASSERT_EQ(admin.response.status, 200);
  ASSERT_EQ(viewer.response.status, 200);
  ASSERT_TRUE(kyv_test::eventually([&] {
    return admin.sink.text().find(": keepalive") != std::string::npos &&
           viewer.sink.text().find(": keepalive") != std::string::npos;
  }));
  record("acme", "deploy.started");
  append("acme", "stack_deploy");
  record("beta", "other org");
  ASSERT_TRUE(admin.frames_at_least(3));
  ASSERT_TRUE(viewer.frames_at_least(1));
  const auto head_audit = log_->head();
  const auto head_history = log_->history_head();
  std::set<std::string> kinds;
  for (const auto& f : admin.sink.frames()) {
    EXPECT_EQ(f.event, "history");
    EXPECT_TRUE(std::regex_match(f.id, std::regex("[0-9]+\\.[0-9]+"))) << f.id;
    kinds.insert(f.data["kind"].get<std::string>());
  }
  EXPECT_EQ(admin.sink.frames().back().id, fmt::format("{}.{}", head_audit, head_history));
  EXPECT_TRUE(kinds.count("stack_deploy")) << admin.sink.text();
  EXPECT_FALSE(kinds.count("before"));
  for (const auto& f : viewer.sink.frames()) {
    EXPECT_NE(f.data["source"], "audit") << f.data.dump();
    EXPECT_EQ(f.data["org"], "acme");
  }

  // Resuming with an id skips the whole batch it belonged to.
  Running resumed(answer(get("/api/v1/history/stream", admin_.session, std::nullopt,
                             {{"Last-Event-ID", admin.sink.frames().back().id}})));
  ASSERT_TRUE(kyv_test::eventually([&] { return resumed.sink.text().find(": keepalive") != std::string::npos; }));
  EXPECT_TRUE(resumed.sink.frames().empty()) << resumed.sink.text();
  Running replay(answer(get("/api/v1/history/stream", admin_.session, "after=0.0")));
  ASSERT_TRUE(replay.frames_at_least(5));
}

TEST_F(AuditStream, RightsAreReadAgainAtEveryWake) {
  // A revoked token ends its stream within one period.
  Running revoked(answer(get("/api/v1/audit/stream", admin_.token)));
  ASSERT_EQ(revoked.response.status, 200);
  ASSERT_TRUE(store_->revoke_api_token(admin_.token_id));
  ASSERT_TRUE(kyv_test::eventually([&] { return revoked.done.load(); }, 5s));

  // An admin lowered to viewer in one of two orgs keeps the other; lowered
  // in both, the stream ends.
  auto two = user("two@example.com", {{"acme", Role::Admin}, {"beta", Role::Admin}});
  Running narrowed(answer(get("/api/v1/audit/stream", two.session)));
  ASSERT_TRUE(kyv_test::eventually([&] { return narrowed.sink.text().find(": keepalive") != std::string::npos; }));
  const auto seen = narrowed.sink.flushes().size();
  store_->set_member(OrgId::parse("acme"), two.id, Role::Viewer);
  ASSERT_TRUE(kyv_test::eventually([&] { return narrowed.sink.flushes().size() >= seen + 2; }));
  append("acme", "hidden now");
  append("beta", "still seen");
  ASSERT_TRUE(narrowed.frames_at_least(1));
  EXPECT_EQ(narrowed.sink.frames().front().data["action"], "still seen");
  store_->set_member(OrgId::parse("beta"), two.id, Role::Member);
  ASSERT_TRUE(kyv_test::eventually([&] { return narrowed.done.load(); }, 5s));

  // Promoting a member mid-stream never widens what it reads.
  auto growing = user("grow@example.com", {{"acme", Role::Viewer}});
  Running history(answer(get("/api/v1/history/stream", growing.session)));
  ASSERT_TRUE(kyv_test::eventually([&] { return history.sink.text().find(": keepalive") != std::string::npos; }));
  store_->set_member(OrgId::parse("acme"), growing.id, Role::Admin);
  append("acme", "audit row");
  record("acme", "controller row");
  ASSERT_TRUE(history.frames_at_least(1));
  for (const auto& f : history.sink.frames()) EXPECT_NE(f.data["source"], "audit");
  // Removed from the org, the history stream ends.
  store_->remove_member(OrgId::parse("acme"), growing.id);
  ASSERT_TRUE(kyv_test::eventually([&] { return history.done.load(); }, 5s));
}

TEST_F(AuditStream, OpenStreamsAreBoundedPerAccountAndInAll) {
  auto route = kyv_daemon::daemon::audit::stream_route(log_, store_, {50ms, 4, 6, {}});
  auto open = [&](const Credential& token, const char* path = "/api/v1/audit/stream") {
    auto a = (*route)(get(path, token));
    return std::make_unique<Running>(std::move(*a));
  };
  std::vector<std::unique_ptr<Running>> streams;
  for (int i = 0; i < 2; ++i) streams.push_back(open(admin_.token));
  for (int i = 0; i < 2; ++i) streams.push_back(open(admin_.token, "/api/v1/history/stream"));
  auto fifth = open(admin_.token);
  EXPECT_EQ(fifth->response.status, 429);
  EXPECT_EQ(json::parse(fifth->response.body),
            (json{{"error", "busy"}, {"message", "too many open event streams; close one"}}));
  for (const auto& s : streams) EXPECT_EQ(s->response.status, 200);

  // Another token of the same person is another account.
  auto minted = store_->create_api_token_scoped(admin_.id, OrgId::parse("acme"), "t2", std::nullopt, {});
  const Credential second = std::pair<std::string, std::string>{"Authorization", "Bearer " + minted.secret};
  streams.push_back(open(second));
  streams.push_back(open(second));
  EXPECT_EQ(streams.back()->response.status, 200);
  EXPECT_EQ(open(member_.session, "/api/v1/history/stream")->response.status, 429);  // the seventh in all

  // A closed stream gives its place back once its writer returns.
  streams.front()->sink.leave();
  ASSERT_TRUE(kyv_test::eventually([&] { return streams.front()->done.load(); }));
  streams.erase(streams.begin());
  auto again = open(member_.session, "/api/v1/history/stream");
  EXPECT_EQ(again->response.status, 200);
  append("acme", "still flowing");
  record("acme", "still flowing");
  for (const auto& s : streams) EXPECT_TRUE(s->frames_at_least(1)) << s->sink.text();
}

}  // namespace

namespace {

TEST_F(AuditStream, StreamsEndWhenTheDaemonStops) {
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto route = kyv_daemon::daemon::audit::stream_route(log_, store_, {15s, 4, 64, [stopped] { return stopped->load(); }});
  Running audit(std::move(*(*route)(get("/api/v1/audit/stream", admin_.session))));
  Running history(std::move(*(*route)(get("/api/v1/history/stream", admin_.session))));
  ASSERT_TRUE(kyv_test::eventually([&] {
    return audit.sink.text().find(": keepalive") != std::string::npos &&
           history.sink.text().find(": keepalive") != std::string::npos;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  stopped->store(true);
  ASSERT_TRUE(kyv_test::eventually([&] { return audit.done.load() && history.done.load(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(audit.result);
}

}  // namespace
