// kyv project, kyv app and kyv registry as a user runs them: the real
// binary against kyv serve on the simulator.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "kyv_daemon/serve_support.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

// Drives the real command line as a separate process and judges it by exit status, standard output
// and standard error. gtest builds a new fixture for each test: a simulated Incus server, a daemon
// started on it and a scratch directory. kyv() points its shell command at that daemon, so
// projects and deployment numbers carry over from call to call inside a test, but not between
// tests. tools() reads the daemon's audit database, and comparing its size before and after shows
// that a refused command made no call.
class AppCommands : public ::testing::Test {
 protected:
  // The image and the dns directory are in place before the daemon starts. A failed assertion here
  // keeps gtest from running the test body, so no test goes on without a daemon.
  void SetUp() override {
    sim_.add_image({"base"});
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start({"--audit-all"}, false)) << serve_.err();
  }

  // The three unset variables could otherwise leak in from the developer's shell and send the
  // commands to another server. Paths are quoted because the result is pasted in front of a shell
  // command.
  std::string env() const {
    return "env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(sim_.socket().string()) +
           " KYV_SERVE_SOCKET=" + shell_quote(serve_.socket().string()) +
           " KYV_SERVE_STATE_DIR=" + shell_quote(serve_.state().string()) +
           " KYV_DNS_DIR=" + shell_quote((serve_.state() / "dns").string());
  }
  // args reaches the shell as it is, so callers quote their own paths. Standard input is
  // /dev/null, so a command that reads it gets end of file instead of waiting for a terminal.
  KyvRun kyv(const std::string& args, const std::string& extra = "") {
    return kyv_test::run_kyv(env() + " " + extra, args + " </dev/null");
  }
  // The tools the daemon was called with, in order.
  std::vector<std::string> tools() const {
    // Rows still marked 'started' are left out, so a call logged at both its start and its end
    // counts once.
    auto r = kyv_test::run_command("sqlite3 " + shell_quote((serve_.state() / "audit.db").string()) +
                                   " \"SELECT action FROM audit WHERE outcome != 'started' ORDER BY id\"");
    std::vector<std::string> out;
    std::size_t start = 0;
    // Splits at line feeds: "a\nb\n" gives a and b with no empty last element, and empty output
    // gives an empty list. A last line without a line feed is still taken, and the break then ends
    // the loop.
    while (start < r.out.size()) {
      auto lf = r.out.find('\n', start);
      out.push_back(r.out.substr(start, lf - start));
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
    return out;
  }

  // serve_ is built from sim_, so sim_ has to be declared first. Destruction runs in reverse,
  // which takes the daemon down before the server it talks to.
  kyv_test::Sim sim_;
  Serve serve_{sim_};
  kyv_test::TempDir dir_;
};

