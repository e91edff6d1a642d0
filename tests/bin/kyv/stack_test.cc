// The pieces of `kyv stack` and the remote-exec client in process: the
// deploy argument objects of both forms, the status display, the reused
// secret warnings, scale items, relaying an exec answer, and the grammar.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv/cli.h"
#include "kyv/kube.h"
#include "kyv/output.h"
#include "kyv/stack.h"
#include "kyv/stack_follow.h"
#include "kyv_core/clock.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kFffd = "\xEF\xBF\xBD";

// A project directory with a compose file, its .env and secret files.
class DeployArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("KYV_TEST_PORT").unset("DB_PASSWORD").unset("LOCAL_ONLY").unset("DOMAIN");
  }
  fs::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Ctx ctx(std::vector<fs::path> files) const {
    Ctx c;
    for (const auto& f : files) c.files.push_back(f.string());
    return c;
  }
  json args(const Ctx& c, std::optional<std::string> env_text, bool local = true) {
    stack::DeployOptions o;
    o.name = "shop";
    o.env_text = std::move(env_text);
    o.local = local;
    return stack::deploy_args(c, o);
  }

  kyv_test::TempDir dir_;
  kyv_test::ScopedEnv env_;
};

const char* const kCompose =
    "# the shop\n"
    "services:\n"
    "  web:\n"
    "    image: base\n"
    "    command: [\"sh\", \"-c\", \"echo $$HOME\"]\n"
    "    environment:\n"
    "      PORT: ${KYV_TEST_PORT}\n"
    "      DOMAIN: ${DOMAIN}\n"
    "      EXTRA: ${LOCAL_ONLY:-x}\n"
    "    secrets: [db, cert]\n"
    "secrets:\n"
    "  db:\n"
    "    environment: DB_PASSWORD\n"
    "  cert:\n"
    "    file: ./cert.pem\n";

TEST_F(DeployArgs, TheStoredEnvironmentChoosesTheForm) {
  auto file = write("kyv.yaml", kCompose);
  write("cert.pem", "CERT");
  env_.set("DB_PASSWORD", "from-shell").set("KYV_TEST_PORT", "8080").set("DOMAIN", "shell.example");
  auto c = ctx({file});

  // Missing or blank: resolved here, every secret read locally.
  for (const std::optional<std::string>& env : {std::optional<std::string>(), std::optional<std::string>(" \n\t\n")}) {
    json a = args(c, env);
    EXPECT_FALSE(a.contains("compose")) << a.dump();
    EXPECT_FALSE(a.contains("vars"));
    EXPECT_EQ(a["file"]["services"]["web"]["environment"]["PORT"], "8080") << a.dump();
    EXPECT_EQ(a["secrets"], json({{"cert", "CERT"}, {"db", "from-shell"}}));
    EXPECT_EQ(a["base_dir"], dir_.path().string());
    EXPECT_EQ(a["wait"], true);
    EXPECT_EQ(a["timeout"], "10m");
    EXPECT_FALSE(a.contains("reuse_secrets"));
  }

  // One character that is not blank: the file as it is, for the daemon.
  json a = args(c, "DOMAIN=shop.example\nDB_PASSWORD=${{secret.pw}}\n");
  EXPECT_FALSE(a.contains("file"));
  EXPECT_EQ(a["compose"], kCompose) << "comments, ${VAR} and $$ travel untouched";
  // The daemon's DOMAIN is not sent; the shell's port is; a variable found
  // nowhere (LOCAL_ONLY) is left out.
  EXPECT_EQ(a["vars"], json({{"KYV_TEST_PORT", "8080"}}));
  // The daemon defines DB_PASSWORD: that secret is neither read nor sent.
  EXPECT_EQ(a["secrets"], json({{"cert", "CERT"}}));
  EXPECT_EQ(a["base_dir"], dir_.path().string());

  json any = args(c, "# only a comment\n");
  EXPECT_TRUE(any.contains("compose"));
  EXPECT_EQ(any["secrets"], json({{"cert", "CERT"}, {"db", "from-shell"}}));
}

