// kyv job and the daemon's kyv volume commands as a user runs them: the
// real binary against kyv serve on the simulator, with the audit log
// showing which tools a command called.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "kyv_daemon/serve_support.h"
#include "support/database_images.h"
#include "support/notify_peers.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

class DataCli : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_image({"base"});
    fs::create_directories(serve_.state() / "dns");
    // A stack service for the jobs to run in: a fresh instance per run.
    kyv_core::stack::Store::open(serve_.state())
        .save(kyv_core::stack::StackDef::from_json_value(
            {{"name", "web"},
             {"file", {{"services", {{"app", {{"image", "base"}, {"deploy", {{"replicas", 0}}}}}}}}},
             {"base_dir", serve_.state().string()},
             {"deployed_at", 1}}));
    ASSERT_TRUE(serve_.start({"--audit-all"}, false)) << serve_.err();
  }
  std::string env() const {
    return "env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(sim_.socket().string()) +
           " KYV_SERVE_SOCKET=" + shell_quote(serve_.socket().string()) +
           " KYV_SERVE_STATE_DIR=" + shell_quote(serve_.state().string());
  }
  KyvRun kyv(const std::string& args) { return kyv_test::run_kyv(env(), args + " </dev/null"); }
  // The tools called so far, in order.
  std::vector<std::string> tools() const {
    auto r = kyv_test::run_command("sqlite3 " + shell_quote((serve_.state() / "audit.db").string()) +
                                   " \"SELECT action FROM audit WHERE outcome != 'started' ORDER BY id\"");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < r.out.size()) {
      auto lf = r.out.find('\n', start);
      out.push_back(r.out.substr(start, lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    return out;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
};

TEST_F(DataCli, AJobRunsNowAndItsOutputAndStatusFollow) {
  auto made = kyv("job create j --schedule @daily --stack web --service app --mode run --env A=1 --env B=x=y "
                  "--env A=2 -- sh -c 'echo hi; echo bye'");
  ASSERT_EQ(made.status, 0) << made.err << serve_.err();
  EXPECT_TRUE(made.err.starts_with("created job j; next run ")) << made.err;
  auto shown = kyv("job show j");
  ASSERT_EQ(shown.status, 0) << shown.err;
  auto job = json::parse(shown.out);
  EXPECT_EQ(job["env"], json({{"A", "2"}, {"B", "x=y"}})) << job;

  auto run = kyv("job run j");
  EXPECT_EQ(run.status, 0) << run.err << serve_.err();
  // The run's log as the daemon keeps it: its own lines, then the command's output.
  EXPECT_TRUE(run.out.ends_with("\nhi\nbye\n")) << run.out;
  EXPECT_NE(run.err.find("job j: run 1 started\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("job run 1: succeeded\n"), std::string::npos) << run.err;

  auto failing = kyv("job create bad --schedule @daily --stack web --service app --mode run -- sh -c 'exit 3'");
  ASSERT_EQ(failing.status, 0) << failing.err;
  auto failed = kyv("job run bad");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("job run 1: failed ("), std::string::npos) << failed.err;

  auto before = tools().size();
  auto detached = kyv("job run j -d");
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(tools().size(), before + 1) << "one call";

  auto runs = kyv("job runs j");
  EXPECT_NE(runs.out.find("RUN  STATUS"), std::string::npos) << runs.out;
  auto logs = kyv("job logs j 1 -f");
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_EQ(logs.out, run.out);

  auto off = kyv("job update j --disable");
  EXPECT_EQ(off.err, "updated job j; next run never\n");
  auto ls = kyv("job ls");
  EXPECT_NE(ls.out.find("@daily (disabled)"), std::string::npos) << ls.out;

  before = tools().size();
  auto refused = kyv("job create k --schedule @daily --app web --env FOO -- true");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kyv: --env \"FOO\": KEY=VALUE\n");
  auto usage = kyv("job create k --schedule @daily --app web --stack web --service app -- true");
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(tools().size(), before) << "nothing was called";
}

TEST_F(DataCli, AVolumeIsSnapshottedStagedAndDiscarded) {
  ASSERT_EQ(serve_.curl_unix("POST", "/api/v1/tools/volume_create", json({{"name", "files"}}).dump()).status, 200);

  auto snap = kyv("volume snapshot create files --as first");
  ASSERT_EQ(snap.status, 0) << snap.err << serve_.err();
  EXPECT_NE(snap.err.find("snapshot of files: run 1 started\n"), std::string::npos) << snap.err;
  EXPECT_NE(snap.err.find("run 1: succeeded\n"), std::string::npos) << snap.err;
  auto ls = kyv("volume snapshot ls files");
  EXPECT_NE(ls.out.find("first"), std::string::npos) << ls.out;
  auto runs = kyv("volume snapshot runs files");
  EXPECT_NE(runs.out.find("succeeded"), std::string::npos) << runs.out;
  EXPECT_EQ(kyv("volume snapshot logs files").status, 0);

  auto sched = kyv("volume snapshot schedule files --schedule @daily --hook-optional");
  ASSERT_EQ(sched.status, 0) << sched.err;
  EXPECT_TRUE(sched.err.starts_with("files: next snapshot 20")) << sched.err;
  auto off = kyv("volume snapshot schedule files --off");
  EXPECT_EQ(off.err, "files: next snapshot never\n");
  auto show = kyv("volume show files");
  auto got = json::parse(show.out);
  EXPECT_FALSE(got["settings"].contains("schedule")) << got;
  EXPECT_EQ(got["settings"]["hook_required"], false) << got;

  auto restore = kyv("volume restore files --snapshot first");
  ASSERT_EQ(restore.status, 0) << restore.err << serve_.err();
  const std::string marker = "; it will be at /restore/";
  auto at = restore.err.find(marker);
  ASSERT_NE(at, std::string::npos) << restore.err;
  const std::string stamp = restore.err.substr(at + marker.size(), 16);
  EXPECT_NE(restore.err.find("restoring files into files-restore-" + stamp), std::string::npos) << restore.err;
  EXPECT_NE(restore.err.find(": succeeded\n"), std::string::npos) << restore.err;

  auto restores = kyv("--org default volume restores");
  EXPECT_NE(restores.out.find("files-restore-" + stamp), std::string::npos) << restores.out;
  EXPECT_NE(restores.out.find("detached"), std::string::npos) << restores.out;
  auto discard = kyv("volume discard files " + stamp);
  EXPECT_EQ(discard.status, 0) << discard.err;
  EXPECT_EQ(discard.err, "discarded the restore " + stamp + " of files\n");
  EXPECT_EQ(kyv("volume restores files").out, "OF  STAMP  VOLUME  FROM  MOUNTED\n");

  // The local subcommands still work on incusd, the grammar before any call.
  EXPECT_EQ(kyv("volume ls").status, 0);
  auto before = tools().size();
  EXPECT_EQ(kyv("volume restore files --destination d").status, 2);
  EXPECT_EQ(kyv("volume snapshot").status, 2);
  EXPECT_EQ(tools().size(), before);
}

TEST_F(DataCli, ADatabaseIsCreatedShownAndRemovedKeepingItsCredentials) {
  ASSERT_EQ(kyv("project create shop").status, 0);
  auto made = kyv("db create pg --project shop --engine postgres:17 --no-deploy");
  ASSERT_EQ(made.status, 0) << made.err << serve_.err();
  EXPECT_TRUE(made.err.starts_with("created database pg\n")) << made.err;
  EXPECT_NE(made.out.find("engine:    postgres 17\n"), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("password:  secret "), std::string::npos) << made.out;
  EXPECT_NE(made.out.find("for apps:  DATABASE_URL=${{secret."), std::string::npos) << made.out;
  auto tail = tools();
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "app_deployment_log"), 0) << "no poll without a deployment";

  auto ls = kyv("db ls");
  EXPECT_NE(ls.out.find("NAME  ENGINE    VERSION"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("pg    postgres  17"), std::string::npos) << ls.out;
  auto shown = kyv("db show pg --show-password");
  ASSERT_EQ(shown.status, 0) << shown.err;
  auto at = shown.out.find("password:  ");
  ASSERT_NE(at, std::string::npos) << shown.out;
  const std::string password = shown.out.substr(at, shown.out.find('\n', at) - at);
  EXPECT_EQ(password.find("secret "), std::string::npos) << password;

  auto rm = kyv("db rm pg");
  EXPECT_EQ(rm.err,
            "deleted database pg; its volume and credentials (db.pg.*) are kept: a database created again with this "
            "name reuses them\n");
  ASSERT_EQ(kyv("db create pg --project shop --engine postgres:17 --no-deploy").status, 0);
  EXPECT_NE(kyv("db show pg --show-password").out.find(password), std::string::npos) << "the kept password";
}

// A real Postgres in a guest: the command follows its first deployment's
// log to the end and exits 0 on "done".
TEST_F(DataCli, ADatabaseDeploymentIsFollowedToDone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
  kyv_test::database_images::add_image(sim_, "library/postgres:17", kyv_test::database_images::kPostgresEntry);
  ASSERT_EQ(kyv("project create shop").status, 0);
  auto made = kyv("db create pg --project shop --engine postgres:17");
  EXPECT_EQ(made.status, 0) << made.out << made.err << serve_.err();
  EXPECT_TRUE(made.err.starts_with("created database pg\n")) << made.err;
  const auto last = made.err.rfind("deployment ");
  ASSERT_NE(last, std::string::npos) << made.err;
  const std::string final_line = made.err.substr(last);
  EXPECT_TRUE(final_line.ends_with(": done\n")) << made.err;
  EXPECT_NE(made.out.find("engine:    postgres 17\n"), std::string::npos) << made.out;
  // The connection lines, then the deployment's own log as the daemon kept it.
  EXPECT_LT(made.out.find("password:  secret "), made.out.size()) << made.out;
  const auto tail = tools();
  EXPECT_EQ(std::count(tail.begin(), tail.end(), "database_create"), 1);
  EXPECT_GE(std::count(tail.begin(), tail.end(), "app_deployment_log"), 1) << "followed";

  // The deployment named on the last line is the database's, and done.
  const std::string id = final_line.substr(11, final_line.find(':') - 11);
  auto shown = kyv("db show pg");
  ASSERT_EQ(shown.status, 0) << shown.err;
  auto listed = kyv("db ls");
  EXPECT_NE(listed.out.find("pg    postgres  17"), std::string::npos) << listed.out;
  EXPECT_TRUE(listed.out.ends_with("  " + id + "\n")) << listed.out << " deployment " << id;
}

// The e-mail channel against aiosmtpd on loopback: the test message goes to
// every --to recipient, from --from.
TEST_F(DataCli, AnEmailChannelSendsItsTestToTheRecipients) {
  kyv_test::notify::Smtp mail("plain", "none");
  ASSERT_EQ(kyv("notify settings --allow-private-targets true").status, 0);
  auto made = kyv(fmt::format("notify create mail --smtp-host 127.0.0.1 --smtp-port {} --smtp-tls none "
                              "--from kyv@example.com --to ops@example.com --to dev@example.com --events test",
                              mail.port()));
  ASSERT_EQ(made.status, 0) << made.err << serve_.err();
  auto test = kyv("notify test mail");
  EXPECT_EQ(test.status, 0) << test.err << serve_.err();
  EXPECT_EQ(test.err, "mail: sent\n");
  auto messages = mail.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["from"], "kyv@example.com");
  EXPECT_EQ(messages[0]["to"], json({"ops@example.com", "dev@example.com"}));
  EXPECT_NE(messages[0]["subject"].get<std::string>().find("test"), std::string::npos) << messages[0];
  auto ls = kyv("notify ls");
  EXPECT_NE(ls.out.find("test sent"), std::string::npos) << ls.out;

  // A server that refuses every recipient: the test fails, exit 1.
  ASSERT_EQ(kyv(fmt::format("notify create bounced --smtp-host 127.0.0.1 --smtp-port {} --smtp-tls none "
                            "--from kyv@example.com --to r550@example.com",
                            mail.port()))
                .status,
            0);
  auto bounced = kyv("notify test bounced");
  EXPECT_EQ(bounced.status, 1) << bounced.err;
  EXPECT_TRUE(bounced.err.starts_with("bounced: failed")) << bounced.err;
  EXPECT_EQ(mail.messages().size(), 1u);
}

