// Builds through kyv serve on the simulator with the host registry set up
// in it: the build script runs in a sandbox of the test builder image
// (BuildKit's commands stood in for by buildah), so the image in the
// registry is a real one; and a daemon stopped mid-build ends within its
// bound.
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/org/ensure.h"
#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "serve_support.h"
#include "support/build_images.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using daemon_test::Serve;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BuildServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = kyv_test::build_images::tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
    kyv_core::process::init();
    client.socket = sim.socket();
    client.op_timeout = 60s;
    port = kyv_test::build_images::setup_host_registry(sim, client, serve.state());
    kyv_core::org::ensure::ensure(client, kyv_core::org::OrgId::default_org(), {}, [](const std::string&) {});
    kyv_test::build_images::put_builder_image(sim);
    fs::create_directories(certs.path());
    fs::copy_file(serve.state() / "registry" / "ca.crt", certs.path() / "ca.crt");
    fs::create_directories(serve.state() / "dns");
  }

  void make_app(const std::string& run) const {
    fs::copy_file("/bin/busybox", ctx.path() / "busybox", fs::copy_options::overwrite_existing);
    std::ofstream(ctx.path() / "Dockerfile") << "FROM scratch\nCOPY busybox /bin/busybox\n"
                                             << "RUN [\"/bin/busybox\", \"sh\", \"-c\", \"" << run << "\"]\n";
  }

  json tool(const std::string& name, const json& args) const {
    auto r = serve.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    return json::parse(r.body)["result"];
  }

  // build_logs followed to the build's end: the last answer and every line.
  std::pair<json, std::vector<std::string>> follow(const std::string& id) const {
    json last;
    std::uint64_t since = 0;
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i) {
      last = tool("build_logs", {{"id", id}, {"since", since}, {"wait", 30}});
      for (const auto& l : last["lines"]) lines.push_back(l);
      since = last["next"];
      if (last["state"] != "running") break;
    }
    return {last, lines};
  }

  // What the stand-ins recorded on the app's build cache volume.
  std::string standins() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sim.state_dir() / "storage-pools" / "default" / "custom", ec))
      if (e.path().filename().string().ends_with("_build-cache-web")) return slurp(e.path() / "standins.log");
    return {};
  }

  kyv_test::Sim sim;
  Serve serve{sim};
  kyv_test::TempDir ctx, certs;
  kyv_core::client::Client client;
  std::uint16_t port = 0;
};

