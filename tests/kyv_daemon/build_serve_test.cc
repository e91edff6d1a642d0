// Builds through kyv serve on the simulator with the host registry set up
// in it: the build script runs in a sandbox of the test builder image
// (BuildKit's commands stood in for by buildah), so the image in the
// registry is a real one; and a daemon stopped mid-build ends within its
// bound.
#include <signal.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_apps/build/builder_image.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "serve_support.h"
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
    for (const char* tool : {"buildah", "skopeo", "umoci"})
      if (kyv_test::run_command(fmt::format("command -v {} >/dev/null", tool)).status != 0)
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "busybox-static is not installed (scripts/install-deps)";
    kyv_core::process::init();
    client.socket = sim.socket();
    client.op_timeout = 60s;
    std::string image(kyv_core::registry::kRegistryImage);
    sim.request("POST", "/sim/remote-images",
                json{{"server", "https://docker.io"},
                     {"protocol", "oci"},
                     {"aliases", {"library/" + image.substr(std::string("docker:").size())}},
                     {"type", "container"}}
                    .dump());
    port = static_cast<std::uint16_t>(kyv_test::free_port());
    kyv_core::registry::setup(client, serve.state(), port, false, [](const std::string&) {});
    kyv_core::org::ensure::ensure(client, kyv_core::org::OrgId::default_org(), {}, [](const std::string&) {});
    put_builder_image();
    fs::create_directories(certs.path());
    fs::copy_file(serve.state() / "registry" / "ca.crt", certs.path() / "ca.crt");
    fs::create_directories(serve.state() / "dns");
  }

  // The test builder image under the real alias.
  void put_builder_image() {
    const fs::path dir = kyv_test::source_dir() / "tests/support/builder";
    json files = json::array();
    for (const char* tool : {"buildkitd", "buildctl", "railpack", "nixpacks"})
      files.push_back({{"path", std::string("/usr/local/bin/") + tool}, {"content", slurp(dir / tool)}, {"mode", 0755}});
    files.push_back({{"path", "/etc/containers/policy.json"}, {"content", slurp(dir / "policy.json")}});
    files.push_back({{"path", "/etc/kyv-builder"}, {"content", "buildkit=test\nrailpack=test\nnixpacks=test\n"}});
    files.push_back({{"path", "/etc/buildkit/buildkitd.toml"}, {"content", ""}});
    const auto r = sim.request("POST", "/sim/images",
                               json{{"aliases", {kyv_apps::build::builder_alias(false)}}, {"files", files}}.dump());
    ASSERT_LT(r.status, 400) << r.body;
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
  json last;
  std::uint64_t since = 0;
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    last = tool("build_logs", {{"id", id}, {"since", since}, {"wait", 30}});
    for (const auto& l : last["lines"]) lines.push_back(l);
    since = last["next"];
    if (last["state"] != "running") break;
  }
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
  EXPECT_EQ(err.find("did not stop in time"), std::string::npos) << err;
  EXPECT_NE(err.find("kyv serve: build:web: build of web:latest failed: "), std::string::npos) << err;
  // The build's guards ran: no sandbox is left.
  for (const auto& i : sim.get("/1.0/instances?recursion=1&all-projects=true"))
    EXPECT_FALSE(i["name"].get<std::string>().starts_with("build-")) << i["name"];
}

}  // namespace