TEST_F(DeployArgs, RefusalsComeBeforeAnythingIsSent) {
  auto file = write("kyv.yaml", kCompose);
  auto other = write("extra.yaml", "services:\n  web:\n    image: base\n");
  write("cert.pem", "CERT");
  env_.set("DB_PASSWORD", "pw").set("KYV_TEST_PORT", "1").set("DOMAIN", "d");
  EXPECT_EQ(kyv_test::message_of([&] { args(ctx({file, other}), "A=1\n"); }),
            fmt::format("stack shop has an environment on the daemon, which resolves its ${{VAR}}: deploy it from "
                        "one compose file (not {}, {})",
                        file.string(), other.string()));

  EXPECT_NE(kyv_test::message_of([&] { args(ctx({file, other}), std::nullopt, false); })
                .find("through KYV_URL takes a stack as one compose file's text"),
            std::string::npos);

  write("cert.pem", std::string("\xff\xfe", 2));
  for (const std::optional<std::string>& env : {std::optional<std::string>(), std::optional<std::string>("A=1\n")}) {
    EXPECT_EQ(kyv_test::message_of([&] { args(ctx({file}), env); }), "secret \"cert\" is not UTF-8 text");
  }

  // A secret whose variable neither side defines.
  write("cert.pem", "CERT");
  env_.unset("DB_PASSWORD");
  EXPECT_NE(kyv_test::message_of([&] { args(ctx({file}), "A=1\n"); }).find("DB_PASSWORD"), std::string::npos);
  EXPECT_EQ(args(ctx({file}), "DB_PASSWORD=x\n")["secrets"], json({{"cert", "CERT"}}));
}

TEST_F(DeployArgs, OptionsAndTheRoad) {
  auto file = write("kyv.yaml", "services:\n  web:\n    image: base\n");
  auto c = ctx({file});
  for (const std::optional<std::string>& env : {std::optional<std::string>(), std::optional<std::string>("A=1\n")}) {
    // Over a URL the daemon is another machine: no directory of this one,
    // and the file's text (which is all it takes).
    json remote = args(c, env, false);
    EXPECT_FALSE(remote.contains("base_dir"));
    EXPECT_EQ(remote["compose"], "services:\n  web:\n    image: base\n");
    stack::DeployOptions o;
    o.name = "shop";
    o.env_text = env;
    o.wait = false;
    o.timeout = "90s";
    o.project = "p";
    o.environment = "staging";
    o.no_reuse_secrets = true;
    json a = stack::deploy_args(c, o);
    EXPECT_EQ(a["wait"], false);
    EXPECT_EQ(a["timeout"], "90s");
    EXPECT_EQ(a["project"], "p");
    EXPECT_EQ(a["environment"], "staging");
    EXPECT_EQ(a["reuse_secrets"], false);
  }
}