TEST_F(DataCli, DestinationsTakeTheKeyFromAPipeAndRestoresAskFirst) {
  auto made = kyv_test::run_kyv("printf '  sk-value  \\nsecond line\\n' | " + env(), "backup dest create d --endpoint https://s3.example.com --bucket backups --access-key ak --no-test");
  ASSERT_EQ(made.status, 0) << made.err << serve_.err();
  EXPECT_EQ(made.err, "created destination d\n");
  auto ls = kyv("backup dest ls");
  EXPECT_NE(ls.out.find("d     https://s3.example.com  backups"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("sk-value"), std::string::npos);

  auto before = tools().size();
  auto endless = kyv_test::run_kyv("yes | tr -d '\\n' | " + env(), "backup dest create e --endpoint https://s3.example.com --bucket backups --access-key ak --no-test");
  EXPECT_EQ(endless.status, 1);
  EXPECT_EQ(endless.err, "kyv: the secret key is longer than 64 KiB\n");
  auto blank = kyv_test::run_kyv("printf '   \\n' | " + env(), "backup dest create e --endpoint https://s3.example.com --bucket backups --access-key ak --no-test");
  EXPECT_EQ(blank.err,
            "kyv: no secret key given: set KYV_S3_SECRET_KEY, or give the key as the first line of standard input\n");
  auto ask = kyv_test::run_kyv("echo yes | " + env(), "backup restore nightly --into pg");
  EXPECT_EQ(ask.status, 1);
  EXPECT_EQ(ask.err, "kyv: restore the newest backup into pg, replacing its data?: pass --yes to confirm\n");
  EXPECT_EQ(kyv("backup restore nightly --into pg --project shop").status, 2);
  EXPECT_EQ(tools().size(), before) << "nothing was called";
}

TEST_F(DataCli, ASignedWebhookChannelIsTestedAndItsDeliveriesRead) {
  kyv_test::notify::Http hook("sign-me");
  auto secret = [&](const std::string& name, const std::string& value) {
    auto r = kyv_test::run_kyv("printf %s " + shell_quote(value) + " | " + env(), "secret set " + name);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  secret("hook.url", hook.url("/ok"));
  secret("hook.key", "sign-me");
  secret("down.url", hook.url("/s/500"));
  ASSERT_EQ(kyv("notify settings --allow-private-targets true").status, 0);

  auto before = tools().size();
  EXPECT_EQ(kyv("notify create t --telegram tok").err, "kyv: --telegram needs --chat-id\n");
  EXPECT_EQ(tools().size(), before);

  auto made = kyv("notify create alerts --webhook hook.url --signing-secret hook.key --events deploy.*,test");
  ASSERT_EQ(made.status, 0) << made.err << serve_.err();
  EXPECT_EQ(made.err, "created channel alerts: webhook $hook.url for deploy.*,test (`kyv notify test alerts` sends a "
                      "test)\n");
  auto ls = kyv("notify ls");
  EXPECT_NE(ls.out.find("alerts  true     webhook $hook.url  deploy.*,test  -"), std::string::npos) << ls.out;
  auto test = kyv("notify test alerts");
  EXPECT_EQ(test.status, 0) << test.err << serve_.err();
  EXPECT_EQ(test.err, "alerts: sent (HTTP 200)\n");
  auto records = hook.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["signature"], "ok");
  ls = kyv("notify ls");
  EXPECT_NE(ls.out.find("test sent"), std::string::npos) << ls.out;

  ASSERT_EQ(kyv("notify create down --webhook down.url").status, 0);
  auto failed = kyv("notify test down");
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("down: failed (HTTP 500): ")) << failed.err;

  auto deliveries = kyv("notify deliveries alerts -n 0");
  EXPECT_NE(deliveries.out.find("ID"), std::string::npos) << deliveries.out;
  auto updated = kyv("notify update alerts --app web");
  EXPECT_EQ(updated.err, "updated channel alerts: webhook $hook.url for * apps=web\n");
  EXPECT_EQ(kyv("notify update alerts").err, "updated channel alerts: webhook $hook.url for * apps=web\n");
}

