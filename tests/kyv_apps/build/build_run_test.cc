// Whole builds on the simulator with the host registry set up: the build
// script runs in a sandbox of the test builder image (BuildKit's commands
// stood in for by buildah), the image lands in the org's registry and
// comes back intact through skopeo and umoci.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_apps/build.h"
#include "kyv_apps/build/builder_image.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "kyv_daemon/serve_support.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string instead of
// an error, which standins() and pull() pass on to the test as an ordinary mismatch.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Single-quotes a path for the shell command lines below. It does no escaping, so the path itself
// must not contain a single quote.
std::string shq(const fs::path& p) { return "'" + p.string() + "'"; }

class BuildRun : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from the function it stands in, so these checks have to sit in SetUp
  // itself; a skip here also keeps the test body from running.
  void SetUp() override {
    for (const char* tool : {"buildah", "skopeo", "umoci"})
      if (kyv_test::run_command(fmt::format("command -v {} >/dev/null", tool)).status != 0)
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "busybox-static is not installed (scripts/install-deps)";
    kyv_core::process::init();
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    env.set("KYV_SERVE_STATE_DIR", state.path().string());
    client.socket = sim.socket();
    client.op_timeout = 60s;
    // The constant carries a "docker:" prefix, which is cut off by length to form the alias: a
    // value like "docker:name:1" would be offered as "library/name:1". The image is registered
    // before registry::setup runs.
    std::string image(kyv_core::registry::kRegistryImage);
    sim.request("POST", "/sim/remote-images",
                json{{"server", "https://docker.io"},
                     {"protocol", "oci"},
                     {"aliases", {"library/" + image.substr(std::string("docker:").size())}},
                     {"type", "container"}}
                    .dump());
    // Kept as a member because pull() and the skopeo inspect call reach the registry from the host
    // through this port on 127.0.0.1.
    port = static_cast<std::uint16_t>(kyv_test::free_port());
    kyv_core::registry::setup(client, state.path(), port, false, [](const std::string&) {});
    kyv_core::org::ensure::ensure(client, acme, {}, [](const std::string&) {});
    put_builder_image();
    // skopeo takes a directory of certificates and reads its .crt files as CAs, so the registry's
    // CA gets a directory of its own. The copy has to follow registry::setup; copy_file throws if
    // ca.crt does not exist yet.
    fs::create_directories(work.path() / "certs");
    fs::copy_file(state.path() / "registry" / "ca.crt", work.path() / "certs" / "ca.crt");
    make_app(ctx.path(), "echo built > /hello");
  }

  // The test builder image under the real alias: the stand-ins and the
  // files the recipe leaves.
  void put_builder_image(bool vm = false) {
    // Registers the image under the container or the VM alias. SetUp registers the container one,
    // so a test that builds in a VM must call this again with true. The modes are octal in the
    // source and travel as decimal JSON numbers: 0755 is sent as 493.
    const fs::path dir = kyv_test::source_dir() / "tests/support/builder";
    json files = json::array();
    for (const char* tool : {"buildkitd", "buildctl", "railpack", "nixpacks"})
      files.push_back({{"path", std::string("/usr/local/bin/") + tool}, {"content", slurp(dir / tool)}, {"mode", 0755}});
    files.push_back({{"path", "/etc/containers/policy.json"}, {"content", slurp(dir / "policy.json")}});
    // The first test expects these three lines back in the build log, joined by spaces after
    // "kyv-build: ".
    files.push_back({{"path", "/etc/kyv-builder"}, {"content", "buildkit=test\nrailpack=test\nnixpacks=test\n"}});
    files.push_back({{"path", "/etc/buildkit/buildkitd.toml"}, {"content", ""}});
    const auto r = sim.request("POST", "/sim/images",
                               json{{"aliases", {builder_alias(vm)}},
                                    {"type", vm ? "virtual-machine" : "container"},
                                    {"files", files}}
                                   .dump());
    // A fatal assertion leaves just this helper, and the caller carries on after it. It also
    // requires the helper to return void.
    ASSERT_LT(r.status, 400) << r.body;
  }

  // Writes a Dockerfile whose RUN uses the exec form, since a scratch image has no /bin/sh and
  // busybox must be started by its path. The run text is pasted into a JSON string as it is, so
  // double quotes or backslashes in it would need escaping by the caller. Tests call this again to
  // replace the app SetUp made, hence overwrite_existing.
  static void make_app(const fs::path& dir, const std::string& run) {
    fs::copy_file("/bin/busybox", dir / "busybox", fs::copy_options::overwrite_existing);
    std::ofstream(dir / "Dockerfile") << "FROM scratch\nCOPY busybox /bin/busybox\n"
                                      << "RUN [\"/bin/busybox\", \"sh\", \"-c\", \"" << run << "\"]\n";
  }

  BuildRequest request(std::string app = "web") const {
    return BuildRequest{.org = acme, .app = std::move(app), .context = ctx.path(), .builder = Builder::dockerfile(),
                        .tag = "v1"};
  }
  BuildOptions options() const {
    BuildOptions o;
    // The same root the registry was set up in, and the one whose builds directory
    // expect_nothing_left() looks through.
    o.state_root = state.path();
    o.timeout = 600s;
    return o;
  }
  // Copies each line, as the view need not outlive the call, and locks because two builds may
  // report from different threads. The sink holds a pointer to the fixture, so it must not be used
  // after the test ends.
  LineSink sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    };
  }
  // Matches a plain substring within one line; text that spans two log lines is not found.
  bool said(std::string_view part) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
  // Takes the same non-recursive mutex as said() and the sink, so it must not be called with mu
  // held.
  std::string log_text() {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  // No sandbox and no scratch archive after a build, however it ended.
  void expect_nothing_left() {
    // Looks across all projects, so a sandbox left in an unexpected project is caught too.
    for (const auto& i : sim.get("/1.0/instances?recursion=1&all-projects=true"))
      EXPECT_FALSE(i["name"].get<std::string>().starts_with("build-")) << i["name"];
    // With an error code, a builds directory that does not exist yields an empty range instead of
    // throwing, and counts as nothing left.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(state.path() / "builds", ec)) ADD_FAILURE() << e.path();
  }
  // Copies the image from the registry into an OCI layout tagged t, unpacks it beside that as
  // "<into>-bundle" and returns the text of /hello. Each call in a test needs a fresh path.
  // Failures are non-fatal because the function returns a value, so a failed pull also shows up as
  // a wrong text.
  std::string pull(const std::string& ref, const fs::path& into) {
    const auto r = kyv_test::run_command(fmt::format("skopeo copy --src-cert-dir {} docker://127.0.0.1:{}/{} oci:{}:t 2>&1",
                                                     shq(work.path() / "certs"), port, ref, shq(into)));
    EXPECT_EQ(r.status, 0) << r.out;
    const auto u = kyv_test::run_command(
        fmt::format("umoci unpack --rootless --image {}:t {} 2>&1", shq(into), shq(into.string() + "-bundle")));
    EXPECT_EQ(u.status, 0) << u.out;
    return slurp(into.string() + "-bundle/rootfs/hello");
  }

  // What the stand-ins recorded on the app's cache volume.
  std::string standins(const std::string& cache = "build-cache-web") const {
    // Volume directories are matched by suffix, for example "kyv-acme_build-cache-web". The
    // leading underscore anchors the name, and "build-cache-web-vm" does not end in it. Before the
    // volume or its log exists the result is empty, which lets a test poll this function.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sim.state_dir() / "storage-pools" / "default" / "custom", ec))
      if (e.path().filename().string().ends_with("_" + cache)) return slurp(e.path() / "standins.log");
    return {};
  }

  const kyv_core::org::OrgId acme = kyv_core::org::OrgId::parse("acme");
  // Guards lines in the sink, said() and log_text(). Tests clear lines without it, so they do that
  // only when no build is running.
  std::mutex mu;
  std::vector<std::string> lines;
  // Members are destroyed in reverse order, so these directory objects outlive the simulator and
  // the client declared below them.
  kyv_test::TempDir state, ctx, work;
  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  kyv_core::client::Client client;
  std::uint16_t port = 0;
};