TEST(StackWarnings, ReusedSecretsNameTheirDate) {
  std::vector<std::string> asked;
  auto inspect = [&](const std::string& secret) -> std::optional<json> {
    asked.push_back(secret);
    if (secret == "shop_db") return json{{"updated_at", 0}};
    if (secret == "shop_late") return json{{"updated_at", 1769850300}};
    if (secret == "shop_odd") return json{{"updated_at", -5}};
    return std::nullopt;
  };
  json answer = {{"reused_secrets", {"db", 7, "late", "odd", "gone"}}};
  EXPECT_EQ(stack::reused_text("shop", answer, inspect),
            "warning: secret db: no value given; reusing the value stored on 1970-01-01 00:00:00Z\n"
            "warning: secret late: no value given; reusing the value stored on 2026-01-31 09:05:00Z\n"
            "warning: secret odd: no value given; reusing the value stored on an earlier deploy\n"
            "warning: secret gone: no value given; reusing the value stored on an earlier deploy\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"shop_db", "shop_late", "shop_odd", "shop_gone"}));
  EXPECT_EQ(stack::reused_text("shop", json::array(), inspect), "");
  EXPECT_EQ(stack::reused_text("shop", {{"reused_secrets", "db"}}, inspect), "");
}

TEST(StackDisplay, ReadsTheStatusRecordLeniently) {
  const std::string header = "SERVICE  STATE  REPLICAS  INSTANCE  STATUS  HEALTH  IP\n";
  EXPECT_EQ(stack::stack_text("not an object").table, header);
  EXPECT_EQ(stack::stack_text(json::object()).notes, "");
  // A service that is no object still has its row, and no notes.
  auto junk = stack::stack_text({{"services", {"junk"}}});
  EXPECT_EQ(junk.table,
            "SERVICE  STATE  REPLICAS   INSTANCE  STATUS  HEALTH  IP\n"
            "                null/null  -         -       -       -\n");
  EXPECT_EQ(junk.notes, "");

  json status = {
      {"name", "shop"},
      {"services",
       {{{"service", "web"},
         {"state", "converged"},
         {"healthy", 2},
         {"replicas", 2},
         {"instances",
          {{{"name", "shop-web-1"}, {"status", "running"}, {"health", "healthy"}, {"ip", "10.0.0.5"}},
           {{"name", "shop-web-2"}, {"status", "starting"}}}},
         {"ports", {{{"listen", "0.0.0.0:8080"}, {"target", 80}, {"backends", {"a", "b"}}}, {{"listen", "x"}, {"error", "busy"}}}},
         {"domains",
          {{{"url", "https://shop.example/"}, {"state", "routed"}, {"cert", "valid"}, {"upstreams", {"u"}}},
           {{"host", "a.example"}, {"path", "/"}, {"state", "pending"}, {"cert", "none"}, {"message", "waiting"}},
           {{"host", "b.example"}, {"path", "/api"}, {"state", "s"}, {"cert", "c"}}}}},
        {{"service", "db"},
         {"state", "failing"},
         {"replicas", 3},
         {"instances", json::array()},
         {"message", "no healthy replica"},
         {"last_failed_attempt", {{"instance", "shop-db-4"}, {"output_lines", 12}}}},
       }}};
  auto t = stack::stack_text(status);
  EXPECT_EQ(t.table,
            "SERVICE  STATE      REPLICAS  INSTANCE    STATUS    HEALTH   IP\n"
            "web      converged  2/2       shop-web-1  RUNNING   healthy  10.0.0.5\n"
            "                              shop-web-2  STARTING           -\n"
            "db       failing    null/3    -           -         -        -\n")
      << t.table;
  EXPECT_EQ(t.notes,
            "web: 0.0.0.0:8080 -> :80 (2 backends)\n"
            "web: x -> :null (0 backends): busy\n"
            "web: https://shop.example/ (routed, cert valid, 1 upstreams)\n"
            "web: a.example (pending, cert none, 0 upstreams): waiting\n"
            "web: b.example/api (s, cert c, 0 upstreams)\n"
            "db: no healthy replica\n"
            "db: the last replica that failed to come up, shop-db-4, left 12 line(s) of output: kyv stack logs shop "
            "db --failed\n");

  // Without a name the hint is a command to complete; an instance that is
  // not a text gives no hint.
  json nameless = {{"services",
                    {{{"service", "web"}, {"last_failed_attempt", {{"instance", "w-1"}}}},
                     {{"service", "api"}, {"last_failed_attempt", {{"instance", 3}}}}}}};
  EXPECT_EQ(stack::stack_text(nameless).notes,
            "web: the last replica that failed to come up, w-1, left null line(s) of output: kyv stack logs STACK web "
            "--failed\n");
}

TEST(StackDisplay, AnswersCannotWriteToTheTerminal) {
  json status = {{"services",
                  {{{"service", "w\x1b[2Jeb"},
                    {"message", "line\nkyv: forged\r\x7f"},
                    {"instances", {{{"name", "a\xc2\x9b" "31m"}, {"status", "ok"}}}}}}}};
  auto t = stack::stack_text(status);
  EXPECT_EQ(t.notes, "w" + kFffd + "[2Jeb: line" + kFffd + "kyv: forged" + kFffd + kFffd + "\n");
  EXPECT_NE(t.table.find("a" + kFffd + "31m"), std::string::npos) << t.table;
  EXPECT_EQ(t.table.find('\x1b'), std::string::npos);
  // Non-controls stay, tabs do not.
  EXPECT_EQ(clean("caf\xc3\xa9 \xe2\x9c\x93\t"), "caf\xc3\xa9 \xe2\x9c\x93" + kFffd);
  EXPECT_EQ(table_text({{"\x1b]0;x\x07", "b"}}), kFffd + "]0;x" + kFffd + "  b\n");
}

TEST(StackScale, EveryItemIsCheckedFirst) {
  auto items = stack::scale_items({"web=3", "worker=+2", "=2", "db=0", "x=4294967295"});
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].service, "web");
  EXPECT_EQ(items[0].replicas, 3u);
  EXPECT_EQ(items[1].replicas, 2u);
  EXPECT_EQ(items[2].service, "");
  EXPECT_EQ(items[4].replicas, 4294967295u);
  struct Bad {
    std::vector<std::string> items;
    std::string message;
  } bad[] = {
      {{"web=2", "db"}, "\"db\": expected SERVICE=REPLICAS"},
      {{"web=2", "db=x"}, "\"db=x\": replicas must be a number"},
      {{"web=-1"}, "\"web=-1\": replicas must be a number"},
      {{"web="}, "\"web=\": replicas must be a number"},
      {{"web=+"}, "\"web=+\": replicas must be a number"},
      {{"web=4294967296"}, "\"web=4294967296\": replicas must be a number"},
      {{"a\"b"}, "\"a\\\"b\": expected SERVICE=REPLICAS"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(kyv_test::message_of([&] { stack::scale_items(b.items); }), b.message);
  }
}

