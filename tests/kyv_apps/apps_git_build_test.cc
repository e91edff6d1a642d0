// A git app through the real build: the fetch clones a local repository,
// the build runs the build script in a sandbox of the test builder image
// and pushes to the host registry set up in the simulator, and the
// deployed registry image is pulled back by the simulator and runs.
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "apps_fixture.h"
#include "kyv_core/org/client.h"
#include "kyv_core/org/names.h"
#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/text.h"
#include "support/build_images.h"
#include "support/local_server.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::store_app;
using testing::write_file;

// Takes one git-sourced app from enqueue to a running instance, with only the fetch and the image
// probe replaced by functions set on the service's inner state. SetUp builds a chain in which the
// later parts need the earlier ones: simulator, default org, host registry and builder image, then
// controller, then apps service. Resolver joins the two ends, passing the controller's image
// lookups to a Registry opened on the same state root as the apps service. The test then compares
// the deployment record and log with the pushed commit, and looks inside the guest to see what the
// image holds.
struct Resolver : kyv_core::stack::controller::ImageResolver {
  std::shared_ptr<kyv_core::registry::Registry> registry;
  std::string resolve(const OrgId& org, const kyv_core::registry::ImageRef& ref) override {
    return registry->resolve(org, ref);
  }
};

class GitBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns before the controller and the service exist, yet gtest still runs TearDown,
    // which is why TearDown tests both optionals.
    if (auto missing = kyv_test::build_images::tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
    kyv_core::process::init();
    root = dir.path() / "state";
    fs::create_directories(root);
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    // The same root is passed by argument to the registry setup, Registry::open and Apps::bare, so
    // code that reads the variable and code that gets the path agree on one state directory.
    env.set("KYV_SERVE_STATE_DIR", root.string());
    client.socket = sim.socket();
    client.op_timeout = 60s;
    kyv_core::org::names::ensure_default(client, [](const std::string&) {});
    kyv_test::build_images::setup_host_registry(sim, client, root);
    kyv_test::build_images::put_builder_image(sim);
    secrets = testing::make_secrets(dir.path() / "secrets");
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        client, kyv_core::stack::Store::open(dir.path() / "stacks"), 200ms, secrets, nullptr));
    auto resolver = std::make_shared<Resolver>();
    auto opened = kyv_core::registry::Registry::open(client, root);
    // A fatal failure here leaves SetUp with the controller running and apps still empty; the test
    // body is then not run and TearDown stops just the controller.
    ASSERT_TRUE(opened);
    resolver->registry = *opened;
    // Set before the apps service is made, so no deployment of that service can reach the
    // controller without a resolver.
    controller->inner()->registry = resolver;
    apps.emplace(Apps::bare(root, client, *controller, secrets));
    apps->inner()->poll = 100ms;
    // A fixed answer, so an image check made through this hook needs no network.
    apps->inner()->probe = [](std::string_view, std::chrono::nanoseconds) {
      return kyv_core::image_check::ImageProbe::unchecked("offline");
    };
    // Comes last because it installs the fetch hook on apps, which must already hold a value.
    make_repository();
  }
  // The service goes first: it was built over the controller, and its remaining work may still
  // call into it.
  void TearDown() override {
    if (apps) apps->shutdown(30s);
    if (controller) controller->shutdown();
  }

  // Stderr is folded into the returned text, so callers that parse the result need commands that
  // print nothing extra. A failing command is recorded as a test failure but does not stop the
  // caller.
  std::string sh(const std::string& cmd) {
    auto r = kyv_test::run_command(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.out;
    return r.out;
  }

  // A repository whose Dockerfile keeps the whole context in the image and
  // runs busybox's httpd as its command.
  void make_repository() {
    const fs::path work = dir.path() / "work";
    bare = dir.path() / "web.git";
    sh("git init -q --bare " + bare.string());
    sh("git init -q -b main " + work.string());
    fs::create_directories(work / "svc");
    fs::copy_file("/bin/busybox", work / "svc/busybox", fs::copy_options::overwrite_existing);
    // Scratch has no shell or libraries, so busybox must be a static binary, and RUN and CMD use
    // the JSON form, which needs no /bin/sh. The second COPY keeps the build context under /ctx
    // for the test to list.
    write_file(work / "svc/Dockerfile",
               "FROM scratch\nCOPY busybox /bin/busybox\nCOPY . /ctx/\n"
               "RUN [\"/bin/busybox\", \"sh\", \"-c\", \"echo built > /hello\"]\n"
               "CMD [\"/bin/busybox\", \"sleep\", \"3600\"]\n");
    // The identity is given on the command line so the commit does not depend on the machine's git
    // configuration.
    sh("cd " + work.string() + " && git add . && git -c user.name=t -c user.email=t@t commit -q -m 'first commit' && " +
       "git push -q " + bare.string() + " main");
    sha = sh("git -C " + work.string() + " rev-parse HEAD");
    sha.pop_back();
    // Stands in for the network fetch: the URL of the source is ignored and the local bare
    // repository is cloned. The test's spec names no ref, so src.ref has to default to main, the
    // one branch pushed.
    apps->inner()->fetch = [this](const app::git::GitSource& src, const app::git::Credentials&, const fs::path& checkout,
                                  const app::git::Progress& progress) {
      fs::create_directories(checkout);
      // Written beside the clone, not in it, so the test can tell whether files of the checkout
      // leak into the build context.
      write_file(checkout / "known_hosts", "host key\n");
      // git clone refuses a directory that exists and is not empty, so an earlier clone has to go
      // first.
      fs::remove_all(checkout / "repo");
      sh("git clone -q -b " + src.ref + " " + bare.string() + " " + (checkout / "repo").string());
      progress("git: cloned");
      std::string head = sh("git -C " + (checkout / "repo").string() + " log -1 --format=%H%n%s");
      auto nl = head.find('\n');
      // The log prints the hash, a newline, the subject and a newline. With a 40-character hash
      // and "first commit", head has 54 characters and nl is 40, so the message is 54 - 40 - 2 =
      // 12 characters from position 41, without the final newline.
      return app::git::Fetched{head.substr(0, nl), head.substr(nl + 1, head.size() - nl - 2), checkout / "repo"};
    };
  }

  std::string in_guest(const std::string& instance, const std::vector<std::string>& argv) {
    auto oc = kyv_core::org::client(client, org);
    auto out = kyv_core::sandbox::Sandbox::get(oc, instance).exec_with(argv, {});
    EXPECT_EQ(out.exit_code, 0) << kyv_core::text::lossy_utf8(out.stderr);
    return kyv_core::text::lossy_utf8(out.stdout);
  }

  // Members are destroyed in reverse order, so the simulator and the temporary directory outlive
  // the service, controller and client that use them.
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  fs::path root, bare;
  std::string sha;
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  OrgId org = OrgId::default_org();
};

