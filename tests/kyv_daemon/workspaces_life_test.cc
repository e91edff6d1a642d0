// A workspace's life through kyv serve on the simulator: its setup script
// run on creation and on request, the power tools behind the confirm rule,
// token rotation, and deletion whose revocation holds across a restart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Curl;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_server::auth::Role;
using nlohmann::json;

// Fixture that gives each test its own simulator and a daemon running against it. Tests drive the
// daemon over its unix socket or over TCP with a token, then compare what the call answered with
// the record on disk, the history table and the guest itself. Much of the work goes on after a
// call has answered, so those results are polled for.
class WorkspaceLife : public ::testing::Test {
 protected:
  // The skip and a failed assertion both leave SetUp early, and gtest then doesn't run the test
  // body. The steps are ordered: the member is seeded before the daemon starts, and the org is
  // created through the daemon once it is up.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    netns_ = sim_.get("/sim/netns").at("path");
    {
      // Opened directly on the daemon's state directory, in a block of its own so that store is
      // out of scope before the daemon starts on the same database.
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      const auto acme = kyv_core::org::OrgId::parse("acme");
      store->ensure_org(acme);
      auto u = store->create_user("member@example.com", "member", std::nullopt, false);
      store->set_member(acme, u.id, Role::Member);
      member_ = store->create_api_token_scoped(u.id, acme, "t", std::nullopt, {}).secret;
    }
    fs::create_directories(serve_.state() / "dns");
    serve_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
    port_ = kyv_test::free_port();
    extra_ = {"--listen", fmt::format("127.0.0.1:{}", port_)};
    ASSERT_TRUE(serve_.start(extra_, false)) << serve_.err();
    ASSERT_EQ(local("org_create", {{"org", "acme"}}).status, 200);
    sim_.add_image({"dev-base"}, "container", {{"description", "the dev base"}});
  }

  // Sends no token. The history names the caller of such a request as "local".
  Curl local(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  // A call over TCP with a bearer token.
  Curl bearer(const std::string& token, const std::string& tool, const json& args) const {
    // The -w format puts a newline and the HTTP status after the body, so one output carries both:
    // a body of {} with status 200 arrives as "{}\n200". The header and the JSON pass through a
    // shell, hence the quoting.
    auto r = kyv_test::run_command(fmt::format(
        "nsenter --net={} curl -s -X POST -w '\\n%{{http_code}}' -H {} -H 'Content-Type: application/json' "
        "--data-binary {} http://127.0.0.1:{}/api/v1/tools/{}",
        netns_, shell_quote("Authorization: Bearer " + token), shell_quote(args.dump()), port_, tool));
    Curl c;
    // Searching from the end finds curl's own newline even when the body contains some. If curl
    // gets no HTTP response it prints 000, which becomes status 0 and so matches no expected code.
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return c;
    c.body = r.out.substr(0, nl);
    c.status = std::atoi(r.out.c_str() + nl + 1);
    return c;
  }
  // Parsing throws on a body that isn't JSON, so callers check the status first. A reply without
  // "result" gives null.
  static json result(const Curl& c) { return json::parse(c.body)["result"]; }
  static std::string message(const Curl& c) { return json::parse(c.body).value("message", ""); }

  // Returns stdout with its trailing newline, so callers compare with "kept\n". The status checked
  // is that of the call, not the script's exit code. It uses EXPECT because gtest's ASSERT macros
  // need a function returning void.
  std::string in_guest(const std::string& script) const {
    auto r = local("instance_exec", {{"org", "acme"}, {"name", "workspace"}, {"argv", {"sh", "-c", script}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return result(r).value("stdout", "");
  }
  // Reads the record straight from disk, so it also works while the daemon is down. With
  // exceptions off, a missing or incomplete file gives a discarded value instead of throwing,
  // which lets pollers simply try again.
  json stored() const {
    std::ifstream in(serve_.state() / "orgs" / "acme" / "workspaces" / "workspace.json");
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str(), nullptr, false);
  }
  // Gives "" until a record with a setup state can be read. The object check has to come first,
  // because indexing a discarded value by key throws.
  std::string setup_status() const {
    auto j = stored();
    if (!j.is_object() || !j.contains("setup_state")) return "";
    return j["setup_state"].value("status", "");
  }
  // Keys in extra are laid over the defaults and win over them. The call answers without waiting
  // for the setup script, so tests that pass one poll setup_status() afterwards.
  void create(const json& extra = json::object()) {
    json args = {{"org", "acme"}};
    args.update(extra);
    auto r = local("workspace_create", args);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Must stay declared before serve_, which is built from it. Members are destroyed in reverse
  // order, so the daemon's handle goes first.
  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string netns_;
  int port_ = 0;
  std::string member_;
  // Kept so that a restart within a test listens on the same port that bearer() calls.
  std::vector<std::string> extra_;
};

TEST_F(WorkspaceLife, TheSetupScriptRunsOnCreationAndOnRequest) {
  // One line goes to stdout and one to stderr, to show further down that the recorded output holds
  // both, in order.
  create({{"setup", "echo one\necho two >&2\nsleep 2\nexit 0\n"}});
  ASSERT_TRUE(kyv_test::eventually([&] { return setup_status() == "succeeded"; }, std::chrono::seconds(60)))
      << stored().dump();
  EXPECT_EQ(stored()["setup_state"]["exit_code"], 0);
  EXPECT_EQ(stored()["setup_state"]["runs"], 1);
  // The script file lives only for the run.
  EXPECT_EQ(in_guest("test -e /run/kyv/setup.sh; echo $?"), "1\n");
  std::string row;
  ASSERT_TRUE(kyv_test::eventually([&] {
    // The sql helper joins columns with "|". The run's duration varies, so the message is matched
    // in two pieces, before and after the seconds.
    row = serve_.sql("select level, message, details from history where kind = 'workspace.setup'");
    return !row.empty();
  }));
  EXPECT_NE(row.find("info|workspace workspace: setup script succeeded in "), std::string::npos) << row;
  EXPECT_NE(row.find("s (run 1)|"), std::string::npos) << row;
  EXPECT_NE(row.find(R"("output":["one","two"])"), std::string::npos) << row;

  // A script that fails, through a #! line, asked for again.
  auto u = local("workspace_update", {{"org", "acme"}, {"setup", "#!/bin/sh\necho bad\nexit 3\n"}});
  ASSERT_EQ(u.status, 200) << u.body;
  auto again = local("workspace_setup_run", {{"org", "acme"}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The request replaces the earlier "succeeded" with "pending" before it answers. The run itself
  // comes later and raises runs from 1 to 2.
  EXPECT_EQ(result(again)["setup_state"]["status"], "pending");
  ASSERT_TRUE(kyv_test::eventually([&] { return setup_status() == "failed"; }, std::chrono::seconds(60)));
  EXPECT_EQ(stored()["setup_state"]["exit_code"], 3);
  EXPECT_EQ(stored()["setup_state"]["runs"], 2);
  ASSERT_TRUE(kyv_test::eventually([&] {
    return !serve_.sql("select 1 from history where kind = 'workspace.setup' and level = 'error'").empty();
  }));
  EXPECT_TRUE(kyv_test::eventually([&] {
    return serve_.sql("select actor from history where kind = 'workspace.setup_requested'") == "local\n";
  }));

  // No script: the request is refused and nothing is stored.
  ASSERT_EQ(local("workspace_update", {{"org", "acme"}, {"setup", "  \n"}}).status, 200);
  auto none = local("workspace_setup_run", {{"org", "acme"}});
  EXPECT_EQ(none.status, 400) << none.body;
  EXPECT_NE(message(none).find("the workspace has no setup script (set one with workspace_update)"),
            std::string::npos);
  // A script of nothing but whitespace counts as none, and setting it also drops the state of
  // earlier runs.
  EXPECT_FALSE(stored().contains("setup_state"));
}

TEST_F(WorkspaceLife, StoppingAndRestartingNeedConfirm) {
  create();
  for (const char* tool : {"workspace_stop", "workspace_restart", "workspace_rebuild", "workspace_delete"}) {
    auto r = local(tool, {{"org", "acme"}});
    EXPECT_EQ(r.status, 400) << tool << r.body;
    EXPECT_NE(message(r).find("in org acme ends every session on it (no live sessions kyv can see). If that is "
                              "intended, call again with confirm: true."),
              std::string::npos)
        << message(r);
  }
  // A new memory size falls under the confirm rule too, with a message of its own.
  auto resize = local("workspace_update", {{"org", "acme"}, {"memory", "2GiB"}});
  EXPECT_EQ(resize.status, 400) << resize.body;
  EXPECT_NE(message(resize).find("Resizing workspace in org acme"), std::string::npos) << message(resize);

  // A member may stop it once confirmed.
  auto stop = bearer(member_, "workspace_stop", {{"org", "acme"}, {"confirm", true}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(result(stop)["sessions_ended"]["total"], 0);
  EXPECT_EQ(result(local("workspace_get", {{"org", "acme"}}))["workspace"]["status"], "Stopped");
  // Stopping a stopped workspace is accepted and recorded again, which is why the history below
  // shows two stops before the start.
  auto twice = local("workspace_stop", {{"org", "acme"}, {"confirm", true}});
  EXPECT_EQ(twice.status, 200) << twice.body;

  auto start = bearer(member_, "workspace_start", {{"org", "acme"}});
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_FALSE(result(start).contains("sessions_ended"));
  // Read without polling: the token must already be in the guest when the start call answers.
  EXPECT_TRUE(in_guest("cat /run/kyv/token").starts_with("kyv_ws_"));
  EXPECT_TRUE(kyv_test::eventually([&] {
    return serve_.sql("select kind from history where kind like 'workspace.st%' order by id") ==
           "workspace.stop\nworkspace.stop\nworkspace.start\n";
  })) << serve_.sql("select kind, message from history");
}

TEST_F(WorkspaceLife, RotationAndDeletionRevokeTheTokenForGood) {
  create();
  const std::string old = in_guest("cat /run/kyv/token");
  ASSERT_TRUE(old.starts_with("kyv_ws_"));
  EXPECT_EQ(bearer(old, "workspace_get", {{"org", "acme"}}).status, 200);

  auto rot = local("workspace_token_rotate", {{"org", "acme"}});
  ASSERT_EQ(rot.status, 200) << rot.body;
  EXPECT_EQ(result(rot)["delivered"], true);
  const std::string fresh = in_guest("cat /run/kyv/token");
  ASSERT_TRUE(fresh.starts_with("kyv_ws_"));
  EXPECT_NE(fresh, old);
  // The reply says the new token was delivered but must not contain it.
  EXPECT_EQ(rot.body.find(fresh), std::string::npos);
  EXPECT_EQ(bearer(old, "workspace_get", {{"org", "acme"}}).status, 401);
  EXPECT_EQ(bearer(fresh, "workspace_get", {{"org", "acme"}}).status, 200);

  // Rebuilt: the home, the token and the creation time stay.
  in_guest("echo kept > /home/dev/mark");
  const auto created = stored()["created_at"];
  // The padded image name must be accepted as the dev-base image added in SetUp.
  auto rb = local("workspace_rebuild", {{"org", "acme"}, {"confirm", true}, {"image", "  dev-base  "}});
  ASSERT_EQ(rb.status, 200) << rb.body;
  EXPECT_EQ(stored()["created_at"], created);
  EXPECT_TRUE(stored().contains("rebuilt_at"));
  EXPECT_EQ(in_guest("cat /home/dev/mark"), "kept\n");
  EXPECT_EQ(bearer(fresh, "workspace_get", {{"org", "acme"}}).status, 200);

  auto del = local("workspace_delete", {{"org", "acme"}, {"confirm", true}, {"keep_home", true}});
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(result(del)["home_deleted"], false);
  EXPECT_EQ(result(del)["home_volume"], "acme_workspace_home");
  EXPECT_EQ(bearer(fresh, "workspace_get", {{"org", "acme"}}).status, 401);
  EXPECT_FALSE(fs::exists(serve_.state() / "orgs" / "acme" / "workspaces" / "workspace.token.age"));
  EXPECT_TRUE(kyv_test::eventually([&] {
    return serve_.sql("select message from history where kind = 'workspace.deleted'") ==
           "workspace workspace deleted; its token revoked, its home kept\n";
  }));

  // A fresh process knows only what is on disk, so a 401 from it shows that the revocation was
  // stored and not just held in memory.
  serve_.stop();
  ASSERT_TRUE(serve_.start(extra_, false)) << serve_.err();
  EXPECT_EQ(bearer(fresh, "workspace_get", {{"org", "acme"}}).status, 401);
  EXPECT_EQ(bearer(old, "workspace_get", {{"org", "acme"}}).status, 401);
}

TEST_F(WorkspaceLife, ARunCutOffByTheDaemonsDeathIsMarkedAndNotRunAgain) {
  create({{"setup", "sleep 60\n"}});
  ASSERT_TRUE(kyv_test::eventually([&] { return setup_status() == "running"; }, std::chrono::seconds(60)));
  serve_.stop(SIGKILL);
  ASSERT_TRUE(serve_.start(extra_, false)) << serve_.err();
  ASSERT_TRUE(kyv_test::eventually([&] { return setup_status() == "failed"; }));
  const auto state = stored()["setup_state"];
  EXPECT_EQ(state["message"], "interrupted: the daemon restarted while it ran");
  // Nobody saw the script end, so there is no exit code to record. The count staying at 1 shows
  // that the restart didn't run it again.
  EXPECT_FALSE(state.contains("exit_code"));
  EXPECT_EQ(state["runs"], 1);
  // While one runs, another request is refused.
  auto again = local("workspace_setup_run", {{"org", "acme"}});
  ASSERT_EQ(again.status, 200) << again.body;
  ASSERT_TRUE(kyv_test::eventually([&] { return setup_status() == "running"; }, std::chrono::seconds(60)));
  auto refused = local("workspace_setup_run", {{"org", "acme"}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(message(refused).find("the setup script is running; wait for it to end"), std::string::npos);
  EXPECT_EQ(stored()["setup_state"]["runs"], 2);

  // An orderly stop cuts the run off within its bound and leaves it for the
  // next start to mark the same way.
  const auto began = std::chrono::steady_clock::now();
  // The script sleeps for 60 seconds and the limit is 40, so passing means the daemon didn't wait
  // for the script to finish.
  EXPECT_EQ(serve_.stop(), 0) << serve_.err();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40));
  EXPECT_EQ(setup_status(), "running");
  ASSERT_TRUE(serve_.start(extra_, false)) << serve_.err();
  ASSERT_TRUE(kyv_test::eventually([&] { return setup_status() == "failed"; }));
  EXPECT_EQ(stored()["setup_state"]["message"], "interrupted: the daemon restarted while it ran");
  EXPECT_EQ(stored()["setup_state"]["runs"], 2);
}

TEST_F(WorkspaceLife, ARebuildDuringARunEndsItAndTheNextKickRunsItAgain) {
  create({{"setup", "sleep 6\n"}});
  ASSERT_TRUE(kyv_test::eventually([&] { return setup_status() == "running"; }, std::chrono::seconds(60)));
  auto rb = local("workspace_rebuild", {{"org", "acme"}, {"confirm", true}});
  ASSERT_EQ(rb.status, 200) << rb.body;
  // The cut-off run cannot store its end over the rebuilt state: it is told
  // as ended, an error.
  std::string row;
  ASSERT_TRUE(kyv_test::eventually([&] {
    row = serve_.sql("select level, message from history where kind = 'workspace.setup'");
    return !row.empty();
  }, std::chrono::seconds(60)));
  // Just one row is expected here. The second run sleeps 6 seconds before it can add its own, so
  // the poll has time to see the first alone.
  EXPECT_EQ(row, "error|workspace workspace: setup script ended\n");
  // The rebuilt workspace's pending run starts on a later kick, as run 2.
  ASSERT_TRUE(kyv_test::eventually([&] { return setup_status() == "succeeded"; }, std::chrono::seconds(90)))
      << stored().dump();
  EXPECT_EQ(stored()["setup_state"]["runs"], 2);
  EXPECT_TRUE(kyv_test::eventually([&] {
    return serve_.sql("select count(*) from history where kind = 'workspace.setup' and level = 'info'") == "1\n";
  }));
}

TEST_F(WorkspaceLife, ChangesGoToTheMachineAndTheRecord) {
  create({{"cpus", 2}, {"labels", {{"team", "a"}, {"x", "1"}}}, {"setup", "true\n"}});
  const std::string token = in_guest("cat /run/kyv/token");
  ASSERT_EQ(bearer(token, "workspace_update", {{"org", "acme"}}).status, 200);
  // Drops the requests made by creation, so the PATCH checks below see only what the updates send.
  sim_.clear_log();

  // A missing secret fails before anything is sent.
  auto missing = local("workspace_update", {{"org", "acme"}, {"secrets", {"nope"}}, {"cpus", 2}});
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_TRUE(message(missing).starts_with("secret nope: ")) << message(missing);
  EXPECT_TRUE(sim_.requests("PATCH").empty());

  // The same cpus need no confirm and are still sent; {} drops every label.
  auto u = local("workspace_update", {{"org", "acme"}, {"cpus", 2}, {"labels", json::object()}, {"setup", " \n"}});
  ASSERT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(result(u)["changed"],
            json::array({"cpus", "labels", "setup (runs on the next rebuild, or with workspace_setup_run)"}));
  auto patches = sim_.requests("PATCH", "/1.0/instances/workspace");
  ASSERT_EQ(patches.size(), 1u);
  const json body = json::parse(patches[0].value("body", "{}"));
  // A PATCH merges into the existing config, so a label merely left out would stay. Each dropped
  // label is therefore sent with an empty value, and the number 2 goes out as the string "2".
  EXPECT_EQ(body["config"], (json{{"limits.cpu", "2"}, {"user.team", ""}, {"user.x", ""}}));
  EXPECT_EQ(stored()["labels"], nullptr);
  EXPECT_FALSE(stored().contains("setup"));
  EXPECT_FALSE(stored().contains("setup_state"));

  // The token's new role holds from its next request.
  ASSERT_EQ(local("workspace_update", {{"org", "acme"}, {"token_role", "viewer"}}).status, 200);
  // The same token made this same call successfully at the top of the test. Only its role has
  // changed, with no rotation in between.
  EXPECT_EQ(bearer(token, "workspace_update", {{"org", "acme"}}).status, 403);
  EXPECT_EQ(bearer(token, "workspace_get", {{"org", "acme"}}).status, 200);
  auto owner = local("workspace_update", {{"org", "acme"}, {"token_role", "owner"}});
  EXPECT_EQ(message(owner), "token_role: viewer, member or admin (an owner's reach is for people)");
}

TEST_F(WorkspaceLife, CredentialsComeBackAfterARestartOutsideKyv) {
  create();
  in_guest("rm -f /run/kyv/token");
  // Restarted behind the daemon's back: a new init, so the next upkeep pass
  // writes the credentials again.
  auto op = sim_.request("PUT", "/1.0/instances/workspace/state?project=kyv-acme",
                         R"({"action":"restart","timeout":30})");
  ASSERT_LT(op.status, 300) << op.body;
  // The restart may run as a background operation. It has to finish before the polling below,
  // because in_guest() records a test failure for any call that isn't answered with 200.
  if (op.json().contains("operation")) sim_.wait(op.json()["operation"]);
  EXPECT_TRUE(kyv_test::eventually([&] { return in_guest("cat /run/kyv/token 2>/dev/null").starts_with("kyv_ws_"); },
                                   std::chrono::seconds(60)));
  EXPECT_NE(serve_.err().find("kyv serve: workspace acme/workspace: credentials delivered (pid "), std::string::npos)
      << serve_.err();
}

TEST_F(WorkspaceLife, ADeleteThatFailsOnTheHomeStillRevokesTheTokenOnDisk) {
  create();
  const std::string token = in_guest("cat /run/kyv/token");
  ASSERT_TRUE(token.starts_with("kyv_ws_"));
  // With prefix set, the fault hits every DELETE below the storage pools path, so removing the
  // home volume fails with a 500.
  sim_.add_fault({{"kind", "error"}, {"method", "DELETE"}, {"path", "/1.0/storage-pools/"}, {"prefix", true},
                  {"status", 500}, {"message", "boom"}});
  auto del = local("workspace_delete", {{"org", "acme"}, {"confirm", true}});
  EXPECT_NE(del.status, 200) << del.body;
  EXPECT_NE(bearer(token, "workspace_get", {{"org", "acme"}}).status, 200);
  // The call failed, yet the token must be gone from both places on disk: its own file and the
  // workspace record. The restart below then checks that the daemon doesn't bring it back.
  EXPECT_FALSE(fs::exists(serve_.state() / "orgs" / "acme" / "workspaces" / "workspace.token.age"));
  EXPECT_FALSE(stored().contains("token"));
  serve_.stop();
  ASSERT_TRUE(serve_.start(extra_, false)) << serve_.err();
  EXPECT_NE(bearer(token, "workspace_get", {{"org", "acme"}}).status, 200);
  // Asked again once incusd is well: the rest goes.
  sim_.clear_faults();
  // A repeated delete has to cope with a workspace that is already partly gone. Without keep_home
  // the home is deleted as well, and the record goes with it.
  auto again = local("workspace_delete", {{"org", "acme"}, {"confirm", true}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(result(again)["home_deleted"], true);
  EXPECT_FALSE(fs::exists(serve_.state() / "orgs" / "acme" / "workspaces" / "workspace.json"));
}

}  // namespace