// A scripted daemon for the change followers: each tool's answers in turn
// (the last one repeats), and every call made.
struct Daemon {
  std::map<std::string, std::vector<json>> answers;
  std::vector<std::pair<std::string, json>> calls;
  std::map<std::string, std::size_t> next;
  stack::Call call() {
    return [this](const std::string& tool, const json& args, Duration) -> json {
      calls.emplace_back(tool, args);
      auto& list = answers.at(tool);
      std::size_t& i = next[tool];
      return list[std::min(i++, list.size() - 1)];
    };
  }
  std::size_t count(const std::string& tool) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == tool; }));
  }
};

json service(const std::string& state, std::uint32_t replicas, const std::string& rev, bool rolling = false) {
  json s = {{"service", "web"}, {"state", state}, {"replicas", replicas}, {"healthy", replicas}, {"rev", rev}};
  if (rolling) s["rollout"] = {{"done", 0}, {"total", 1}};
  return s;
}
json status_of(json s) { return {{"name", "shop"}, {"services", json::array({std::move(s)})}}; }

// The wait ends on what the change itself reaches: a scale's count, a
// redeploy's new revision, a rollback's record; a status still showing the
// old state, or a rollout in flight, keeps it waiting.
TEST(StackFollow, WaitsForWhatTheChangeReaches) {
  kyv_core::clock::FakeClock clock;
  stack::FollowOptions o;
  o.limit = std::chrono::minutes(10);
  struct Case {
    const char* what;
    stack::Target target;
    std::vector<json> status;
    std::vector<json> deployments;  // a rollback's listings
    std::size_t polls;               // stack_status calls until it ends
  };
  const json old = status_of(service("converged", 1, "r1"));
  const std::vector<Case> cases = {
      {"scale",
       {"shop", std::nullopt, "web", 3, std::nullopt},
       {old, status_of(service("updating", 3, "r1", true)), status_of(service("converged", 3, "r1", true)),
        status_of(service("converged", 3, "r1"))},
       {},
       4},
      {"scale to what it has", {"shop", std::nullopt, "web", 1, std::nullopt}, {old}, {}, 1},
      {"scale that fails comes to rest", {"shop", std::nullopt, "web", 2, std::nullopt},
       {old, status_of(service("failing", 2, "r1"))}, {}, 2},
      {"redeploy",
       {"shop", std::nullopt, "web", std::nullopt, "r1"},
       {old, old, status_of(service("updating", 1, "r2", true)), status_of(service("converged", 1, "r2"))},
       {},
       4},
      {"rollback",
       {"shop", 7, std::nullopt, std::nullopt, std::nullopt},
       {old},
       {{{"deployments", {{{"id", 7}, {"status", "deploying"}}, {{"id", 6}, {"status", "done"}}}}},
        {{"deployments", {{{"id", 7}, {"status", "deploying"}}}}},
        {{"deployments", {{{"id", 8}, {"status", "deploying"}}, {{"id", 7}, {"status", "done"}}}}}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d;
    d.answers["stack_status"] = c.status;
    if (!c.deployments.empty()) d.answers["stack_deployments"] = c.deployments;
    auto f = stack::follow(c.target, o, d.call(), clock);
    EXPECT_TRUE(f.settled);
    EXPECT_EQ(d.count("stack_status"), c.polls);
    EXPECT_EQ(d.count("events"), 0u) << "no progress lines asked for";
    if (c.target.deployment) {
      EXPECT_EQ(f.deployment["status"], "done");
      EXPECT_EQ(d.calls[0].second, json({{"name", "shop"}, {"limit", 30}}));
    }
  }
}

TEST(StackFollow, ProgressTheEndAndAWaitThatRunsOut) {
  kyv_core::clock::FakeClock clock;
  stack::FollowOptions o;
  o.limit = std::chrono::seconds(5);
  o.progress = true;
  o.events_key = "acme/shop";
  o.since = 40;
  Daemon d;
  d.answers["stack_status"] = {status_of(service("updating", 2, "r1", true)), status_of(service("converged", 2, "r1"))};
  d.answers["events"] = {
      {{"seq", 42},
       {"events",
        {{{"stack", "acme/shop"}, {"service", "web"}, {"message", "slot 2: creating shop-web-2-ab12 (rev r1)"}},
         {{"stack", "acme/other"}, {"service", "web"}, {"message", "not ours"}},
         {{"stack", "acme/shop"}, {"message", "web scaled to 2 by alice"}}}}}};
  ::testing::internal::CaptureStderr();
  auto f = stack::follow({"shop", std::nullopt, "web", 2, std::nullopt}, o, d.call(), clock);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(f.settled);
  EXPECT_EQ(lines, "web: slot 2: creating shop-web-2-ab12 (rev r1)\nweb scaled to 2 by alice\n");
  ASSERT_EQ(d.count("events"), 1u);
  EXPECT_EQ(d.calls[1].second, json({{"since", 40}, {"wait", 1}, {"limit", 100}}));

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(stack::report("shop", f, "5s"), 0);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("converged"), std::string::npos);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Without progress it polls once a second until the limit.
  o.progress = false;
  Daemon stuck;
  stuck.answers["stack_status"] = {status_of(service("updating", 1, "r1", true))};
  auto late = stack::follow({"shop", std::nullopt, "web", 1, std::nullopt}, o, stuck.call(), clock);
  EXPECT_FALSE(late.settled);
  EXPECT_EQ(stuck.count("stack_status"), 6u);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(stack::report("shop", late, "5s"), 1);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kyv: stack shop is still rolling out after 5s; `kyv stack ps shop` shows where it is\n");

  // A rollback whose record failed exits 1 and says why.
  stack::Followed failed{status_of(service("paused", 1, "r1")),
                         {{"id", 9}, {"status", "failed"}, {"error", "web: paused (rollout paused)"}},
                         true};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(stack::report("shop", failed, "10m"), 1);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "deployment 9: failed: web: paused (rollout paused)\n");
}