TEST_F(BuildRun, DockerfileAppPushedPulledAndRebuiltFromCache) {
  const BuiltImage built = run_with(client, request(), options(), sink());
  EXPECT_TRUE(std::regex_match(built.digest, std::regex("sha256:[0-9a-f]{64}"))) << built.digest;
  EXPECT_EQ(built.image, "registry:web:v1@" + built.digest);
  EXPECT_TRUE(said("building acme/web:v1 with dockerfile in a container")) << log_text();
  EXPECT_TRUE(said("kyv-build: buildkit=test railpack=test nixpacks=test")) << log_text();
  EXPECT_TRUE(said("kyv-build: image written (")) << log_text();
  EXPECT_TRUE(said("built " + built.image + " in ")) << log_text();
  expect_nothing_left();
  const auto raw = kyv_test::run_command(fmt::format("skopeo inspect --raw --cert-dir {} docker://127.0.0.1:{}/acme/web:v1",
                                                     shq(work.path() / "certs"), port));
  EXPECT_EQ(raw.status, 0) << raw.out;
  EXPECT_EQ(pull("acme/web:v1", work.path() / "first"), "built\n");

  // Emptied so that "Using cache" can only come from the second build.
  lines.clear();
  const BuiltImage again = run_with(client, request(), options(), sink());
  EXPECT_TRUE(said("Using cache")) << log_text();
  EXPECT_EQ(again.digest, built.digest);
  expect_nothing_left();
}

