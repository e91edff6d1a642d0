// kyv registry and kyv build as a user runs them: the registry set up in
// the simulator by the real binary, kyv serve started on it, a directory
// built into an image (the builder image's tools stood in for by buildah),
// then listed and collected.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/build/builder_image.h"
#include "kyv_core/registry.h"
#include "kyv_daemon/serve_support.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BuildCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"buildah", "skopeo", "umoci"})
      if (kyv_test::run_command(fmt::format("command -v {} >/dev/null", tool)).status != 0)
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "busybox-static is not installed (scripts/install-deps)";
    std::string image(kyv_core::registry::kRegistryImage);
    sim_.request("POST", "/sim/remote-images",
                 json{{"server", "https://docker.io"},
                      {"protocol", "oci"},
                      {"aliases", {"library/" + image.substr(std::string("docker:").size())}},
                      {"type", "container"}}
                     .dump());
    put_builder_image();
    fs::create_directories(serve_.state() / "dns");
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
    const auto r = sim_.request("POST", "/sim/images",
                                json{{"aliases", {kyv_apps::build::builder_alias(false)}}, {"files", files}}.dump());
    ASSERT_LT(r.status, 400) << r.body;
  }

  void make_app(const std::string& run) const {
    fs::copy_file("/bin/busybox", src_.path() / "busybox", fs::copy_options::overwrite_existing);
    std::ofstream(src_.path() / "Dockerfile") << "FROM scratch\nCOPY busybox /bin/busybox\n"
                                              << "RUN [\"/bin/busybox\", \"sh\", \"-c\", \"" << run << "\"]\n";
  }

  KyvRun kyv(const std::string& args) {
    return kyv_test::run_kyv("env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(sim_.socket().string()) +
                                 " KYV_SERVE_SOCKET=" + shell_quote(serve_.socket().string()) +
                                 " KYV_SERVE_STATE_DIR=" + shell_quote(serve_.state().string()),
                             args + " </dev/null");
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  kyv_test::TempDir src_;
};

TEST_F(BuildCommands, ADirectoryBuiltIntoTheRegistryThenListedAndCollected) {
  const int port = kyv_test::free_port();
  auto setup = kyv(fmt::format("registry setup --port {}", port));
  ASSERT_EQ(setup.status, 0) << setup.err;
  const std::string address = fmt::format("127.0.0.1:{}", port);
  // The trust line depends on this host's own /etc; the others do not.
  EXPECT_EQ(setup.out.rfind("local registry at https://" + address + "\n", 0), 0u) << setup.out;
  EXPECT_TRUE(setup.out.ends_with("restart kyv serve to have it push there\n")) << setup.out;
  ASSERT_TRUE(serve_.start({}, false)) << serve_.err();

  make_app("echo built > /hello");
  auto built = kyv("build " + shell_quote(src_.path().string()) + " --app web --builder dockerfile --tag v1");
  ASSERT_EQ(built.status, 0) << built.err << "\n" << serve_.err();
  EXPECT_EQ(built.out.rfind("registry:web:v1@sha256:", 0), 0u) << built.out;
  EXPECT_EQ(std::count(built.out.begin(), built.out.end(), '\n'), 1) << "the image reference alone";
  EXPECT_EQ(built.err.rfind("build ", 0), 0u) << built.err;
  EXPECT_GT(std::count(built.err.begin(), built.err.end(), '\n'), 1) << "the log goes to standard error";

  auto quiet = kyv("-q build " + shell_quote(src_.path().string()) + " --app web --builder dockerfile --tag v2");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(std::count(quiet.err.begin(), quiet.err.end(), '\n'), 1) << quiet.err;
  EXPECT_EQ(quiet.err.rfind("build ", 0), 0u) << quiet.err;

  auto detached = kyv("build " + shell_quote(src_.path().string()) + " --app web --builder dockerfile -d");
  ASSERT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(detached.err, "");
  EXPECT_EQ(std::count(detached.out.begin(), detached.out.end(), '\n'), 1) << detached.out;

  make_app("exit 3");
  auto failed = kyv("build " + shell_quote(src_.path().string()) + " --app web --builder dockerfile --tag bad");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("kyv: build failed: "), std::string::npos) << failed.err;

  auto ls = kyv("registry ls");
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(ls.out.rfind("APP                      TAG                  DIGEST               PUSHED\n", 0), 0u)
      << ls.out;
  EXPECT_NE(ls.out.find("\nweb                      v1                   sha256:"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("\nweb                      v2 "), std::string::npos) << ls.out;
  auto listed = kyv("registry ls --json");
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(json::parse(listed.out)["repositories"].is_array()) << listed.out;

  auto gc = kyv("registry gc --keep 1 --dry-run");
  ASSERT_EQ(gc.status, 0) << gc.err;
  EXPECT_EQ(gc.out.rfind("would delete ", 0), 0u) << gc.out;
  auto collected = kyv("registry gc --keep 1");
  ASSERT_EQ(collected.status, 0) << collected.err;
  EXPECT_EQ(collected.out.rfind("deleted ", 0), 0u) << collected.out;
}

}  // namespace