TEST(StackRolled, AFailedCycleSaysSo) {
  json answer = {{"version", 3},
                 {"services",
                  {{{"stack", "shop"}, {"service", "web"}, {"key", "K"}, {"from", 2}, {"to", 3}, {"action", "roll"}},
                   {{"stack", "shop"},
                    {"service", "api"},
                    {"key", "K"},
                    {"from", 2},
                    {"to", 3},
                    {"action", "restart"},
                    {"error", "replica api-1 did not start"}}}}};
  EXPECT_EQ(stack::rolled_text("mail", answer),
            "mail: version 3\n"
            "shop/web: K v2 -> v3: rolling its replicas\n"
            "shop/api: K v2 -> v3: restarting its replicas in place; it failed: replica api-1 did not start\n");
}

TEST(KubeRelay, StatusAndNotices) {
  struct Case {
    json answer;
    int status;
    std::string err;
  } cases[] = {
      {{{"exit_code", 3}}, 3, ""},
      {{{"exit_code", 300}}, 255, ""},
      {{{"exit_code", -1}}, 0, ""},
      {json::object(), 1, ""},
      {{{"exit_code", 1.5}}, 1, ""},
      {{{"exit_code", 9223372036854775808ULL}}, 1, ""},
      {{{"exit_code", "0"}}, 1, ""},
      {{{"exit_code", 0}, {"timed_out", true}}, 124, "kyv: timed out and was killed\n"},
      {{{"stdout", "out"}, {"stderr", "err\n"}, {"exit_code", 2}, {"truncated", true}},
       2,
       "err\nkyv: output was cut to its last 1 MiB per stream\n"},
      {"not an object", 1, ""},
  };
  for (const auto& c : cases) {
    auto r = kube::relay_text(c.answer);
    EXPECT_EQ(r.status, c.status) << c.answer.dump();
    EXPECT_EQ(r.err, c.err) << c.answer.dump();
  }
  // The command's streams come through as they are, escapes included.
  auto r = kube::relay_text({{"stdout", "a\x1b[0m\r\n"}, {"exit_code", 0}});
  EXPECT_EQ(r.out, "a\x1b[0m\r\n");
}

