// The org router end to end: a control plane and two agents, each daemon
// on its own simulator, so where work was done shows in each simulator's
// log. Calls go to the control plane's socket as the local user.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kyv_core/error.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"
#include "fleet_box.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, which json::parse then rejects with an
// exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One tool call's reply. A body that is not a JSON object gives a null result and an empty message
// instead of throwing, so a test fails on its expectation and prints the body.
struct Answer {
  int status = 0;
  json body;
  json result() const { return body.is_object() && body.contains("result") ? body["result"] : json(nullptr); }
  std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
};

// Each of the three daemons has its own simulator, so a request that reached the wrong host shows
// up in that host's log or projects.
class OrgRouterServe : public ::testing::Test {
 protected:
  void SetUp() override {
    control_sim_.add_image({"base"});
    // The agents are enrolled in the control plane's state directory before its daemon starts, so
    // it comes up with both servers on record.
    auto fleet = servers::Servers::open(control_.state());
    for (daemon_test::FleetBox* b : {&a_, &b_}) {
      b->sim.add_image({"debian/12"});
      ASSERT_TRUE(b->enroll(*fleet));
    }
    ASSERT_TRUE(control_.start({}, false)) << control_.err();
  }

  // Does not check the status, so tests can examine refusals; a reply that is not JSON becomes a
  // discarded value, not an exception.
  Answer call(const std::string& tool, const json& args) const {
    const auto c = control_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
    return {c.status, json::parse(c.body, nullptr, false)};
  }
  json ok(const std::string& tool, const json& args) const {
    const Answer a = call(tool, args);
    EXPECT_EQ(a.status, 200) << tool << ": " << a.body.dump();
    return a.result();
  }
  // The placements the control plane saved.
  json placements() const { return json::parse(slurp(control_.state() / "servers" / "placement.json")); }
  // The orgs an agent holds; it writes its list at the first placement.
  json agent_orgs(const daemon_test::FleetBox& b) const {
    // No file counts as no orgs, so an agent that was never given one compares equal to an empty
    // array.
    const fs::path p = b.agent.state() / "agent" / "orgs.json";
    return fs::exists(p) ? json::parse(slurp(p)) : json::array();
  }
  // Whether the org's incus project exists in that simulator.
  static bool project_in(const kyv_test::Sim& sim, const std::string& org) {
    // The project's name is the org's with "kyv-" in front: acme is looked up as kyv-acme.
    return sim.request("GET", "/1.0/projects/kyv-" + org).status == 200;
  }

  kyv_test::Sim control_sim_;
  daemon_test::Serve control_{control_sim_};
  daemon_test::FleetBox a_{"a"};
  daemon_test::FleetBox b_{"b"};
};