// One long scenario in which each step relies on the state left by the earlier ones, so moving a
// deploying step changes the deployment numbers expected later.
TEST_F(AppCommands, AProjectAndAnImageAppFromCreationToRemoval) {
  auto created = kyv("project create shop --env staging --env production");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_EQ(created.out, "");
  EXPECT_EQ(created.err, "created project shop (staging, production)\n");
  auto ls = kyv("project ls");
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("PROJECT  ENVIRONMENT  STACK"), std::string::npos) << ls.out;
  // Columns are padded to their widest cell plus two spaces: "PROJECT" has 7 letters, so "shop" is
  // followed by 5 spaces.
  EXPECT_NE(ls.out.find("shop     staging"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("shop     production"), std::string::npos) << ls.out;

  auto app = kyv("app create web --project shop --image base --command 'sleep infinity' --port 8080 --deploy");
  ASSERT_EQ(app.status, 0) << app.err << "\n" << serve_.err();
  // No --environment was given, and the app lands in production although staging was named first.
  EXPECT_NE(app.err.find("created app web: service web.shop-production\n"), std::string::npos) << app.err;
  EXPECT_NE(app.err.find("webhook: POST "), std::string::npos) << app.err;
  EXPECT_NE(app.err.find("deployment 1: done\n"), std::string::npos) << app.err;
  EXPECT_FALSE(app.out.empty()) << "the deployment's log goes to standard output";

  auto list = kyv("app ls");
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("web   shop     production   base"), std::string::npos) << list.out;
  auto show = kyv("app show web");
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("source:      image base\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("port:        8080\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("deployment:  1\n"), std::string::npos) << show.out;
  auto shown = kyv("app get web --json");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(json::parse(shown.out)["name"], "web");

  auto again = kyv("app deploy web");
  ASSERT_EQ(again.status, 0) << again.err;
  // Without -d the command follows the deployment to its end, so both lines appear.
  EXPECT_NE(again.err.find("deployment 2 queued\ndeployment 2: done\n"), std::string::npos) << again.err;
  auto back = kyv("app rollback web 1 -d");
  ASSERT_EQ(back.status, 0) << back.err;
  // With -d it returns once the deployment is queued. The next command, given no number, picks
  // this latest deployment and waits for it.
  EXPECT_EQ(back.err, "deployment 3 (rollback) queued\n");
  auto followed = kyv("app deploy-log web -f");
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(followed.err, "deployment 3: done\n");
  auto once = kyv("app deploy-log web 1");
  EXPECT_EQ(once.status, 0) << once.err;
  // The stored log of deployment 1 must match what was printed while it was being followed.
  EXPECT_EQ(once.out, app.out);
  auto deployments = kyv("app deployments web");
  ASSERT_EQ(deployments.status, 0) << deployments.err;
  // A rollback to 1 is a new deployment, 3, and that one becomes current. The leading line feed
  // ties the match to the start of a row.
  EXPECT_NE(deployments.out.find("\n3*"), std::string::npos) << deployments.out;
  EXPECT_EQ(json::parse(kyv("app deployments web --json").out).size(), 3u);


  // The replicas: output, a command's status, a restart, counts, figures
  // and events.
  auto replicas = kyv("app update web --replicas 2 --deploy");
  ASSERT_EQ(replicas.status, 0) << replicas.err;
  EXPECT_NE(replicas.err.find(": done\n"), std::string::npos) << replicas.err;
  auto logs = kyv("app logs web");
  EXPECT_EQ(logs.status, 0) << logs.err;
  auto exec = kyv("app exec web -n -- sh -c 'exit 7'");
  // The remote command's own status becomes kyv's status; 7 cannot be confused with the 1 and 2
  // that kyv uses for its errors.
  EXPECT_EQ(exec.status, 7) << exec.err;
  auto restart = kyv("app restart web --wait");
  EXPECT_EQ(restart.status, 0) << restart.err;
  EXPECT_NE(restart.err.find("restarting 2 replica(s) of web, one by one\nweb: "), std::string::npos) << restart.err;
  auto top = kyv("app top web");
  EXPECT_EQ(top.status, 0) << top.err;
  EXPECT_EQ(top.out.rfind("REPLICA  INSTANCE", 0), 0u) << top.out;
  auto events = kyv("app events web --json");
  ASSERT_EQ(events.status, 0) << events.err;
  EXPECT_TRUE(json::parse(events.out).is_array()) << events.out;
  EXPECT_EQ(kyv("app scale web 1").status, 0);

  // Its environment and webhook.
  const fs::path env_file = dir_.path() / "web.env";
  std::ofstream(env_file) << "MODE=blue\n";
  auto set = kyv("app env-set web " + shell_quote(env_file.string()) + " --deploy");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(kyv("app env web").out, "MODE=blue\n");
  auto hook = kyv("app webhook web");
  auto rotated = kyv("app webhook web --rotate");
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  EXPECT_EQ(hook.out.rfind("path:   ", 0), 0u) << hook.out;
  EXPECT_NE(hook.out.find("\nsecret: "), std::string::npos) << hook.out;
  EXPECT_NE(hook.out, rotated.out) << "a rotated secret is a new one";
  // /dev/zero has no end, so this returns only if reading stops at the limit.
  auto big = kyv("app env-set web /dev/zero");
  EXPECT_EQ(big.err, "kyv: /dev/zero: larger than 4 MiB, more than kyv serve takes in one request\n");
  EXPECT_EQ(kyv("app update web --image base --ref main").status, 2);

  // Refused before anything is sent.
  const auto before = tools().size();
  EXPECT_EQ(kyv("app create api --project shop --image base --git https://x").status, 2);
  EXPECT_EQ(kyv("app create api --project shop --image base --builder nixpacks").status, 2);
  // The grammar accepts this one, so it fails with 1 while reading the file, not with the 2 of a
  // usage error.
  auto zero = kyv("app create api --project shop --image base --env-from /dev/zero");
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "kyv: /dev/zero: larger than 4 MiB, more than kyv serve takes in one request\n");
  EXPECT_EQ(tools().size(), before);

  auto none = kyv("app deploy-log nope");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("kyv: "), std::string::npos);

  auto rm = kyv("app rm web");
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out + rm.err, "");
  EXPECT_EQ(kyv("app ls").out, "NAME  PROJECT  ENVIRONMENT  SOURCE  REPLICAS  DEPLOYMENT\n");
  // Removal goes from the inside out. The project can go while production still exists, because
  // its app has been removed.
  EXPECT_EQ(kyv("project env-rm shop staging").status, 0);
  EXPECT_EQ(kyv("project rm shop").status, 0);
  EXPECT_EQ(kyv("project ls --json").out, "[]\n");
}

