// The build run: the checks a request meets before incusd is asked
// anything, the scratch archive and copying the image out, the build
// script's own checks, and what a killed daemon left behind.
#include "kyv_apps/build.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "kyv_apps/build/releases.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class BuildRunSim : public ::testing::Test {
 protected:
  BuildRunSim() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
    fs::create_directories(ctx.path() / "web" / "api");
    fs::create_symlink("/", ctx.path() / "escape");
    fs::create_symlink("../../..", ctx.path() / "web" / "up");
    std::ofstream(ctx.path() / "file") << "x";
    fs::create_symlink(ctx.path(), links.path() / "ctx");
  }
  BuildRequest base() const {
    return BuildRequest{.org = kyv_core::org::OrgId::parse("acme"), .app = "web", .context = ctx.path(),
                        .builder = Builder::dockerfile(), .tag = "v1"};
  }
  LineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  std::vector<std::string> lines;
  kyv_test::TempDir ctx, links;
  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  kyv_core::client::Client client;
};

TEST_F(BuildRunSim, RequestChecksAskNothingOfIncusd) {
  const std::string app_rule = ": up to 40 characters of [a-z0-9._-], starting with a letter or digit";
  const std::string sub_rule = ": a relative path inside the context";
  struct Case {
    std::string what;
    std::function<void(BuildRequest&)> change;
    std::string want;  // "" passes the checks
  };
  const std::vector<Case> cases = {
      {"40-character app", [](BuildRequest& r) { r.app = std::string(40, 'a'); }, ""},
      {"41-character app", [](BuildRequest& r) { r.app = std::string(41, 'a'); },
       "app \"" + std::string(41, 'a') + "\"" + app_rule},
      {"upper-case app", [](BuildRequest& r) { r.app = "Web"; }, "app \"Web\"" + app_rule},
      {"128-character tag", [](BuildRequest& r) { r.tag = std::string(128, 't'); }, ""},
      {"129-character tag", [](BuildRequest& r) { r.tag = std::string(129, 't'); },
       "tag \"" + std::string(129, 't') + "\": [A-Za-z0-9_][A-Za-z0-9_.-]*, at most 128 characters"},
      {"subdir with a dot", [](BuildRequest& r) { r.subdir = "web/./api"; }, ""},
      {"empty subdir", [](BuildRequest& r) { r.subdir = ""; }, "subdir \"\"" + sub_rule},
      {"leading dot", [](BuildRequest& r) { r.subdir = "./web"; }, "subdir \"./web\"" + sub_rule},
      {"dot dot", [](BuildRequest& r) { r.subdir = "web/../api"; }, "subdir \"web/../api\"" + sub_rule},
      {"parent", [](BuildRequest& r) { r.subdir = ".."; }, "subdir \"..\"" + sub_rule},
      {"absolute", [](BuildRequest& r) { r.subdir = "/web"; }, "subdir \"/web\"" + sub_rule},
      {"link to the root", [](BuildRequest& r) { r.subdir = "escape"; },
       "subdir \"escape\": a symbolic link; the build directory must lie inside the context"},
      {"link climbing out", [](BuildRequest& r) { r.subdir = "web/up"; },
       "subdir \"web/up\": a symbolic link; the build directory must lie inside the context"},
      {"subdir a file", [](BuildRequest& r) { r.subdir = "file"; }, "/file is not a directory"},
      {"empty dockerfile", [](BuildRequest& r) { r.builder = Builder::dockerfile(""); },
       "dockerfile \"\": a relative path inside the context"},
      {"empty target", [](BuildRequest& r) { r.builder = Builder::dockerfile("Dockerfile", ""); },
       "target: a stage name"},
      {"stage target", [](BuildRequest& r) { r.builder = Builder::dockerfile("Dockerfile", "run-1.b_2"); }, ""},
      {"buildpacks", [](BuildRequest& r) { r.builder = Builder::buildpacks(); },
       "buildpacks are not supported yet: pack needs a docker daemon; use railpack (it detects the same languages) "
       "or a Dockerfile"},
      {"underscore argument", [](BuildRequest& r) { r.args = {{"_X", "a=b c"}}; }, ""},
      {"digit argument", [](BuildRequest& r) { r.args = {{"1X", "v"}}; },
       "build argument \"1X\": [A-Za-z_][A-Za-z0-9_]*"},
      {"dash argument", [](BuildRequest& r) { r.args = {{"A-B", "v"}}; },
       "build argument \"A-B\": [A-Za-z_][A-Za-z0-9_]*"},
      {"carriage return", [](BuildRequest& r) { r.args = {{"A", "x\ry"}}; }, "build argument A: values are one line"},
      {"relative missing context", [](BuildRequest& r) { r.context = "no/such/dir"; },
       "context no/such/dir: No such file or directory (os error 2)"},
      {"relative context", [](BuildRequest& r) { r.context = "."; }, "context .: an absolute directory"},
      {"context through a link", [this](BuildRequest& r) { r.context = links.path() / "ctx"; }, ""},
  };
  sim.clear_log();
  for (const auto& c : cases) {
    BuildRequest r = base();
    c.change(r);
    if (c.want.empty()) {
      EXPECT_NO_THROW(check_request(r)) << c.what;
      continue;
    }
    const std::string got = kyv_test::message_of([&] { run_with(client, r, BuildOptions{}, sink()); });
    if (c.what == "subdir a file") {
      EXPECT_EQ(got, (ctx.path() / "file").string() + " is not a directory");
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
  EXPECT_TRUE(sim.log().empty()) << sim.log().dump();
  EXPECT_TRUE(lines.empty());
}

TEST_F(BuildRunSim, NoRegistryEndsTheBuildBeforeAnySandbox) {
  const auto e = kyv_test::error_of([&] { run_with(client, base(), BuildOptions{}, sink()); });
  EXPECT_EQ(e.message(), "no local registry on this host: run `kyv registry setup`, then `sudo kyv host setup`");
  EXPECT_TRUE(sim.requests("POST").empty());
}

TEST_F(BuildRunSim, ScratchArchiveAndCopyOut) {
  kyv_test::TempDir state;
  const fs::path p = scratch_file(state.path() / "deep", "web");
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("web-[0-9a-f]{8}\\.tar"))) << p;
  struct stat st {};
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(scratch_file(state.path() / "deep", "web"), p);

  sim.add_instance("b", "default", "Running");
  const auto sandbox = kyv_core::sandbox::Sandbox::get(client, "b");
  const auto later = std::chrono::steady_clock::now() + 60s;
  const auto missing = kyv_test::message_of([&] { copy_out(sandbox, p, later); });
  EXPECT_TRUE(missing.starts_with("copying /build/out/image.tar out failed (exit 1): ")) << missing;
  fs::create_directories(sim.rootfs("b") / "build" / "out");
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(sim.rootfs("b") / "build" / "out" / "image.tar", std::ios::binary) << bytes;
  // An earlier file there, readable by all, is replaced and closed to others.
  std::ofstream(p) << "old contents, longer than nothing";
  ::chmod(p.c_str(), 0644);
  EXPECT_EQ(copy_out(sandbox, p, later), bytes.size());
  std::ifstream in(p, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(kyv_test::message_of([&] { copy_out(sandbox, p, std::chrono::steady_clock::now() - 1s); }),
            "build timed out before copying the image out");
}

TEST_F(BuildRunSim, LeftoversOfAKilledDaemonAreRemoved) {
  sim.create_project("kyv-acme");
  sim.create_project("kyv-system", {{"features.images", "false"}});
  sim.add_instance("build-web-0a1b2c3d", "kyv-acme", "Running", "container",
                   json{{"config", {{"user.kyv.build", "web"}}}});
  sim.add_instance("app", "kyv-acme", "Running");
  sim.add_instance("builder-prep-00ff00ff", "kyv-system");
  sim.add_instance("wsimg-tools-12341234", "kyv-system", "Running", "container",
                   json{{"config", {{"user.kyv.workspace-image-build", "tools"}}}});
  sim.add_instance("registry", "kyv-system", "Running");
  sim.add_instance("build-other", "default", "Stopped", "container", json{{"config", {{"user.kyv.build", "x"}}}});
  kyv_test::TempDir state;
  fs::create_directories(state.path() / "builds");
  std::ofstream(state.path() / "builds" / "web-0a1b2c3d.tar") << "image";
  std::ofstream(state.path() / "builds" / "notes.txt") << "kept";
  std::vector<std::string> said;
  remove_leftovers(client, state.path(), [&](const std::string& l) { said.push_back(l); });
  std::sort(said.begin(), said.end());
  const std::string prefix = "kyv serve: removed a build left by an earlier run: ";
  EXPECT_EQ(said, (std::vector<std::string>{prefix + (state.path() / "builds" / "web-0a1b2c3d.tar").string(),
                                            prefix + "kyv-acme/build-web-0a1b2c3d",
                                            prefix + "kyv-system/builder-prep-00ff00ff",
                                            prefix + "kyv-system/wsimg-tools-12341234"}));
  std::vector<std::string> left;
  for (const auto& i : sim.get("/1.0/instances?recursion=1&all-projects=true"))
    left.push_back(i["project"].get<std::string>() + "/" + i["name"].get<std::string>());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"default/build-other", "kyv-acme/app", "kyv-system/registry"}));
  EXPECT_TRUE(fs::exists(state.path() / "builds" / "notes.txt"));
}