TEST_F(BuildServe, ABuildIsFollowedToItsImageInTheRegistry) {
  make_app("echo built > /hello");
  ASSERT_TRUE(serve.start()) << serve.err();
  json started = tool("build_run", {{"app", "web"}, {"context", ctx.path().string()}, {"builder", "dockerfile"},
                                    {"tag", "v1"}});
  const std::string id = started["id"];
  const auto [last, lines] = follow(id);
  ASSERT_EQ(last["state"], "succeeded") << last.dump() << "\n" << serve.err();
  const std::string digest = last["digest"];
  EXPECT_EQ(last["image"], "registry:web:v1@" + digest);
  EXPECT_FALSE(lines.empty());

  json listed = tool("registry_list", json::object());
  ASSERT_EQ(listed["repositories"].size(), 1u) << listed;
  EXPECT_EQ(listed["repositories"][0]["tags"][0]["digest"], digest);
  const auto raw = kyv_test::run_command(
      fmt::format("skopeo inspect --raw --cert-dir '{}' docker://127.0.0.1:{}/default/web:v1 | sha256sum",
                  certs.path().string(), port));
  ASSERT_EQ(raw.status, 0) << raw.out;
  EXPECT_EQ("sha256:" + raw.out.substr(0, 64), digest);

  const std::string err = serve.err();
  EXPECT_NE(err.find(fmt::format("kyv serve: build:web: build {} of web:v1 started by local", id)), std::string::npos)
      << err;
  EXPECT_NE(err.find("kyv serve: build:web: build of web:v1 succeeded: registry:web:v1@" + digest), std::string::npos)
      << err;
  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

// Two builds of one image, an app deployed from the first, then from the
// second twice (so the stack's own rollback no longer names the first): a
// platform admin's gc keeping no tag for its age keeps both, the one the
// app's stack runs and the one its first deployment ran. With the
// simulator's copy of the older image dropped, the rollback to the first
// deployment pulls it from the registry again and runs it.
TEST_F(BuildServe, GcKeepsWhatAnAppRunsAndRollsBackTo) {
  ASSERT_TRUE(serve.start()) << serve.err();
  std::map<std::string, std::string> digest;
  for (const char* tag : {"v1", "v2"}) {
    make_app(fmt::format("echo {} > /hello", tag));
    json started = tool("build_run", {{"app", "web"}, {"context", ctx.path().string()}, {"tag", tag}});
    const auto [last, lines] = follow(started["id"]);
    ASSERT_EQ(last["state"], "succeeded") << last.dump() << "\n" << serve.err();
    digest[tag] = last["digest"];
  }
  tool("project_create", {{"name", "shop"}});
  tool("app_create", {{"name", "site"},
                      {"project", "shop"},
                      {"source", {{"image", "registry:web:v1"}}},
                      {"command", {"/bin/busybox", "sleep", "3600"}}});
  auto deploy = [&] {
    json r = tool("app_deploy", {{"name", "site"}, {"wait", true}, {"timeout", "300s"}});
    EXPECT_EQ(r["deployment"]["status"], "done") << r << "\n" << serve.err();
    return r["deployment"];
  };
  EXPECT_EQ(deploy()["digest"], digest["v1"]);
  tool("app_update", {{"name", "site"}, {"source", {{"image", "registry:web:v2"}}}});
  EXPECT_EQ(deploy()["digest"], digest["v2"]);
  tool("app_env_set", {{"name", "site"}, {"env", "MODE=two\n"}});
  json third = deploy();
  EXPECT_EQ(third["image"], "registry:web:v2@" + digest["v2"]);

  json gc = tool("registry_gc", {{"keep", 0}});
  EXPECT_EQ(gc["deleted"], json::array()) << gc;
  const auto listed = kyv_test::run_command(fmt::format(
      "skopeo list-tags --cert-dir '{}' docker://127.0.0.1:{}/default/web", certs.path().string(), port));
  ASSERT_EQ(listed.status, 0) << listed.out;
  std::set<std::string> tags;
  const json listing = json::parse(listed.out);
  for (const auto& t : listing["Tags"]) {
    if (!t.get<std::string>().starts_with("kyv-keep-")) tags.insert(t.get<std::string>());
  }
  EXPECT_EQ(tags, (std::set<std::string>{"v1", "v2"}));

  // The pull the first deployment made is forgotten.
  const std::string v1 = digest["v1"].substr(std::string("sha256:").size());
  auto dropped = sim.request("DELETE", "/1.0/images/" + v1);
  ASSERT_EQ(dropped.status, 202) << dropped.body;
  sim.wait(dropped.json().at("operation").get<std::string>());
  json back = tool("app_rollback", {{"name", "site"}, {"deployment", 1}, {"wait", true}, {"timeout", "300s"}});
  EXPECT_EQ(back["deployment"]["rollback_of"], 1) << back;
  ASSERT_EQ(back["deployment"]["status"], "done") << back << "\n" << serve.err();
  EXPECT_EQ(back["deployment"]["digest"], digest["v1"]);
  bool pulled = false;
  for (const auto& img : sim.get("/1.0/images?recursion=1")) pulled = pulled || img.value("fingerprint", "") == v1;
  EXPECT_TRUE(pulled);
  json status = tool("stack_status", {{"name", "shop-production"}});
  ASSERT_FALSE(status["services"].empty()) << status;
  const json instances = status["services"][0]["instances"];
  ASSERT_EQ(instances.size(), 1u) << status;
  // The app's guest now runs from that image.
  const json inst = sim.get("/1.0/instances/" + instances[0]["name"].get<std::string>() + "?project=kyv-default");
  EXPECT_EQ(inst["config"].value("volatile.base_image", ""), v1) << inst.dump();
  EXPECT_EQ(serve.stop(SIGTERM), 0) << serve.err();
}

TEST_F(BuildServe, SigtermWhileABuildRunsEndsWithinTheBound) {
  make_app("sleep 300");
  ASSERT_TRUE(serve.start()) << serve.err();
  json started = tool("build_run", {{"app", "web"}, {"context", ctx.path().string()}, {"builder", "dockerfile"}});
  // Stopped once the RUN step sleeps.
  const auto until = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < until && standins().find("== buildctl\nbuild\n") == std::string::npos) {
    tool("build_logs", {{"id", started["id"]}, {"since", 0}, {"wait", 1}});
  }
  ASSERT_NE(standins().find("== buildctl\nbuild\n"), std::string::npos) << serve.err();
  EXPECT_EQ(tool("build_list", json::object())["builds"][0]["state"], "running");

  const auto began = std::chrono::steady_clock::now();
  ::kill(serve.pid(), SIGTERM);
  ASSERT_TRUE(serve.wait_exit(60s)) << serve.err();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 45s);
  EXPECT_EQ(serve.status, 0) << serve.err();
  const std::string err = serve.err();
  EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(err.find("did not stop"), std::string::npos) << err;
  EXPECT_NE(err.find("kyv serve: build:web: build of web:latest failed: "), std::string::npos) << err;
  // The build's guards ran: no sandbox is left.
  for (const auto& i : sim.get("/1.0/instances?recursion=1&all-projects=true"))
    EXPECT_FALSE(i["name"].get<std::string>().starts_with("build-")) << i["name"];
}

}  // namespace
