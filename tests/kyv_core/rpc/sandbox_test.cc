// Library mode's sandbox and prune methods against the simulated incusd.
#include <fstream>

#include <gtest/gtest.h>

#include "kyv_core/rpc.h"
#include "kyv_core/rpc/loop.h"
#include "kyv_core/sandbox/engine_fixture.h"

namespace kyv_core::rpc {
namespace {

using nlohmann::json;

using kyv_test::req;

// Registers the image alias "base" before each test, so that specs and compose files can name it.
// status() asks the fixture's instance() rather than an RPC method, which lets a test compare a
// reply with its effect.
class RpcSandbox : public kyv_test::EngineTest {
 protected:
  RpcSandbox() { sim.add_image({"base"}); }
  std::string status(const std::string& name) { return instance(name)["status"].get<std::string>(); }
};

// The five requests share one spec and depend on their order: the first makes web, and the later
// ones meet it as an existing sandbox. That is why the second create is refused while ensure
// succeeds with created false.
TEST_F(RpcSandbox, CreateEnsureAndExisting) {
  kyv_test::RpcLoop loop(client);
  json spec = {{"container_name", "web"}, {"image", "base"}};
  loop.send(req(1, "sandbox.create", json{{"spec", spec}, {"wait_ready", false}, {"prune_devices", true}}));
  auto r = loop.reply(1, std::chrono::seconds(60));
  // The stop matters because operator[] on a non-const json inserts a missing key as null. Without
  // it a failed call would only show up below as null differing from "web", with the server's
  // error lost.
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["name"], "web");
  // Progress came first, as events of the request.
  EXPECT_FALSE(loop.events(1).empty());

  loop.send(req(2, "sandbox.create", json{{"spec", spec}, {"wait_ready", false}}));
  EXPECT_EQ(loop.reply(2)["error"], (json{{"code", "already_exists"}, {"message", "sandbox web already exists"}}));

  loop.send(req(3, "sandbox.ensure", json{{"spec", spec}, {"wait_ready", false}}));
  r = loop.reply(3, std::chrono::seconds(60));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["info"]["name"], "web");
  EXPECT_EQ(r["result"]["report"]["name"], "web");
  EXPECT_EQ(r["result"]["report"]["created"], false);

  loop.send(req(4, "sandbox.plan", json{{"spec", spec}}));
  r = loop.reply(4);
  EXPECT_EQ(r["result"]["name"], "web");
  EXPECT_TRUE(r["result"].contains("actions"));

  loop.send(req(5, "sandbox.resolve", json{{"spec", spec}}));
  EXPECT_EQ(loop.reply(5)["result"]["name"], "web");
}

TEST_F(RpcSandbox, LifecycleAndLookups) {
  // The config key user.team is what comes back as the label team in the sandbox.get reply below,
  // without its user. prefix.
  sim.add_instance("web", "default", "Running", "container", json{{"config", {{"user.team", "blue"}}}});
  sim.add_instance("db", "default", "Stopped");
  kyv_test::RpcLoop loop(client);

  loop.send(req(1, "sandbox.get", json{{"name", "nope"}}));
  EXPECT_EQ(loop.reply(1)["error"], (json{{"code", "not_found"}, {"message", "sandbox nope not found"}}));
  // Parameters may also be positional: the array ["web"] stands for {"name": "web"}.
  loop.send(req(2, "sandbox.get", json::array({"web"})));
  auto info = loop.reply(2)["result"];
  EXPECT_EQ(info["name"], "web");
  EXPECT_EQ(info["status"], "Running");
  EXPECT_EQ(info["labels"], (json{{"team", "blue"}}));

  struct Listing {
    json params;
    std::vector<std::string> names;
  };
  // Null and an empty array both mean no filter. The label "team" matches any instance that has
  // the key, while "team=red" also compares the value, so web with blue drops out. The names are
  // compared in order: db comes first although web was added first.
  const Listing listings[] = {
      {nullptr, {"db", "web"}},
      {json::array(), {"db", "web"}},
      {json{{"labels", {"team"}}}, {"web"}},
      {json{{"labels", {"team=red"}}}, {}},
  };
  // Incremented before use, so the four rows take ids 11 to 14, clear of the ids 1 and 2 above and
  // of those from 20 on below.
  int id = 10;
  for (const auto& l : listings) {
    loop.send(req(++id, "sandbox.list", l.params));
    std::vector<std::string> names;
    // Copied into a named value because the reply is a temporary: a loop straight over its
    // "result" member would walk an object that is already destroyed.
    const json listed = loop.reply(id)["result"];
    for (const auto& s : listed) names.push_back(s["name"]);
    EXPECT_EQ(names, l.names) << l.params.dump();
  }

  // An unreadable timeout touches nothing.
  loop.send(req(20, "sandbox.stop", json{{"name", "web"}, {"timeout", "soon"}}));
  EXPECT_EQ(loop.reply(20)["error"]["message"], R"(invalid duration "soon" (use e.g. 90s, 5m, 1h))");
  EXPECT_EQ(status("web"), "Running");

  loop.send(req(21, "sandbox.stop", json{{"name", "web"}, {"timeout", "5s"}}));
  EXPECT_EQ(loop.reply(21, std::chrono::seconds(60))["result"], nullptr);
  EXPECT_EQ(status("web"), "Stopped");

  // web was stopped just above, so it can't become ready, and the short ready_timeout turns the
  // wait into a not_ready error.
  loop.send(req(22, "sandbox.wait_ready", json{{"name", "web"}, {"ready_timeout", "500ms"}}));
  EXPECT_EQ(loop.reply(22, std::chrono::seconds(60))["error"]["code"], "not_ready");

  loop.send(req(23, "sandbox.start", json{{"name", "web"}}));
  EXPECT_EQ(loop.reply(23, std::chrono::seconds(60))["result"], nullptr);
  loop.send(req(24, "sandbox.wait_ready", json{{"name", "web"}}));
  EXPECT_EQ(loop.reply(24, std::chrono::seconds(60))["result"], nullptr);

  loop.send(req(25, "sandbox.restart", json{{"name", "web"}}));
  EXPECT_EQ(loop.reply(25, std::chrono::seconds(90))["result"], nullptr);
  EXPECT_EQ(status("web"), "Running");

  // Removing a device that isn't there is no error; the reply says so with removed false.
  loop.send(req(26, "sandbox.remove_device", json{{"name", "web"}, {"device", "nothing"}}));
  EXPECT_EQ(loop.reply(26)["result"], (json{{"removed", false}}));

  // The restart left web running, so a plain remove is refused and changes nothing. The same call
  // with force then succeeds, and the last lookup confirms it.
  loop.send(req(27, "sandbox.remove", json{{"name", "web"}}));
  EXPECT_EQ(loop.reply(27)["error"]["message"], "web is running; stop it first or force removal");
  loop.send(req(28, "sandbox.remove", json{{"name", "web"}, {"force", true}}));
  EXPECT_EQ(loop.reply(28, std::chrono::seconds(60))["result"], nullptr);
  loop.send(req(29, "sandbox.get", json{{"name", "web"}}));
  EXPECT_EQ(loop.reply(29)["error"]["code"], "not_found");
}

