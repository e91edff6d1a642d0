// Library mode's methods through the serve loop: those that need no
// incusd, the volume methods against the simulated incusd, the bounds on
// input lines, and params refused before any work starts.
#include <fstream>

#include <gtest/gtest.h>

#include "kyv_core/rpc.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/rpc/loop.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_core::rpc {
namespace {

using nlohmann::json;

using kyv_test::req;

// A client whose incusd is not there.
client::Client unreachable(const kyv_test::TempDir& dir) {
  // The path lies in the test's own temporary directory, where the tests create no socket, so
  // connecting fails even on a machine that runs incusd.
  client::Client c;
  c.socket = dir.path() / "no-incusd.sock";
  return c;
}

// One loop answers the whole sequence, so the test also shows that a failed request leaves the
// server able to serve the next one.
TEST(RpcMethods, WithoutIncusd) {
  kyv_test::TempDir dir;
  {
    std::ofstream f(dir.path() / "kyv.yaml");
    f << "name: demo\nservices:\n  web:\n    image: debian/12\n";
  }
  kyv_test::RpcLoop loop(unreachable(dir));
  // RpcLoop's constructor has already taken this line off the pipe. The literal pins the version,
  // so a version bump has to change it here.
  EXPECT_EQ(loop.hello(), R"({"kyv":"1.8.0","protocol":1})");
  loop.send(req(1, "version", json{{"ignored", true}}));
  EXPECT_EQ(loop.reply(1)["result"], hello());
  loop.send(req(2, "schema", "whatever"));
  EXPECT_EQ(loop.reply(2)["result"], spec::compose_schema());

  const std::string file = (dir.path() / "kyv.yaml").string();
  loop.send(req(3, "compose.load", json{{"files", {file}}}));
  auto r = loop.reply(3);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["name"], "demo");
  EXPECT_EQ(r["result"]["files"], json::array({file}));
  EXPECT_EQ(r["result"]["base_dir"], dir.path().string());
  EXPECT_EQ(r["result"]["file"]["services"]["web"]["image"], "debian/12");

  // Only the presence of an error is checked, so its code and wording can change without breaking
  // this.
  loop.send(req(4, "compose.load", json{{"files", {(dir.path() / "missing.yaml").string()}}}));
  EXPECT_TRUE(loop.reply(4).contains("error"));

  for (const char* method : {"volume.list", "prune", "sandbox.list", "sandbox.get"}) {
    // The params must be valid for each method, or the reply would be "invalid" instead of
    // "connect". The list methods get null, which req turns into a request without params.
    json p = std::string(method) == "prune" ? json{{"label", "dir"}} : json{{"name", "web"}};
    if (std::string(method).ends_with("list")) p = nullptr;
    loop.send(req(method, method, p));
    auto e = loop.reply(method);
    EXPECT_EQ(e["error"]["code"], "connect") << e.dump();
    EXPECT_EQ(e["error"]["data"]["socket"], (dir.path() / "no-incusd.sock").string());
  }
}

// With no incusd to reach, a sandbox or volume request that started work before reading its params
// would answer "connect", so the "invalid" code shows the order.
TEST(RpcMethods, ParamsAreReadFirst) {
  kyv_test::TempDir dir;
  kyv_test::RpcLoop loop(unreachable(dir));
  struct Case {
    std::string method;
    json params;
    std::string message;
  };
  // A null here makes req leave params out. The braces {1, 2} build a JSON array, giving two of
  // the three positional elements, while {{"name", 1}} builds an object.
  const Case cases[] = {
      {"sandbox.get", nullptr, "params: missing field `name`"},
      {"sandbox.get", "web", R"(params: invalid type: string "web", expected struct NameParams)"},
      {"sandbox.remove_device", json::object(), "params: missing field `name`"},
      {"sandbox.stop", {{"name", "web"}, {"timeout", 30}}, "params: invalid type: integer `30`, expected a string"},
      {"volume.get", {{"name", 1}}, "params: invalid type: integer `1`, expected a string"},
      {"volume.create", {{"name", "d"}, {"config", {{"size", 5}}}}, "params: invalid type: integer `5`, expected a string"},
      {"compose.load", {{"files", {1}}}, "params: invalid type: integer `1`, expected path string"},
      {"prune", {{"label", "x"}, {"dry_run", "no"}}, R"(params: invalid type: string "no", expected a boolean)"},
      {"exec.write", {{"exec", 1}}, "params: missing field `data`"},
      {"exec.resize", {1, 2}, "params: invalid length 2, expected struct ExecResizeParams with 3 elements"},
      {"sandbox.exec", {{"name", "web"}}, "params: missing field `argv`"},
  };
  int id = 0;
  for (const auto& c : cases) {
    loop.send(req(++id, c.method, c.params));
    // The whole error object is compared, so an added member such as "data" would fail too.
    EXPECT_EQ(loop.reply(id)["error"], (json{{"code", "invalid"}, {"message", c.message}})) << c.method;
  }
  // An exec refused for its params leaves no entry behind.
  loop.send(req("w", "exec.write", json{{"exec", id}, {"data", ""}}));
  // After the loop id is 11, the id of the refused sandbox.exec. The empty data string counts as
  // present, so this request passes its own params check and reaches the lookup.
  EXPECT_EQ(loop.reply("w")["error"]["code"], "not_found");
}