TEST_F(GitBuild, TheBuiltImageIsPulledFromTheRegistryAndRuns) {
  store_app(root, org,
            {{"name", "web"},
             {"project", "shop"},
             {"source", {{"git", {{"url", "https://git.example/shop/web.git"}, {"subdir", "svc"}}}}},
             {"build", {{"builder", {{"type", "dockerfile"}}}}}});
  auto queued = apps->enqueue(org, "web", Trigger::Manual, "ann", std::nullopt, std::nullopt);
  // A wait can also return with the deployment unfinished when its time runs out, so the status is
  // asserted next, with the whole log as the failure text.
  auto d = apps->wait(org, "web", queued.id, 600s);
  const std::string log = apps->log_and_record(org, "web", d.id, 0).text;
  ASSERT_EQ(d.status, Status::Done) << d.error.value_or("") << "\n" << log;
  ASSERT_TRUE(d.commit);
  EXPECT_EQ(d.commit->sha, sha);
  EXPECT_EQ(d.commit->message, "first commit");
  ASSERT_TRUE(d.digest);
  EXPECT_TRUE(std::regex_match(*d.digest, std::regex("sha256:[0-9a-f]{64}"))) << *d.digest;
  EXPECT_EQ(d.image, "registry:web:" + sha + "@" + *d.digest);
  // Matching both lines as one string also checks their order: the hook's progress line is
  // directly followed by the start of the build.
  EXPECT_NE(log.find("git: cloned\nbuilding " + sha + " with "), std::string::npos) << log;
  EXPECT_NE(log.find("service web.shop-production converged\n"), std::string::npos) << log;

  auto oc = kyv_core::org::client(client, org);
  auto running = kyv_core::stack::controller::instances::list_instances(oc, "shop-production", "web");
  ASSERT_EQ(running.size(), 1u);
  const std::string name = running[0].name;
  // The instance came from the registry's image: its files, its command.
  EXPECT_EQ(in_guest(name, {"/bin/busybox", "cat", "/hello"}), "built\n");
  json inst = sim.get("/1.0/instances/" + name + "?project=" + org.project());
  EXPECT_EQ(inst["config"].value("oci.entrypoint", ""), "\"/bin/busybox\" \"sleep\" \"3600\"") << inst.dump();
  EXPECT_NE(in_guest(name, {"/bin/busybox", "ps"}).find("sleep 3600"), std::string::npos);
  // The context was the working tree below subdir: no checkout files.
  const std::string ctx = in_guest(name, {"/bin/busybox", "ls", "-a", "/ctx"});
  // Finding the Dockerfile shows the listing is real; without it, the two absence checks below
  // would pass on empty output.
  EXPECT_NE(ctx.find("Dockerfile"), std::string::npos) << ctx;
  EXPECT_EQ(ctx.find("known_hosts"), std::string::npos) << ctx;
  EXPECT_EQ(ctx.find(".git"), std::string::npos) << ctx;
  // Nothing of the build is left.
  for (const auto& i : sim.get("/1.0/instances?recursion=1&all-projects=true"))
    EXPECT_FALSE(i["name"].get<std::string>().starts_with("build-")) << i["name"];
}

}  // namespace
}  // namespace kyv_apps::apps