TEST_F(BuildRun, VmBuildFormatsItsCacheDiskOnceAndReusesIt) {
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "this host has no loop devices for a VM's block disk";
  if (kyv_test::run_command("command -v mkfs.ext4 >/dev/null && command -v blkid >/dev/null").status != 0)
    GTEST_SKIP() << "mkfs.ext4 or blkid is missing";
  // SetUp registered the container image alone; the VM build looks for its own alias.
  put_builder_image(true);
  BuildRequest r = request();
  // This flag is what moves the build from a container to a VM, as the log line checked below
  // shows.
  r.untrusted = true;
  BuildOptions o = options();
  o.cache_size = "2GiB";
  const BuiltImage built = run_with(client, r, o, sink());
  EXPECT_TRUE(said("building acme/web:v1 with dockerfile in a VM")) << log_text();
  EXPECT_TRUE(said("kyv-build: formatting the build cache")) << log_text();
  expect_nothing_left();
  // The VM's cache is a separate volume with a "-vm" suffix, and a block one, which is why the
  // guest has to format it.
  const json vol = sim.get("/1.0/storage-pools/default/volumes/custom/build-cache-web-vm?project=kyv-acme");
  EXPECT_EQ(vol.value("content_type", ""), "block") << vol.dump();
  EXPECT_EQ(pull("acme/web:v1", work.path() / "vm"), "built\n");

  // The second build finds the disk formatted and its layers cached.
  lines.clear();
  // The log was cleared first, as the first build's formatting message would otherwise fail the
  // next check.
  const BuiltImage again = run_with(client, r, o, sink());
  EXPECT_FALSE(said("formatting the build cache")) << log_text();
  EXPECT_TRUE(said("Using cache")) << log_text();
  EXPECT_EQ(again.digest, built.digest);
  expect_nothing_left();
}

TEST_F(BuildRun, FailingRunStepLeavesNothing) {
  // The message goes to stderr, so finding it in the log shows that the step's error output
  // reaches the sink as well.
  make_app(ctx.path(), "echo broken >&2; exit 1");
  const auto e = kyv_test::error_of([&] { run_with(client, request(), options(), sink()); });
  EXPECT_EQ(e.message(), "build of acme/web failed (exit 1); see the log above") << log_text();
  EXPECT_TRUE(said("broken")) << log_text();
  expect_nothing_left();
}

TEST_F(BuildRun, ArgumentsTargetAndBuilderStandIns) {
  // The quotes around $GREETING pass through C++, then JSON, then the shell, and keep the value
  // one word. The stage "other" runs busybox false, so a build that went on past the target "base"
  // would fail.
  std::ofstream(ctx.path() / "Dockerfile") << "FROM scratch AS base\nCOPY busybox /bin/busybox\n"
                                           << "ARG GREETING\nRUN [\"/bin/busybox\", \"sh\", \"-c\", \"echo \\\"$GREETING\\\" > /hello\"]\n"
                                           << "FROM base AS other\nRUN [\"/bin/busybox\", \"false\"]\n";
  BuildRequest r = request();
  r.builder = Builder::dockerfile("Dockerfile", "base");
  // The value holds spaces, something that looks like a buildctl option, and a glob. It must come
  // back unchanged in /hello, which it would not if it were split or expanded on the way.
  r.args = {{"GREETING", "hello world --output type=local,dest=/ *"}};
  run_with(client, r, options(), sink());
  EXPECT_EQ(pull("acme/web:v1", work.path() / "args"), "hello world --output type=local,dest=/ *\n");
  expect_nothing_left();
}

