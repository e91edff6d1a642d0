// The audit and history streams through kyv serve on the simulator, read
// by curl and a standard-library SSE client: the refusals on the wire, a
// tool call arriving live, a revoked token cut off, the per-token bound.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"

namespace {

using daemon_test::Serve;
using nlohmann::json;
namespace fs = std::filesystem;

// tests/kyv_daemon/sse_reader.py on one stream; each line it prints read
// as it comes.
class Reader {
 public:
  Reader(int port, const std::string& path, const std::vector<std::string>& headers) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {kyv_test::python().string(),
                                     (kyv_test::source_dir() / "tests/kyv_daemon/sse_reader.py").string(),
                                     fmt::format("http://127.0.0.1:{}{}", port, path)};
    for (const auto& h : headers) args.push_back(h);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Reader() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  // The next line; null once the reader has exited.
  json next() {
    char buf[65536];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return nullptr;
    return json::parse(buf, nullptr, false);
  }
  // Lines until one matches; null when the reader ended first.
  json until(const std::function<bool(const json&)>& ok) {
    for (json j = next(); !j.is_null(); j = next())
      if (ok(j)) return j;
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

class AuditStreamServe : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      auto admin = store->create_user("admin@example.com", "admin", std::nullopt, false);
      store->set_member(acme, admin.id, kyv_server::auth::Role::Admin);
      auto a = store->create_api_token_scoped(admin.id, acme, "streams", std::nullopt, {});
      streaming_ = a.secret;
      streaming_id_ = a.token.id;
      other_ = store->create_api_token_scoped(admin.id, acme, "other", std::nullopt, {}).secret;
      auto member = store->create_user("member@example.com", "member", std::nullopt, false);
      store->set_member(acme, member.id, kyv_server::auth::Role::Member);
      member_ = store->create_api_token_scoped(member.id, acme, "t", std::nullopt, {}).secret;
    }
    ASSERT_TRUE(serve_.start({}, true, {"KYV_STREAM_KEEPALIVE_MS=300", "KYV_AUDIT_ALL=true"})) << serve_.err();
  }
  std::string bearer(const std::string& t) const { return "Authorization: Bearer " + t; }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string streaming_, other_, member_;
  std::int64_t streaming_id_ = 0;
};

TEST_F(AuditStreamServe, RefusalsOnTheWire) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no credentials", "GET", "/api/v1/audit/stream", {}, 401,
       R"({"error":"unauthenticated","message":"sign in first"})"},
      {"a POST", "POST", "/api/v1/history/stream", {bearer(member_)}, 405, "method not allowed"},
      {"a member on the audit log", "GET", "/api/v1/audit/stream", {bearer(member_)}, 403,
       R"({"error":"forbidden","message":"forbidden: the audit log is for org owners and admins"})"},
  };
  for (const auto& c : cases) {
    auto r = serve_.curl_tcp(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body + "\n") << c.name;
  }
  auto head = kyv_test::run_command(
      fmt::format("curl -s -D - -o /dev/null -X POST http://127.0.0.1:{}/api/v1/audit/stream", serve_.port()));
  EXPECT_NE(head.out.find("Allow: GET"), std::string::npos) << head.out;
  // The unix socket carries no principal.
  EXPECT_EQ(serve_.curl_unix("GET", "/api/v1/audit/stream").status, 401);
}

TEST_F(AuditStreamServe, ACallArrivesLiveAndARevokedTokenIsCutOff) {
  Reader audit(serve_.port(), "/api/v1/audit/stream?org=acme", {bearer(streaming_)});
  Reader history(serve_.port(), "/api/v1/history/stream", {bearer(member_)});
  ASSERT_EQ(audit.next()["status"], 200);
  ASSERT_EQ(history.next()["status"], 200);
  // A keep-alive comes within the shortened period.
  ASSERT_FALSE(audit.until([](const json& j) { return j.contains("comment") || j.contains("end"); }).contains("end"));

  auto call = serve_.curl_tcp("POST", "/orgs/acme/api/v1/tools/whoami", {bearer(other_)}, "{}");
  ASSERT_EQ(call.status, 200) << call.body;
  json ev = audit.until([](const json& j) { return j.contains("event") || j.contains("end"); });
  ASSERT_EQ(ev.value("event", ""), "audit") << ev.dump();
  const json row = json::parse(ev["data"].get<std::string>());
  EXPECT_EQ(row["action"], "whoami");
  EXPECT_EQ(row["org"], "acme");
  EXPECT_EQ(ev["id"], std::to_string(row["id"].get<long>()));
  EXPECT_EQ(serve_.sql(fmt::format("SELECT action FROM audit WHERE id = {}", row["id"].get<long>())), "whoami\n");

  // Four streams of one token; the fifth is refused while they go on.
  std::vector<std::unique_ptr<Reader>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<Reader>(serve_.port(), "/api/v1/history/stream", std::vector{bearer(streaming_)}));
    ASSERT_EQ(more.back()->next()["status"], 200);
  }
  auto fifth = serve_.curl_tcp("GET", "/api/v1/history/stream", {bearer(streaming_)});
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, R"({"error":"busy","message":"too many open event streams; close one"})" "\n");

  // The member's history has no audit rows; revoking the streaming token
  // ends all four of its streams within about one period.
  auto revoke = serve_.curl_tcp("POST", "/orgs/acme/api/v1/tools/token_revoke", {bearer(other_)},
                                json{{"id", streaming_id_}}.dump());
  ASSERT_EQ(revoke.status, 200) << revoke.body;
  const auto t0 = std::chrono::steady_clock::now();
  json end = audit.until([](const json& j) { return j.contains("end"); });
  EXPECT_EQ(end.value("end", ""), "closed");
  for (auto& r : more) {
    EXPECT_EQ(r->until([](const json& j) { return j.contains("end"); }).value("end", ""), "closed");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_NE(serve_.err().find("closed an audit stream"), std::string::npos);

  // Three keep-alives on the member's history stream and not one of the
  // audit rows the calls above left.
  int comments = 0;
  for (json j = history.next(); comments < 3; j = history.next()) {
    ASSERT_FALSE(j.is_null() || j.contains("end"));
    if (j.contains("comment")) ++comments;
    if (j.contains("data")) {
      EXPECT_NE(json::parse(j["data"].get<std::string>())["source"], "audit") << j.dump();
    }
  }

  // A stream still open does not hold the daemon's shutdown (the server
  // would name it as a request still running after its drain).
  EXPECT_EQ(serve_.stop(), 0) << serve_.err();
  EXPECT_EQ(history.until([](const json& j) { return j.contains("end"); }).value("end", ""), "closed");
  EXPECT_EQ(serve_.err().find("still running"), std::string::npos) << serve_.err();
}

}  // namespace
