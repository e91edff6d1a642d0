// A preview's domain through the ingress's real caddy: the pull request's
// replica (the simulator's nginx guest) is served on its preview host under
// the app's "*.SUFFIX" setting, the "success" status carries that URL, and
// the close takes the route away. The test's thread and everything it
// starts (the forge stand-in, the controller, the ingress and caddy) run
// inside the simulator's network namespace, where the guests are reachable.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps_fixture.h"
#include "kyv_apps/build.h"
#include "kyv_core/fd.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/ingress/manager_fixture.h"
#include "kyv_core/org/names.h"
#include "preview_fixture.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace kyv_apps::apps::testing {
namespace {

using namespace std::chrono_literals;
using app::webhook::Provider;
using app::webhook::PullRequestAction;
using nlohmann::json;
namespace ing = kyv_core::ingress;
namespace net = kyv_core::net;

// Used for the skip check and for the ingress's configuration, so the binary that was found is the
// one that runs.
constexpr const char* kCaddy = "/usr/bin/caddy";

// The parts are put together here because the thread has to change its network namespace before
// the controller, the ingress and caddy start.
class PreviewIngress : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    if (!fs::exists(kCaddy)) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
    // This thread, and every thread and child started from it from now on,
    // lives in the simulator's host-side network namespace.
    home_ = kyv_core::fd::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    // Keeps the original namespace open so that TearDown can return to it. The path goes through
    // thread-self because a namespace belongs to a thread, not to the whole process.
    ASSERT_TRUE(home_);
    const std::string netns = sim.get("/sim/netns").at("path");
    kyv_core::fd::UniqueFd there(::open(netns.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(there) << netns;
    // setns moves only the calling thread; threads and children created later inherit the new
    // namespace. Anything started above this line would stay outside and could not reach the
    // guests.
    ASSERT_EQ(::setns(there.get(), CLONE_NEWNET), 0) << std::strerror(errno);
    // Set only after the switch worked, so TearDown doesn't try to go back from a set-up that was
    // skipped or failed earlier.
    entered_ = true;

    root = dir.path() / "state";
    client.socket = sim.socket();
    kyv_core::org::names::ensure_default(client, [](const std::string&) {});
    secrets = make_secrets(dir.path() / "secrets");
    orgs.set("default", ing::testing::org_with({"preview.test"}));
    // Both ports are picked after the switch, so they are free in the namespace where caddy will
    // listen on them.
    port = static_cast<std::uint16_t>(kyv_test::free_port());
    https_port = static_cast<std::uint16_t>(kyv_test::free_port());
    ing::IngressConfig c;
    c.http = net::SocketAddr{*net::parse_ip("127.0.0.1"), port};
    c.https = net::SocketAddr{*net::parse_ip("127.0.0.1"), https_port};
    c.ca = ing::Ca::internal();
    c.caddy_bin = kCaddy;
    ing::ManagerOptions options;
    options.read_org = orgs.reader();
    options.print = lines.sink();
    // The ingress and the controller need each other: the controller takes the ingress's observer
    // when it starts, so the ingress is created first and started only once the controller exists.
    ingress = ing::Manager::create(std::move(c), client, secrets, dir.path() / "ingress", options);
    controller.emplace(kyv_core::stack::controller::Controller::start_with(
        client, kyv_core::stack::Store::open(dir.path() / "stacks"), 200ms, secrets, ingress->observer()));
    ingress->start(*controller);
    apps.emplace(Apps::bare(root, client, *controller, secrets));
    apps->inner()->poll = 100ms;
    apps->inner()->registry = [] { return std::shared_ptr<kyv_core::registry::Registry>(); };
    // No build takes place. Whatever the request says, the result is docker:nginx with a made-up
    // digest of the right length, so the replica is a plain nginx guest.
    apps->inner()->build = [](const kyv_core::client::Client&, const build::BuildRequest&, const LineFn&) {
      return build::BuiltImage{"docker:nginx", "sha256:" + std::string(64, 'e')};
    };
  }
  // Stops the parts in the reverse of the order they came up, so apps ends while the controller it
  // was given still runs. TearDown also runs after a skip or a failed assertion in SetUp, when
  // these members may still be empty. The namespace is restored last, since later tests use the
  // same thread.
  void TearDown() override {
    if (apps) apps->shutdown(30s);
    if (ingress) ingress->shutdown();
    if (controller) controller->shutdown();
    if (entered_) {
      EXPECT_EQ(::setns(home_.get(), CLONE_NEWNET), 0);
    }
  }

  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  fs::path root;
  kyv_core::client::Client client;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  ing::testing::Orgs orgs;
  ing::testing::Lines lines;
  std::uint16_t port = 0, https_port = 0;
  std::shared_ptr<ing::Manager> ingress;
  std::optional<kyv_core::stack::controller::Controller> controller;
  std::optional<Apps> apps;
  OrgId org = OrgId::default_org();

 private:
  kyv_core::fd::UniqueFd home_;
  bool entered_ = false;
};

TEST_F(PreviewIngress, ThePreviewIsServedOnItsHostAndItsStatusLinksThere) {
  // Collects the ingress's printed lines for failure messages, under the lock because other
  // threads may be adding to them.
  auto said = [&] {
    std::string out;
    std::lock_guard lk(lines.mu);
    for (const auto& l : lines.all) out += l + "\n";
    return out;
  };
  kyv_test::TempDir repos;
  kyv_test::make_bare_repo(repos.path(), "o/web", {{"README", "base\n"}});
  const std::string head = pull_head(repos.path(), "o/web", 4, "feature.txt", "new\n", "the feature");
  kyv_test::ForgeStandin forge(repos.path());
  forge.control({{"tokens", {{"github", "tok-1"}}}, {"status_repos", {"o/web"}}});
  app::forge::ForgeAccess access;
  access.allow_private = true;
  apps->set_forge_access(access);
  secrets->set(org.str(), "forge-token", "tok-1");
  // Port 80 is where the nginx guest listens. The railpack builder is never run, because SetUp
  // replaced the build step.
  const auto a = store_app(
      root, org,
      {{"name", "web"},
       {"project", "shop"},
       {"port", 80},
       {"source", {{"git", {{"url", forge.http_base() + "/o/web.git"}, {"ref", "main"}}}}},
       {"build", {{"builder", {{"type", "railpack"}}}}},
       {"previews",
        {{"enabled", true},
         {"domain", "*.preview.test"},
         {"status", {{"token_secret", "forge-token"}, {"api_url", forge.http_base() + "/api/v3"}}}}}});

  auto [status, body] = apps->preview_webhook(org, a, Provider::GitHub, "webhook:github",
                                              pull_request(4, PullRequestAction::Opened, "opened", head));
  // 202 means the run was queued; the body then carries the id to wait for.
  ASSERT_EQ(status, 202) << body.dump();
  auto d = apps->preview_wait(org, "web", 4, body["deployment"].get<std::uint64_t>(), 300s);
  ASSERT_EQ(d.status, Status::Done) << d.error.value_or("") << "\n"
                                    << std::get<0>(apps->preview_log(org, "web", 4, d.id, 0));
  // App "web", pull request 4 and the setting "*.preview.test" give this host: the star is
  // replaced by "web-pr-4".
  const std::string host = "web-pr-4.preview.test";
  const auto p = apps->preview_get(org, "web", 4);
  ASSERT_TRUE(p.url) << said();
  EXPECT_NE(p.url->find(host), std::string::npos) << *p.url;

  // caddy serves the preview's replica on its host over HTTPS (its
  // internal CA's certificate), and nothing on another host.
  auto page = [&](const std::string& h) {
    return kyv_test::run_command(fmt::format("curl -sk --max-time 10 --resolve {0}:{1}:127.0.0.1 https://{0}:{1}/",
                                             h, https_port))
        .out;
  };
  // Polled, because the route and its certificate may be ready only some time after the record
  // reads done.
  EXPECT_TRUE(kyv_test::eventually([&] { return page(host).find("Welcome to nginx!") != std::string::npos; }, 60s))
      << page(host) << "\n" << said() << ingress->status(std::nullopt).dump();
  // Checked once, after the wait above has shown that caddy serves pages. This host fits the
  // wildcard too, but no preview has it.
  EXPECT_EQ(page("web.preview.test").find("Welcome to nginx!"), std::string::npos);

  // The status names the preview's URL (posted after the record reads
  // done).
  EXPECT_TRUE(kyv_test::eventually([&] { return status_posts(forge).size() >= 2; }, 60s));
  std::vector<std::string> targets;
  for (const auto& r : forge.requests()) {
    if (r["path"].get<std::string>().find("/statuses/") == std::string::npos) continue;
    auto v = json::parse(r["body"].get<std::string>());
    targets.push_back(v["state"].get<std::string>() + " " + v.value("target_url", ""));
  }
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1], "success " + *p.url);
  EXPECT_EQ(status_posts(forge).back(), head + " success preview ready");

  // Closed, the route goes with the stack.
  apps->preview_remove(org, "web", 4, "closed", true);
  // Any output without the nginx text counts, even none at all; the earlier success on the same
  // host is what gives this check its meaning.
  EXPECT_TRUE(kyv_test::eventually([&] { return page(host).find("Welcome to nginx!") == std::string::npos; }, 60s));
}

}  // namespace
}  // namespace kyv_apps::apps::testing