TEST_F(RpcSandbox, PruneReportsBeforeItsReply) {
  // The label dir holds a path, and prune picks the instances whose path no longer exists. The
  // path of gone was never made, while kept points at the simulator's own directory, so only gone
  // is reported.
  sim.add_instance("gone", "default", "Stopped", "container",
                   json{{"config", {{"user.dir", (sim.dir() / "no-such-dir").string()}}}});
  sim.add_instance("kept", "default", "Stopped", "container", json{{"config", {{"user.dir", sim.dir().string()}}}});
  kyv_test::RpcLoop loop(client);
  loop.send(req(1, "prune", json{{"label", "dir"}}));
  auto r = loop.reply(1);
  ASSERT_EQ(r["result"].size(), 1u) << r.dump();
  EXPECT_EQ(r["result"][0]["name"], "gone");
  EXPECT_EQ(r["result"][0]["deleted"], false);  // a dry run unless told otherwise
  EXPECT_EQ(loop.events(1).size(), 1u);
  // This also proves that the dry run deleted nothing: gone must still be there to be listed
  // again, now with deleted true.
  loop.send(req(2, "prune", json{{"label", "dir"}, {"dry_run", false}}));
  r = loop.reply(2, std::chrono::seconds(60));
  EXPECT_EQ(r["result"][0]["deleted"], true) << r.dump();
  loop.send(req(3, "sandbox.get", json{{"name", "gone"}}));
  EXPECT_EQ(loop.reply(3)["error"]["code"], "not_found");
}

}  // namespace
}  // namespace kyv_core::rpc

namespace kyv_core::rpc {
namespace {

TEST_F(RpcSandbox, ComposeUpPlanDown) {
  {
    // The inner scope closes the stream, which flushes the file before the server is asked to read
    // it.
    std::ofstream f(sim.dir() / "kyv.yaml");
    f << "name: demo\nservices:\n  web:\n    image: base\n";
  }
  // Braces around a single string make a json array of one element, so files is a list holding one
  // path.
  json files = {(sim.dir() / "kyv.yaml").string()};
  kyv_test::RpcLoop loop(client);
  loop.send(req(1, "compose.up", json{{"files", files}, {"wait_ready", false}}));
  auto r = loop.reply(1, std::chrono::seconds(90));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  ASSERT_EQ(r["result"].size(), 1u);
  EXPECT_EQ(r["result"][0]["service"], "web");
  EXPECT_EQ(r["result"][0]["report"]["created"], true);
  EXPECT_FALSE(loop.events(1).empty());

  loop.send(req(2, "compose.plan", json{{"files", files}}));
  r = loop.reply(2, std::chrono::seconds(60));
  ASSERT_TRUE(r.contains("result")) << r.dump();
  ASSERT_EQ(r["result"].size(), 1u);
  EXPECT_TRUE(r["result"][0].contains("actions"));

  loop.send(req(3, "compose.down", json{{"files", files}}));
  r = loop.reply(3, std::chrono::seconds(60));
  EXPECT_EQ(r, (json{{"id", 3}, {"result", nullptr}}));
  // Events are looked up by request id, so those of compose.up under id 1 can't satisfy the check
  // for compose.down.
  auto events = loop.events(3);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back()["data"].get<std::string>().find("deleted"), std::string::npos) << events.back().dump();
}

}  // namespace
}  // namespace kyv_core::rpc