TEST_F(AppCommands, AFailedDeploymentExitsOneWithoutAnErrorLine) {
  ASSERT_EQ(kyv("project create shop").status, 0);
  // An image the host does not have: created, but its deployment fails.
  auto app = kyv("app create web --project shop --image missing-image --deploy");
  // The daemon may turn the image down at creation. There is then no deployment to look at, so the
  // test is skipped.
  if (app.err.find("created app") == std::string::npos) GTEST_SKIP() << "refused at creation: " << app.err;
  EXPECT_EQ(app.status, 1) << app.err;
  EXPECT_NE(app.err.find("deployment 1: failed\n"), std::string::npos) << app.err;
  // The command itself worked, so the failure shows in the status and the deployment line, without
  // the "kyv: " error prefix.
  EXPECT_EQ(app.err.find("kyv: "), std::string::npos) << app.err;
}

TEST_F(AppCommands, AGitAppGetsADeployKeyOnStandardOutput) {
  ASSERT_EQ(kyv("project create shop").status, 0);
  auto created = kyv("app create api --project shop --git git@forge.example:o/r.git --ref main --build-arg A=1");
  ASSERT_EQ(created.status, 0) << created.err;
  auto show = kyv("app show api");
  EXPECT_NE(show.out.find("source:      git git@forge.example:o/r.git @ main\n"), std::string::npos) << show.out;
  auto key = kyv("app deploy-key api");
  ASSERT_EQ(key.status, 0) << key.err;
  // The key stands alone on standard output, as a single line that can be piped on; the hint goes
  // to standard error.
  EXPECT_EQ(key.out.rfind("ssh-", 0), 0u) << key.out;
  EXPECT_EQ(std::count(key.out.begin(), key.out.end(), '\n'), 1) << key.out;
  EXPECT_EQ(key.err, "add it to the repository's deploy keys (read-only)\n");
}

TEST_F(AppCommands, RegistryAndBuildRefuseOrReportThroughTheDaemon) {
  // Over a URL the directory would name a path on another host.
  fs::create_directories(dir_.path() / "src");
  const auto before = tools().size();
  // kyv() cannot be used here because env() unsets KYV_URL. The socket path names nothing, so the
  // URL is the way left to the daemon.
  auto remote = kyv_test::run_kyv(
      "env -u KYV_ORG KYV_SERVE_SOCKET=" + shell_quote((dir_.path() / "none.sock").string()) +
          " KYV_URL=http://127.0.0.1:" + std::to_string(serve_.port()) + " KYV_TOKEN=x",
      "build " + shell_quote((dir_.path() / "src").string()) + " --app api </dev/null");
  EXPECT_EQ(remote.status, 1);
  EXPECT_EQ(remote.err,
            "kyv: kyv build sends DIR's path for kyv serve to read on its own host: run it there\n");
  EXPECT_EQ(kyv("build " + shell_quote((dir_.path() / "src").string()) + " --app api --arg A").err,
            "kyv: --arg \"A\": expected KEY=VALUE\n");
  EXPECT_EQ(kyv("build " + shell_quote((dir_.path() / "gone").string()) + " --app api").status, 1);
  EXPECT_EQ(tools().size(), before) << "nothing may reach the daemon";
  EXPECT_EQ(kyv("registry").status, 2);
  // 65536 is one above the highest port.
  EXPECT_EQ(kyv("registry setup --port 65536").status, 2);
}

}  // namespace