TEST_F(OrgRouterServe, AnOrgOnServerARunsItsWorkThere) {
  const json made = ok("org_create", {{"org", "acme"}, {"server", "a"}});
  EXPECT_EQ(made["server"], "a") << made;
  EXPECT_EQ(made["name"], "acme") << made;
  const json on_a = {{"kind", "server"}, {"server", "a"}, {"isolation", "own-host"}};
  EXPECT_EQ(made["placement"], on_a) << made;
  EXPECT_EQ(placements(), json({{"acme", "a"}}));
  EXPECT_EQ(agent_orgs(a_), json::array({"acme"}));
  EXPECT_TRUE(project_in(a_.sim, "acme"));
  EXPECT_FALSE(project_in(b_.sim, "acme"));
  EXPECT_FALSE(project_in(control_sim_, "acme"));

  // Cleared after the creation, so the checks for absent requests below cover only the sandbox and
  // the stack.
  control_sim_.clear_log();
  b_.sim.clear_log();
  ok("sandbox_create", {{"org", "acme"}, {"spec", {{"container_name", "box"}, {"image", "debian/12"}}}});
  // A file whose text holds "$HOME" keeps it: the server interpolates the
  // compose text it is sent, so the router doubled the dollar.
  const json file = {{"services",
                      {{"web",
                        {{"image", "base"},
                         {"command", {"sleep", "infinity"}},
                         {"environment", {{"WHERE", "$HOME/data"}, {"PRICE", "5$"}}}}}}}};
  // The instances are listed right after this call, so it waits for the deployment.
  ok("stack_deploy", {{"org", "acme"}, {"name", "shop"}, {"file", file}, {"wait", true}, {"timeout", "2m"}});
  json instances = a_.sim.get("/1.0/instances?recursion=1&project=kyv-acme");
  std::set<std::string> names;
  std::string replica_config;
  for (const auto& i : instances) {
    names.insert(i["name"].get<std::string>());
    // The replica's name is not fixed here; whichever instance is not the sandbox is taken for it.
    // The count of two below makes that choice unambiguous.
    if (i["name"] != "box") replica_config = i["config"].dump();
  }
  EXPECT_TRUE(names.contains("box")) << instances.dump();
  EXPECT_EQ(names.size(), 2u) << instances.dump();
  // Doubling and interpolation must cancel out exactly: "$HOME/data" travels as "$$HOME/data" and
  // ends as it began. An expanded variable fails this line, a leftover "$$" the next one.
  EXPECT_NE(replica_config.find("$HOME/data"), std::string::npos) << replica_config;
  EXPECT_EQ(replica_config.find("$$"), std::string::npos) << replica_config;
  EXPECT_TRUE(control_sim_.requests("POST", "/1.0/instances").empty());
  EXPECT_TRUE(b_.sim.requests("POST", "/1.0/instances").empty());
  EXPECT_EQ(control_sim_.requests("", "/1.0/instances/box").size(), 0u);

  // org_get: the server's view with this host's side added; the members
  // are this host's, the server knows none.
  {
    // Adds the member straight to the control plane's database. The server never hears of it, so
    // the count of 1 in org_get can only come from this side.
    auto store = kyv_server::auth::AuthStore::open_with(control_.state() / "kyv.db", {});
    const auto u = store->create_user("ann@example.com", "Ann", std::nullopt, false);
    store->set_member(OrgId::parse("acme"), u.id, kyv_server::auth::Role::Member);
  }
  const json got = ok("org_get", {{"org", "acme"}});
  EXPECT_EQ(got["name"], "acme");
  EXPECT_EQ(got["server"], "a");
  EXPECT_EQ(got["placement"], on_a) << got;
  EXPECT_EQ(got["members"], 1) << got;
  EXPECT_EQ(got["stacks"], json::array({"shop"})) << got;

  // Moving is refused naming where it runs; the same server passes on
  // without `server` (the agent's org_update knows no such key).
  for (const json& elsewhere : {json{{"placement", "local"}}, json{{"server", "b"}}}) {
    // The loop's element is const; the copy lets the org be added to either spelling of a new
    // place.
    json args = elsewhere;
    args["org"] = "acme";
    const Answer moved = call("org_update", args);
    EXPECT_EQ(moved.status, 400) << moved.body;
    EXPECT_EQ(moved.message(),
              "org acme runs on a; moving an org is not supported (docs/concepts/placement.md#moving-an-org: remove "
              "its workloads, delete it, create it again where it should run, restore its data)");
  }
  const json same = ok("org_update", {{"org", "acme"}, {"server", "a"}, {"instances", 20}});
  EXPECT_EQ(same["server"], "a") << same;
  EXPECT_EQ(placements(), json({{"acme", "a"}}));

  // A creation of a placed name, and of an org this host holds itself.
  const Answer again = call("org_create", {{"org", "acme"}, {"server", "b"}});
  // The name is already taken, so asking for the other server is a conflict, not a move.
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_NE(again.message().find("org acme"), std::string::npos) << again.body;
  ok("org_create", {{"org", "home"}});
  const Answer local = call("org_create", {{"org", "home"}, {"server", "a"}});
  EXPECT_EQ(local.status, 409) << local.body;
  EXPECT_NE(local.message().find("org home (on this host)"), std::string::npos) << local.body;
  // The refusal has to come before server a is told anything, or a project would be left there.
  EXPECT_FALSE(project_in(a_.sim, "home"));
  const Answer nowhere = call("org_create", {{"org", "beta"}, {"server", "zed"}});
  EXPECT_EQ(nowhere.status, 404) << nowhere.body;
  EXPECT_EQ(placements(), json({{"acme", "a"}}));
  // A remote creation that fails leaves no placement behind.
  const Answer bad = call("org_create", {{"org", "beta"}, {"server", "a"}, {"cpus", 0}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(placements(), json({{"acme", "a"}}));
  EXPECT_EQ(agent_orgs(a_), json::array({"acme"}));
}

TEST_F(OrgRouterServe, TenCreationsOfOneOrgPlaceItOnce) {
  // Sized before the threads start: each one writes only its own element, so the vector never
  // grows under them and needs no lock.
  std::vector<Answer> answers(10);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
      // i is captured by value because the loop goes on changing it. Odd numbers ask for a and
      // even ones for b, five calls each.
      threads.emplace_back([&, i] { answers[i] = call("org_create", {{"org", "race"}, {"server", i % 2 ? "a" : "b"}}); });
    }
    for (auto& t : threads) t.join();
  }
  int created = 0;
  std::string winner;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++created;
      // Which server wins depends on timing, so the name is taken from the successful answer and
      // the checks below follow it.
      winner = a.result()["server"];
      continue;
    }
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_NE(a.message().find("org race"), std::string::npos) << a.body;
  }
  // Has to stop the test: with no creation winner would be empty, and the lines below would treat
  // b as the winner.
  ASSERT_EQ(created, 1);
  EXPECT_EQ(placements(), json({{"race", winner}}));
  const daemon_test::FleetBox& won = winner == "a" ? a_ : b_;
  const daemon_test::FleetBox& lost = winner == "a" ? b_ : a_;
  EXPECT_TRUE(project_in(won.sim, "race"));
  EXPECT_FALSE(project_in(lost.sim, "race"));
  EXPECT_EQ(agent_orgs(won), json::array({"race"}));
  EXPECT_EQ(agent_orgs(lost), json::array());
}