TEST_F(BuildRun, TimeLimitKillsTheBuild) {
  make_app(ctx.path(), "sleep 300");
  BuildOptions o = options();
  // Must be well below the 300 s sleep, or the step would end by itself; the default of 600 s from
  // options() would let it.
  o.timeout = 20s;
  const auto e = kyv_test::error_of([&] { run_with(client, request(), o, sink()); });
  EXPECT_TRUE(std::regex_match(e.message(), std::regex("build of acme/web timed out after 20s( \\(killed\\))?"))) << e.message();
  expect_nothing_left();
}

TEST_F(BuildRun, RailpackAndNixpacksArguments) {
  BuildRequest r = request();
  r.builder = Builder::railpack();
  r.args = {{"A", "1"}, {"B", "two words=x"}};
  run_with(client, r, options(), sink());
  const std::string log = standins();
  EXPECT_NE(log.find("== railpack\nprepare\n/build/src\n--plan-out\n/build/plan/railpack-plan.json\n--info-out\n"
                     "/build/plan/railpack-info.json\n--env\nA=1\n--env\nB=two words=x\n"),
            std::string::npos)
      << log;
  // The secrets are named by id and variable here, without their values; the values travel in the
  // environment, checked further down.
  EXPECT_NE(log.find("--secret\nid=A,env=A\n--secret\nid=B,env=B\n"), std::string::npos) << log;
  // The expected hash covers the arguments as "NAME=value" lines, each ended by a newline.
  // sha256sum prints 64 hex digits followed by a file name, so the rest is cut off.
  const std::string hash = kyv_test::run_command("printf 'A=1\\nB=two words=x\\n' | sha256sum").out.substr(0, 64);
  EXPECT_NE(log.find("--opt\nbuild-arg:secrets-hash=" + hash + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string("--frontend\ngateway.v0\n--opt\nsource=") + kRailpackFrontend + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("env B=two words=x\n"), std::string::npos) << log;  // exported for the secrets
  // The frontend must stay pinned by digest as well as version; changing the constant means
  // changing the version here.
  EXPECT_TRUE(std::regex_search(kRailpackFrontend, std::regex("v0\\.40\\.1@sha256:[0-9a-f]{64}$")));

  r.builder = Builder::nixpacks();
  // Gives this build the volume build-cache-nix, so its log does not mix with what the railpack
  // run wrote to build-cache-web.
  r.cache_key = "nix";
  run_with(client, r, options(), sink());
  const std::string nix = standins("build-cache-nix");
  EXPECT_NE(nix.find("== nixpacks\nbuild\n/build/src\n--out\n/build/src\n--env\nA=1\n--env\nB=two words=x\n"),
            std::string::npos)
      << nix;
  // nixpacks writes into the source directory itself, so the Dockerfile is then taken from
  // .nixpacks beneath it.
  EXPECT_NE(nix.find("--local\ndockerfile=/build/src/.nixpacks\n--opt\nfilename=Dockerfile\n"), std::string::npos)
      << nix;
  expect_nothing_left();
}

TEST_F(BuildRun, OneBuildPerCacheOthersOverlap) {
  // Two builds of one app: the second waits for the first's cache.
  std::thread other([&] { run_with(client, request(), options(), sink()); });
  run_with(client, request(), options(), sink());
  // Either thread may get the cache first; the check needs just one of them to have waited.
  // Joining first also makes the unlocked clear below sound.
  other.join();
  EXPECT_TRUE(said("waiting for another build using build-cache-web (one build per cache)")) << log_text();
  // Two apps: no waiting.
  lines.clear();
  // The cache name follows the app, so "api" and "web" use different volumes and neither should
  // report a wait.
  std::thread second([&] { run_with(client, request("api"), options(), sink()); });
  run_with(client, request(), options(), sink());
  second.join();
  EXPECT_FALSE(said("waiting for another build")) << log_text();
  expect_nothing_left();
}

TEST_F(BuildRun, RegistryGoneBeforeThePush) {
  // The registry container stops once the image is written.
  LineSink stop = [&](std::string_view l) {
    lines.emplace_back(l);
    if (l.starts_with("kyv-build: image written")) {
      const auto r = sim.request("PUT", "/1.0/instances/registry/state?project=kyv-system",
                                 json{{"action", "stop"}, {"force", true}}.dump());
      // 202 means the stop runs as a background operation. Waiting for it here keeps the sink from
      // returning while the registry could still answer.
      if (r.status == 202) sim.wait(r.json()["operation"]);
    }
  };
  EXPECT_THROW(run_with(client, request(), options(), stop), kyv_core::error::Error);
  // Places the failure after the copy out of the sandbox, so an earlier error cannot satisfy the
  // test.
  EXPECT_TRUE(said("copied the image out (")) << log_text();
  expect_nothing_left();
}

// A daemon killed mid-build runs no guard: the next kyv serve on the same
// incusd and state root removes the sandbox and the archive it left.
TEST_F(BuildRun, KilledMidRunIsClearedByTheNextServe) {
  daemon_test::Serve serve(sim);
  make_app(ctx.path(), "sleep 300");
  BuildOptions o = options();
  // The build must leave its traces under the root that serve will clean, not under the fixture's
  // own.
  o.state_root = serve.state();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs no destructors on its copies of the simulator and
  // temporary directories, which the parent still uses. Exceptions are swallowed so that it cannot
  // fall back into the test runner.
  if (child == 0) {
    try {
      run_with(client, request(), o, [](std::string_view) {});
    } catch (...) {
    }
    ::_exit(0);
  }
  // Killed once the RUN step sleeps, with an archive a kill during the
  // copy would leave.
  std::string sandbox;
  const auto until = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < until && standins().find("== buildctl\nbuild\n") == std::string::npos)
    std::this_thread::sleep_for(100ms);
  ::kill(child, SIGKILL);
  // Reaping the child makes sure it is gone before its leftovers are listed and serve starts.
  int st = 0;
  ::waitpid(child, &st, 0);
  for (const auto& i : sim.get("/1.0/instances?recursion=1&project=kyv-acme"))
    if (i["name"].get<std::string>().starts_with("build-web-")) sandbox = i["name"];
  ASSERT_FALSE(sandbox.empty()) << "no build sandbox while the RUN step slept";
  fs::create_directories(serve.state() / "builds");
  // Planted by hand, since the kill comes during the RUN step, before any image is copied out.
  const fs::path archive = serve.state() / "builds" / "web-0a0b0c0d.tar";
  std::ofstream(archive) << "partial";

  ASSERT_TRUE(serve.start()) << serve.err();
  const std::string err = serve.err();
  // A sandbox is reported as project/instance, an archive by its full path.
  EXPECT_NE(err.find("kyv serve: removed a build left by an earlier run: kyv-acme/" + sandbox + "\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("kyv serve: removed a build left by an earlier run: " + archive.string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(archive));
  for (const auto& i : sim.get("/1.0/instances?recursion=1&all-projects=true"))
    EXPECT_FALSE(i["name"].get<std::string>().starts_with("build-")) << i["name"];
}

// kyv serve opens the host registry at start-up and hands it to the stack
// controller: a stack naming an image a build pushed deploys pinned to the
// pushed digest.
TEST_F(BuildRun, ServePinsAStackImageABuildPushed) {
  // SetUp creates acme only, and this build goes to the default org.
  kyv_core::org::ensure::ensure(client, kyv_core::org::OrgId::default_org(), {}, [](const std::string&) {});
  BuildRequest r = request();
  r.org = kyv_core::org::OrgId::default_org();
  const BuiltImage built = run_with(client, r, options(), sink());
  daemon_test::Serve serve(sim);
  fs::create_directories(serve.state() / "dns");
  ASSERT_TRUE(serve.start()) << serve.err();
  // The compose text names the image by tag alone, so the digest can reach the stored stack only
  // by being looked up.
  const json args = {{"name", "shop"},
                     {"compose", "services:\n  web:\n    image: registry:web:v1\n    command: [\"sleep\", \"infinity\"]\n"}};
  const auto deployed = serve.curl_unix("POST", "/api/v1/tools/stack_deploy", args.dump());
  EXPECT_EQ(deployed.status, 200) << deployed.body;
  EXPECT_EQ(deployed.body.find("no local registry"), std::string::npos) << deployed.body;
  // grep exits with 0 only when some file under stacks contains the digest.
  const auto stored = kyv_test::run_command(fmt::format("grep -rl {} {}", built.digest, shq(serve.state() / "stacks")));
  EXPECT_EQ(stored.status, 0) << "the stored stack does not pin " << built.digest << "\n" << deployed.body;
}

}  // namespace
}  // namespace kyv_apps::build