TEST(KubeExec, ArgumentsAndLimits) {
  Ctx ctx;
  kube::ExecArgs a;
  a.argv = {"ls", "-l"};
  a.no_stdin = true;
  EXPECT_EQ(tool_arguments(kube::exec_args(ctx, "shop", a)), json({{"name", "shop"}, {"argv", {"ls", "-l"}}}));
  a.env = {"A=b=c", "E=", "K=1", "K=2"};
  a.replica = 2;
  a.timeout = "soon";
  ctx.org = "acme";
  EXPECT_EQ(tool_arguments(kube::exec_args(ctx, "shop", a)),
            json({{"name", "shop"},
                  {"argv", {"ls", "-l"}},
                  {"replica", 2},
                  {"timeout", "soon"},
                  {"org", "acme"},
                  {"env", {{"A", "b=c"}, {"E", ""}, {"K", "2"}}}}));
  a.env = {"A=1", "A"};
  EXPECT_EQ(kyv_test::message_of([&] { kube::exec_args(ctx, "shop", a); }), "--env A: want KEY=VALUE");

  using std::chrono::seconds;
  EXPECT_EQ(kube::exec_deadline(std::nullopt), seconds(120));
  EXPECT_EQ(kube::exec_deadline("soon"), seconds(120));
  EXPECT_EQ(kube::exec_deadline("5m"), seconds(360));
  EXPECT_EQ(kube::exec_deadline("1500ms"), std::chrono::milliseconds(61500));
  EXPECT_EQ(kube::exec_deadline("15m"), seconds(960));
  EXPECT_EQ(kube::exec_deadline("20m"), seconds(960));
  EXPECT_EQ(kube::exec_deadline("1000000h"), seconds(960)) << "capped, never overflowing";
}