// On a terminal: the secret key typed unseen, echo back after an interrupt
// at that prompt, and the restore question answered no.
TEST_F(DataCli, PromptsOnATerminal) {
  const auto script = kyv_test::source_dir() / "tests/bin/kyv/data_pty.py";
  auto drive = [&](const std::string& mode, const std::string& prompt, const std::string& line, const std::string& args) {
    auto r = kyv_test::run_command(env() + " " + kyv_test::python().string() + " " + shell_quote(script.string()) + " " +
                                   mode + " " + shell_quote(prompt) + " " + shell_quote(line) + " " +
                                   shell_quote(kyv_test::kyv_binary().string()) + " " + args);
    EXPECT_EQ(r.status, 0) << r.out;
    auto v = json::parse(r.out, nullptr, false);
    return v.is_discarded() ? json() : v;
  };
  const std::string create = "backup dest create d --endpoint https://s3.example.com --bucket backups --access-key ak "
                             "--no-test";
  auto typed = drive("type", "secret key: ", "typed-key-value", create);
  EXPECT_EQ(typed["echo_off"], true) << typed;
  EXPECT_EQ(typed["status"], 0) << typed;
  const std::string screen = typed.value("screen", "");
  EXPECT_NE(screen.find("created destination d"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("typed-key-value"), std::string::npos) << screen;

  auto interrupted = drive("sigint", "secret key: ", "", create);
  EXPECT_EQ(interrupted["echo_off"], true) << interrupted;
  EXPECT_EQ(interrupted["echo_after"], true) << interrupted;
  EXPECT_EQ(interrupted["signaled"], true) << interrupted;

  auto before = tools().size();
  auto no = drive("answer", "[y/N] ", "n", "backup restore nightly --into pg");
  EXPECT_EQ(no["status"], 1) << no;
  EXPECT_NE(no.value("screen", "").find("restore the newest backup into pg, replacing its data? [y/N] "),
            std::string::npos)
      << no;
  EXPECT_NE(no.value("screen", "").find("not restored"), std::string::npos) << no;
  EXPECT_EQ(tools().size(), before) << "nothing was called";
}

}  // namespace