TEST(RpcMethods, LineBounds) {
  // The id is null although the skipped line carries id 1, so the test takes this reply with
  // line() rather than reply(1).
  const std::string kTooLong =
      R"j({"error":{"code":"invalid","message":"line too long: more than 100 bytes (skipped)"},"id":null})j";
  kyv_core::rpc::Limits limits;
  limits.max_line = 100;
  kyv_test::RpcLoop loop({}, Methods::standard(), limits);
  std::string big = R"({"id":1,"method":"version","params":")" + std::string(200, 'x') + "\"}";
  // The line is 239 bytes: 37 of prefix, 200 of padding and 2 to close. Its first 50 bytes are
  // under the bound, so the length has to be counted across separate reads.
  loop.write(big.substr(0, 50));
  // The next request shares a write with the tail of the long line, so skipping must stop exactly
  // at the line feed.
  loop.write(big.substr(50) + "\n" + R"({"id":2,"method":"version"})" + "\n");
  EXPECT_EQ(loop.line(), kTooLong);
  EXPECT_EQ(loop.reply(2)["result"], hello());
  // Exactly at the bound is read.
  std::string fits = R"({"id":3,"method":"version","params":")";
  // The padding is 100 - 37 - 2 = 61 bytes. The line feed added on writing does not count towards
  // the bound.
  fits += std::string(100 - fits.size() - 2, 'y') + "\"}";
  ASSERT_EQ(fits.size(), 100u);
  loop.write(fits + "\n");
  EXPECT_EQ(loop.reply(3)["result"], hello());
  // A last line without a line feed is bounded too.
  loop.write(big);
  // Closing the input ends the unfinished line, and exactly one refusal may come out of it.
  auto rest = loop.finish();
  EXPECT_EQ(rest, std::vector<std::string>{kTooLong});
}

// Each test gets a fresh fixture, so it has its own Sim. The loop is a local of the test body, so
// its thread is joined before sim is destroyed.
class RpcVolumes : public ::testing::Test {
 protected:
  void SetUp() override { client.socket = sim.socket(); }
  kyv_test::Sim sim;
  client::Client client;
};

TEST_F(RpcVolumes, CreateGetListRemove) {
  kyv_test::RpcLoop loop(client);
  loop.send(req(1, "volume.create", json{{"name", "data"}, {"config", {{"size", "1GiB"}}}}));
  EXPECT_EQ(loop.reply(1)["result"], (json{{"created", true}, {"pool", "default"}}));
  // Creating an existing volume succeeds with created false. This request has no config, and the
  // get below shows that the first size, 1GiB, is kept.
  loop.send(req(2, "volume.create", json{{"name", "data"}}));
  EXPECT_EQ(loop.reply(2)["result"], (json{{"created", false}, {"pool", "default"}}));

  loop.send(req(3, "volume.get", json{{"name", "data"}}));
  auto got = loop.reply(3)["result"];
  EXPECT_EQ(got["name"], "data");
  EXPECT_EQ(got["pool"], "default");
  EXPECT_EQ(got["config"]["size"], "1GiB");

  loop.send(req(4, "volume.list", json::array()));
  auto listed = loop.reply(4)["result"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], got);

  // An unknown pool is "invalid" for volume.get but "not_found" for volume.list at the end of this
  // test.
  loop.send(req(5, "volume.get", json{{"name", "data"}, {"pool", "nope"}}));
  EXPECT_EQ(loop.reply(5)["error"]["code"], "invalid");

  loop.send(req(6, "volume.remove", json{{"name", "data"}}));
  EXPECT_EQ(loop.reply(6)["result"], nullptr);
  loop.send(req(7, "volume.get", json{{"name", "data"}}));
  EXPECT_EQ(loop.reply(7)["error"],
            (json{{"code", "not_found"}, {"message", "volume data in pool default not found"}}));

  loop.send(req(8, "volume.list", json{{"pool", "nope"}}));
  EXPECT_EQ(loop.reply(8)["error"]["code"], "not_found");
}

// An incusd without storage pools is fine for listing, which gives an empty array, but an error
// for creating.
TEST_F(RpcVolumes, NoPoolsListsNothing) {
  json envelope = {{"type", "sync"}, {"status", "Success"}, {"status_code", 200}, {"operation", ""},
                   {"error_code", 0}, {"error", ""}, {"metadata", json::array()}};
  // The fault has to be in place before the first request, since it supplies the body that the
  // pool query gets: a successful reply with empty metadata.
  sim.add_fault({{"kind", "raw_body"}, {"method", "GET"}, {"path", "/1.0/storage-pools"}, {"status", 200},
                 {"message", envelope.dump()}});
  kyv_test::RpcLoop loop(client);
  loop.send(req(1, "volume.list"));
  EXPECT_EQ(loop.reply(1), (json{{"id", 1}, {"result", json::array()}}));
  loop.send(req(2, "volume.create", json{{"name", "data"}}));
  EXPECT_EQ(loop.reply(2)["error"]["code"], "invalid");  // no pool to choose
}

}  // namespace
}  // namespace kyv_core::rpc