TEST(KubeExec, StandardInputIsBounded) {
  // The writer outlives the reader that stopped early.
  ::signal(SIGPIPE, SIG_IGN);
  kube::ExecArgs a;
  a.argv = {"cat"};
  a.feed_stdin = true;
  auto feed = [&](const std::string& bytes) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(p[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(p[1]);
    });
    std::string msg;
    json out;
    try {
      out = tool_arguments(kube::exec_args(Ctx{}, "shop", a, p[0]));
    } catch (const kyv_core::error::Error& e) {
      msg = e.message();
    }
    ::close(p[0]);
    writer.join();
    return std::make_pair(out, msg);
  };
  EXPECT_EQ(feed("hi\n").first["stdin"], "hi\n");
  EXPECT_EQ(feed("").first["stdin"], "");
  EXPECT_EQ(feed(std::string(kube::kMaxStdin, 'x')).first["stdin"].get<std::string>().size(), kube::kMaxStdin);
  EXPECT_EQ(feed(std::string(2 * kube::kMaxStdin, 'x')).second,
            "stdin: more than 1 MiB, the most the daemon feeds a command");
  EXPECT_EQ(feed("\xff").second, "stdin: not UTF-8 text");
}

TEST(KubeFailedAttempt, PrintsTheLastOutput) {
  EXPECT_EQ(kube::failed_attempt_text(nullptr), "");
  EXPECT_EQ(kube::failed_attempt_text({{"instance", "w-1"}}), "");
  EXPECT_EQ(kube::failed_attempt_text({{"instance", "w-1"}, {"reason", "unhealthy"}, {"output", "a\r\nb"}}),
            "kyv: the last replica that failed to start, w-1, was deleted (unhealthy); its last output:\n  a\n  b\n");
  EXPECT_EQ(kube::failed_attempt_text({{"output", "x\n"}}),
            "kyv: the last replica that failed to start, ?, was deleted (it failed); its last output:\n  x\n");
  EXPECT_EQ(kube::failed_attempt_text({{"output", ""}, {"instance", "w"}}),
            "kyv: the last replica that failed to start, w, was deleted (it failed); its last output:\n");
  EXPECT_EQ(kube::failed_attempt_text({{"output", "x"}, {"instance", "w"}, {"output_note", "no console log"}}),
            "kyv: the last replica that failed to start, w, was deleted (it failed); no console log\n");
}

TEST(KubeCells, CpuAndMemory) {
  EXPECT_EQ(kube::cpu(3), "3.0%");
  EXPECT_EQ(kube::cpu(12.345), "12.3%");
  EXPECT_EQ(kube::cpu("3"), "-");
  EXPECT_EQ(kube::mem(1023), "0Ki");
  EXPECT_EQ(kube::mem(1048576), "1Mi");
  EXPECT_EQ(kube::mem(1073741824), "1.0Gi");
  EXPECT_EQ(kube::mem(1610612736), "1.5Gi");
  EXPECT_EQ(kube::mem(-1), "-");
  EXPECT_EQ(kube::mem(1.5), "-");
  EXPECT_EQ(kube::mem(nullptr), "-");
}

// ---- the grammar ----

struct Parsed {
  int status = 0;
  std::string text;
  std::string sub;
  args::Matches m;
};

Parsed parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "kyv");
  Parsed p;
  try {
    auto m = args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
    auto* stack = m.sub_matches_mut();
    if (stack->sub_name()) {
      p.sub = *stack->sub_name();
      p.m = std::move(*stack->sub_matches_mut());
    }
  } catch (const args::ParseError& e) {
    p.status = e.exit_code();
    p.text = e.text;
  }
  return p;
}