namespace {

// A secret's value from a device or an endless pipe stops at the bound,
// before anything is sent, in a small process.
TEST(SecretValues, AreReadNoFurtherThanTheBound) {
  kyv_test::TempDir dir;
  const std::string env = "env -u KYV_URL KYV_SERVE_SOCKET=" + shell_quote((dir.path() / "none.sock").string());
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {"secret set x /dev/zero </dev/null", "kyv: cannot read /dev/zero: larger than 8 MiB\n"},
      {"secret set x < <(head -c 9M /dev/zero)", "kyv: standard input is larger than 8 MiB\n"},
      {"secret set x < <(yes)", "kyv: standard input is larger than 8 MiB\n"},
  };
  // Peak memory over that of a run that reads nothing (the sanitizers'
  // share is large and the same in both).
  auto run = [&](const std::string& args) {
    // Standard error only: the command prints nothing else.
    auto r = kyv_test::run_command("bash -c " + shell_quote(env + " /usr/bin/time -f 'rss %M' " + KYV_BINARY + " " +
                                                            args + " 2>&1 >/dev/null"));
    auto at = r.out.rfind("rss ");
    long rss = at == std::string::npos ? -1 : std::stol(r.out.substr(at + 4));
    return std::pair{r, rss};
  };
  const long base = run("secret set x </dev/null").second;
  ASSERT_GT(base, 0);
  for (const auto& c : cases) {
    auto [r, rss] = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args << r.out;
    EXPECT_TRUE(r.out.starts_with(c.says)) << c.args << ": " << r.out;
    EXPECT_LT(rss - base, 40 * 1024) << c.args << ": KiB over a run that reads nothing";
  }
}

}  // namespace