TEST_F(OrgRouterServe, DeletionCleansUpBothSidesAndARetryFinishesAfterAFailureHere) {
  ok("org_create", {{"org", "acme"}, {"server", "a"}});
  const fs::path db = control_.state() / "kyv.db";
  ASSERT_NE(control_.sql("SELECT 1").find("1"), std::string::npos);
  // Folds stderr into the output, so an sqlite3 error shows up in the text being compared.
  auto sql = [&](const std::string& q) {
    return kyv_test::run_command(
        fmt::format("sqlite3 {} {} 2>&1", daemon_test::shell_quote(db.string()), daemon_test::shell_quote(q)));
  };
  // Shows that the control plane keeps a row of its own for a remote org; the count of 0 further
  // down is then a real removal.
  EXPECT_EQ(sql("SELECT name FROM orgs WHERE name = 'acme'").out, "acme\n");

  // The identity store refuses the deletion once: the server has deleted
  // the org by then, the placement stays.
  ASSERT_EQ(sql("CREATE TRIGGER hold BEFORE DELETE ON orgs BEGIN SELECT RAISE(ABORT, 'held by the test'); END;").status,
            0);
  const Answer failed = call("org_delete", {{"org", "acme"}});
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_NE(failed.message().find("held by the test"), std::string::npos) << failed.body;
  // The deletion runs in the order server, identity store, placement. The placement has to go
  // last: it is what still routes the retry to server a after a failure in between.
  EXPECT_FALSE(project_in(a_.sim, "acme"));
  EXPECT_EQ(placements(), json({{"acme", "a"}}));
  ASSERT_EQ(sql("DROP TRIGGER hold;").status, 0);

  // The server no longer knows the org, and the retry counts that as done, not as an error; the
  // note tells the caller so.
  const json retried = ok("org_delete", {{"org", "acme"}});
  EXPECT_EQ(retried["deleted"], true) << retried;
  EXPECT_EQ(retried["notes"], json::array({"the server no longer had org acme; cleaned up here"})) << retried;
  EXPECT_EQ(placements(), json::object());
  EXPECT_EQ(agent_orgs(a_), json::array());
  EXPECT_EQ(sql("SELECT count(*) FROM orgs WHERE name = 'acme'").out, "0\n");
  // Gone everywhere: now an org nobody places, deleted here as any other.
  EXPECT_EQ(call("org_delete", {{"org", "acme"}}).status, 404);

  // A plain deletion: the server's answer, no notes added.
  ok("org_create", {{"org", "beta"}, {"server", "b"}});
  const json deleted = ok("org_delete", {{"org", "beta"}});
  EXPECT_EQ(deleted["deleted"], true) << deleted;
  // The notes may be missing or hold other remarks; only the one about a retry must not appear.
  for (const auto& n : deleted.value("notes", json::array())) {
    EXPECT_EQ(n.get<std::string>().find("cleaned up here"), std::string::npos) << deleted;
  }
  EXPECT_FALSE(project_in(b_.sim, "beta"));
  EXPECT_EQ(placements(), json::object());
}

TEST_F(OrgRouterServe, AnOrgWhoseServerIsDownAnswersTheConnectionErrorAndNothingRunsHere) {
  ok("org_create", {{"org", "acme"}, {"server", "a"}});
  // SIGKILL gives the agent no chance to shut down in order, so the control plane still has it on
  // record and finds out only by connecting.
  a_.agent.stop(SIGKILL);
  control_sim_.clear_log();
  const auto began = std::chrono::steady_clock::now();
  const Answer down = call("sandbox_create", {{"org", "acme"}, {"spec", {{"container_name", "box"}, {"image", "base"}}}});
  // A generous bound: the point is that a dead server ends in an error instead of a call that
  // hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(down.status, 500) << down.body;
  EXPECT_NE(down.message().find("reach server a (connect)"), std::string::npos) << down.body;
  // No fallback to this host: its simulator saw neither an instance request nor a look at the
  // org's project.
  EXPECT_TRUE(control_sim_.requests("", "/1.0/instances").empty()) << control_sim_.log().dump();
  EXPECT_TRUE(control_sim_.requests("", "/1.0/projects/kyv-acme").empty()) << control_sim_.log().dump();
}

}  // namespace