TEST(StackGrammar, UsageErrorsEndWithStatusTwo) {
  struct Bad {
    std::vector<std::string> argv;
    std::string says;
  } bad[] = {
      {{"stack"}, "Deploy and manage stacks"},
      {{"stack", "frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {{"stack", "deploy", "--env", "prod"}, "the following required arguments were not provided:\n  --project <PROJECT>"},
      {{"stack", "exec", "shop", "web", "--replica", "1", "--instance", "x", "--", "ls"},
       "the argument '--replica <REPLICA>' cannot be used with '--instance <INSTANCE>'"},
      {{"stack", "exec", "shop", "web", "-i", "-n", "--", "ls"}, "the argument '--stdin' cannot be used with '--no-stdin'"},
      {{"stack", "exec", "shop", "web", "ls"}, "unexpected argument 'ls'"},
      {{"stack", "exec", "shop", "web", "--"}, "required"},
      {{"stack", "logs", "shop", "web", "--slot", "-1"}, ""},
      {{"stack", "logs", "shop", "web", "--slot", "4294967296"}, "number too large"},
      {{"stack", "exec", "shop", "web", "--slot", "4294967296", "--", "ls"}, "number too large"},
      {{"stack", "rollback", "shop", "--to", "twelve"}, "invalid digit"},
      {{"stack", "scale", "shop"}, "required"},
      {{"stack", "ps"}, "required"},
      {{"stack", "logs", "shop", "web", "-n", "1", "--tail", "2"}, "cannot be used multiple times"},
  };
  for (const auto& b : bad) {
    auto p = parse(b.argv);
    EXPECT_EQ(p.status, 2) << ::testing::PrintToString(b.argv);
    EXPECT_NE(p.text.find(b.says), std::string::npos) << p.text;
  }
  auto help = parse({"stack"});
  for (const char* hidden : {"list", "remove", "status"}) {
    EXPECT_EQ(help.text.find(std::string("  ") + hidden), std::string::npos) << hidden << "\n" << help.text;
  }
}

TEST(StackGrammar, ReadsWhatWasTyped) {
  auto deploy = parse({"stack", "deploy"});
  ASSERT_EQ(deploy.status, 0) << deploy.text;
  EXPECT_EQ(deploy.sub, "deploy");
  EXPECT_EQ(deploy.m.get("timeout"), "10m");
  EXPECT_FALSE(deploy.m.get("name"));
  EXPECT_FALSE(deploy.m.flag("detach"));

  auto tail = parse({"stack", "logs", "shop", "web", "--tail", "20"});
  auto lines = parse({"stack", "logs", "shop", "web", "-n", "20"});
  ASSERT_EQ(tail.status, 0) << tail.text;
  EXPECT_EQ(tail.m.get("lines"), "20");
  EXPECT_EQ(lines.m.get("lines"), "20");
  EXPECT_EQ(parse({"stack", "logs", "shop", "web"}).m.get("lines"), "100");

  EXPECT_EQ(parse({"stack", "status", "shop"}).sub, "ps");
  EXPECT_EQ(parse({"stack", "list"}).sub, "ls");
  EXPECT_EQ(parse({"stack", "remove", "shop"}).sub, "rm");
  EXPECT_EQ(parse({"stack", "rollback", "shop", "--to", "0"}).m.get("to"), "0");

  auto exec = parse({"stack", "exec", "shop", "web", "--slot", "2", "-e", "A=1", "--", "ls", "-l", "--json"});
  ASSERT_EQ(exec.status, 0) << exec.text;
  auto a = kube::read_exec_args(exec.m);
  EXPECT_EQ(a.replica, 2u);
  EXPECT_EQ(a.argv, (std::vector<std::string>{"ls", "-l", "--json"}));
  EXPECT_EQ(a.env, (std::vector<std::string>{"A=1"}));

  auto help = parse({"stack", "logs", "--help"});
  EXPECT_NE(help.text.find("[aliases: --tail]"), std::string::npos) << help.text;
  auto exec_help = parse({"stack", "exec", "--help"});
  EXPECT_NE(exec_help.text.find("[aliases: --slot]"), std::string::npos) << exec_help.text;
  EXPECT_EQ(exec_help.text.find("--instance"), std::string::npos) << exec_help.text;

  auto scale = parse({"stack", "scale", "shop", "web=3", "worker=+2"});
  EXPECT_EQ(scale.m.list("services"), (std::vector<std::string>{"web=3", "worker=+2"}));
  auto env_set = parse({"stack", "env-set", "shop"});
  EXPECT_FALSE(env_set.m.get("file"));
}

}  // namespace
}  // namespace kyv