TEST(BuildScripts, PassShellcheckAndParse) {
  if (kyv_test::run_command("command -v shellcheck >/dev/null").status != 0) GTEST_SKIP() << "no shellcheck";
  const fs::path dir = kyv_test::source_dir() / "src/kyv_apps/build/scripts";
  struct Case {
    const char* file;
    const char* shell;
  };
  for (const Case c : {Case{"build.sh", "bash"}, Case{"builder-image.sh", "sh"}, Case{"workspace-image.sh", "sh"},
                       Case{"kyv-download.sh", "sh"}}) {
    const auto path = (dir / c.file).string();
    // -x: the recipes are checked with the download script they source.
    const auto check = kyv_test::run_command(fmt::format("shellcheck -x -s {} {} 2>&1", c.shell, path));
    EXPECT_EQ(check.status, 0) << check.out;
    const auto parse = kyv_test::run_command(fmt::format("{} -n {} 2>&1", c.shell, path));
    EXPECT_EQ(parse.status, 0) << parse.out;
  }
  // The embedded scripts are the files, byte for byte.
  const auto bytes = [&](const char* file) {
    std::ifstream in(dir / file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(bytes("build.sh"), build_script());
  EXPECT_EQ(bytes("kyv-download.sh"), download_script());
}

}  // namespace
}  // namespace kyv_apps::build
