// Compose up, plan and down against the simulated incusd, through the real
// engine: what up creates is marked as the project's, a second up changes
// nothing, plan acts on nothing, and down leaves what it did not create.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/compose.h"
#include "kyv_core/compose/up.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/sandbox.h"
#include "support/errors.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_core::compose {
namespace {

namespace fs = std::filesystem;

class ComposeSim : public ::testing::Test {
 protected:
  ComposeSim() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
    sim.add_image({"base"});
    std::ofstream(sim.dir() / "site.key") << "KEY";
  }

  Project load_project(const std::string& text) { return load_in(text, sim.dir(), "shop"); }
  Project load_in(const std::string& text, const fs::path& dir, const std::string& name) {
    static const Variables none;
    return load_docs({Document{dir / "kyv.yaml", text}}, dir, name, make_lookup(none, none, none));
  }

  // Requests that change an instance or a volume. The guest's files are
  // left out: a secret push rewrites every delivered file on each up, so
  // that one changed or chowned in the guest is put back as declared.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& r : sim.log()) {
      std::string method = r["method"].get<std::string>();
      std::string path = r["path"].get<std::string>();
      if (method != "GET" && path.find("/files?") == std::string::npos) out.push_back(method + " " + path);
    }
    return out;
  }

  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  client::Client client;
  std::vector<std::string> lines;
  Progress sink = [this](std::string_view l) { lines.emplace_back(l); };
};

const char* kProject = R"(
services:
  db:
    image: base
    volumes: ['data:/var/lib/db']
  web:
    image: base
    depends_on: [db]
    secrets: [site_key]
volumes:
  data: {}
secrets:
  site_key: {file: ./site.key}
)";

TEST_F(ComposeSim, UpTwiceThenPlanThenDown) {
  Project p = load_project(kProject);
  auto first = up(client, p, {}, EnsureOptions{}, sink);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, "db");
  EXPECT_TRUE(first[0].second.created);
  for (const char* name : {"shop-db", "shop-web"}) {
    auto inst = sim.get(fmt::format("/1.0/instances/{}", name));
    EXPECT_EQ(inst["config"].value(std::string(kProjectKey), ""), "shop") << name;
    EXPECT_EQ(inst["config"].value(std::string(kDirKey), ""), sim.dir().string()) << name;
  }
  std::ifstream key(sim.rootfs("shop-web") / "run/secrets/site_key");
  std::string delivered((std::istreambuf_iterator<char>(key)), {});
  EXPECT_EQ(delivered, "KEY");

  // Nothing changed: the second up and a plan send no change.
  sim.clear_log();
  lines.clear();
  auto second = up(client, p, {}, EnsureOptions{}, sink);
  EXPECT_EQ(changes(), std::vector<std::string>{}) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines, (std::vector<std::string>{"shop-db: up to date", "shop-web: up to date"}));
  auto plans = plan(client, p, {"web"}, false);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(changes(), std::vector<std::string>{});

  // An instance of the same name that this project did not make is kept.
  sim.add_instance("shop-other");
  std::string text = kProject;
  text.insert(text.find("volumes:\n  data"), "  other: {image: base}\n");
  Project with_other = load_project(text);
  lines.clear();
  down(client, with_other, {}, true, sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"shop-web: deleted", "shop-other: kept (not created by this project)",
                                             "shop-db: deleted", "volume shop_data: deleted"}));
  lines.clear();
  down(client, p, {}, false, sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"shop-web: not present", "shop-db: not present"}));
}

TEST_F(ComposeSim, SupervisedDatabaseIsHealthyBeforeItsDependant) {
  Project p = load_project(R"(
services:
  db:
    image: base
    command: [sleep, "600"]
    restart: always
    healthcheck: {test: [CMD, "true"], interval: 1s}
  web:
    image: base
    depends_on:
      db: {condition: service_healthy}
    secrets: [site_key]
secrets:
  site_key: {file: ./site.key}
)");
  sim.add_instance("shop-db", "default", "Stopped", "container", {{"image", "base"}});
  auto got = up(client, p, {}, EnsureOptions{}, sink);
  ASSERT_EQ(got.size(), 2u);
  // The unit is installed, the database passes its probe, and only then is
  // the dependant created.
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const auto n = static_cast<std::ptrdiff_t>(lines.size());
  EXPECT_LT(at("shop-db: supervising command as kyv-db.service"), at("shop-db: waiting for db to be healthy"));
  EXPECT_LT(at("shop-db: waiting for db to be healthy"), at("shop-db: healthy"));
  EXPECT_LT(at("shop-db: healthy"), at("shop-web: creating from base"));
  EXPECT_LT(at("shop-web: creating from base"), n) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_TRUE(fs::exists(sim.rootfs("shop-db") / "etc/systemd/system/kyv-db.service"));
  // The instance that stood in the project's place is converged but not
  // marked, so a down keeps it; the one up created is marked.
  EXPECT_FALSE(sim.get("/1.0/instances/shop-db")["config"].contains(std::string(kProjectKey)));
  EXPECT_EQ(sim.get("/1.0/instances/shop-web")["config"].value(std::string(kProjectKey), ""), "shop");
  lines.clear();
  down(client, p, {}, false, sink);
  EXPECT_EQ(lines, (std::vector<std::string>{"shop-web: deleted", "shop-db: kept (not created by this project)"}));
}

// The marks travel in the creation request: a failed write after the
// creation (the first start, or any update of the instance) leaves an
// instance that is the project's, converged by the next ups and deleted by
// down.
TEST_F(ComposeSim, AFailureAfterTheCreationLeavesNothingDownKeeps) {
  for (const char* path : {"/1.0/instances/shop-web/state", "/1.0/instances/shop-web"}) {
    sim.clear_log();
    Project p = load_project("services:\n  web: {image: base}\n");
    sim.add_fault({{"kind", "op_fail"}, {"method", "PUT"}, {"path", path}, {"times", 1},
                   {"message", "the guest did not boot"}});
    try {
      up(client, p, {}, EnsureOptions{}, sink);
    } catch (const error::Error&) {
      // The start's failure: the instance stays behind, marked.
    }
    std::vector<nlohmann::json> creations;
    for (const auto& r : sim.requests("POST", "/1.0/instances")) {
      const std::string target = r["path"].get<std::string>();
      if (target == "/1.0/instances" || target.starts_with("/1.0/instances?")) {
        creations.push_back(nlohmann::json::parse(r["body"].get<std::string>()));
      }
    }
    ASSERT_EQ(creations.size(), 1u) << path;
    EXPECT_EQ(creations[0]["config"].value(std::string(kProjectKey), ""), "shop") << path;
    EXPECT_EQ(creations[0]["config"].value(std::string(kDirKey), ""), sim.dir().string()) << path;
    up(client, p, {}, EnsureOptions{}, sink);
    up(client, p, {}, EnsureOptions{}, sink);
    EXPECT_EQ(sim.get("/1.0/instances/shop-web")["status"], "Running") << path;
    lines.clear();
    down(client, p, {}, true, sink);
    EXPECT_EQ(lines, std::vector<std::string>{"shop-web: deleted"}) << path;
    EXPECT_EQ(sim.request("GET", "/1.0/instances/shop-web").status, 404) << path;
    sim.clear_faults();
  }
}

// An instance kyv made for this name (it has a creation token) but that
// never got the project's marks, as an earlier version could leave one, is
// marked by the next up and removed by down.
TEST_F(ComposeSim, AnUnmarkedInstanceOfKyvIsMarkedByTheNextUp) {
  sim.add_instance("shop-web", "default", "Stopped", "container",
                   {{"image", "base"}, {"config", {{"user.kyv.create-token", "0123456789abcdef01234567ab"}}}});
  Project p = load_project("services:\n  web: {image: base}\n");
  up(client, p, {}, EnsureOptions{}, sink);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "shop-web: made by kyv but never marked; marked as this project's"),
            lines.end())
      << fmt::format("{}", fmt::join(lines, "\n"));
  auto config = sim.get("/1.0/instances/shop-web")["config"];
  EXPECT_EQ(config.value(std::string(kProjectKey), ""), "shop");
  EXPECT_EQ(config.value(std::string(kDirKey), ""), sim.dir().string());
  lines.clear();
  down(client, p, {}, false, sink);
  EXPECT_EQ(lines, std::vector<std::string>{"shop-web: deleted"});
}

// Two projects naming one container: the second is refused before any
// change, and the first project's instance is left exactly as it was.
TEST_F(ComposeSim, TwoProjectsNamingOneContainer) {
  const fs::path a = sim.dir() / "a", b = sim.dir() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  const std::string doc = "services:\n  web: {image: base, container_name: shared}\n";
  Project first = load_in(doc, a, "shop");
  Project second = load_in(doc, b, "blog");
  up(client, first, {}, EnsureOptions{}, sink);
  const auto before = sim.get("/1.0/instances/shared");
  sim.clear_log();
  const std::string refusal = fmt::format("instance shared belongs to project shop in {}", a.string());
  EXPECT_EQ(kyv_test::message_of([&] { up(client, second, {}, EnsureOptions{}, sink); }), refusal);
  EXPECT_EQ(kyv_test::message_of([&] { plan(client, second, {}, false); }), refusal);
  lines.clear();
  down(client, second, {}, true, sink);
  EXPECT_EQ(lines, std::vector<std::string>{"shared: kept (" + refusal + ")"});
  EXPECT_EQ(changes(), std::vector<std::string>{});
  const auto after = sim.get("/1.0/instances/shared");
  EXPECT_EQ(after["config"], before["config"]);
  EXPECT_EQ(after["status"], "Running");
}

// Up and plan read the project's instances in one listing. Unchanged, no
// instance is read on its own, however many services there are; a change
// is still planned from a read of that instance under its lock, and
// written with the ETag of that read.
TEST_F(ComposeSim, OneListingServesAnUnchangedUp) {
  constexpr int kServices = 6;
  auto doc = [](const std::string& last_mode) {
    std::string text = "services:\n";
    for (int i = 0; i < kServices; ++i) {
      text += fmt::format("  s{}:\n    image: base\n    volumes: ['data:/data']\n    environment: {{MODE: {}}}\n", i,
                          i == kServices - 1 ? last_mode : "a");
    }
    return text + "volumes:\n  data: {}\n";
  };
  EnsureOptions ready;
  ready.wait_ready = true;
  up(client, load_project(doc("a")), {}, ready, sink);
  // What the requests were, with every instance's own read or write named
  // by its instance.
  auto seen = [&] {
    std::map<std::string, int> by_kind;
    for (const auto& r : sim.log()) {
      std::string path = r["path"].get<std::string>();
      path = path.substr(0, path.find('?'));
      if (path.starts_with("/1.0/instances/")) ++by_kind[r["method"].get<std::string>() + " " + path];
    }
    return by_kind;
  };

  // Besides the instances' own requests: the host's facts, the listing,
  // one look at the image all services share, and one at each service's
  // volume.
  const std::size_t shared = 7 + kServices;
  struct Case {
    const char* what;
    std::function<void()> run;
    std::map<std::string, int> instance_requests;
  };
  const std::vector<Case> cases = {
      {"unchanged up", [&] { up(client, load_project(doc("a")), {}, ready, sink); }, {}},
      {"plan", [&] { plan(client, load_project(doc("a")), {}, false); }, {}},
      // The plan's read under the lock, the write's read for its ETag, and
      // the running check of an instance that was written to.
      {"the last service changed",
       [&] { up(client, load_project(doc("b")), {}, ready, sink); },
       {{"GET /1.0/instances/shop-s5", 3}, {"PUT /1.0/instances/shop-s5", 1}}},
  };
  for (const auto& c : cases) {
    sim.clear_log();
    c.run();
    const auto instance_requests = seen();
    EXPECT_EQ(instance_requests, c.instance_requests) << c.what;
    EXPECT_EQ(sim.requests("GET", "/1.0/instances?").size(), 1u) << c.what;
    EXPECT_EQ(sim.requests("GET", "/1.0/images/aliases/").size(), 1u) << c.what;
    std::size_t own = 0;
    for (const auto& [_, n] : instance_requests) own += static_cast<std::size_t>(n);
    // The write's operation is waited for.
    EXPECT_LE(sim.log().size(), shared + own + (own > 0 ? 1 : 0)) << c.what;
  }
  const auto put = sim.requests("PUT", "/1.0/instances/shop-s5");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_FALSE(put[0]["if_match"].is_null());
  EXPECT_EQ(sim.get("/1.0/instances/shop-s5")["config"].value("environment.MODE", ""), "b");
}

// An OCI container's start empties /run, and it has no init to put its
// secret files back: they are there after the first up, after an up that
// changes nothing (no restart: same init), after a restart, and after the
// one restart a changed value costs.
TEST_F(ComposeSim, OciServicesHaveTheirSecretFilesAfterEveryStart) {
  std::ofstream(sim.dir() / "tok.txt") << "one";
  const std::string doc =
      "services:\n  web:\n    image: docker:nginx\n    secrets: [tok]\nsecrets:\n  tok: {file: ./tok.txt}\n";
  auto cat = [&] {
    auto sb = sandbox::Sandbox::get(client, "shop-web");
    exec::ExecOutput out = sb.exec_with(std::vector<std::string>{"cat", "/run/secrets/tok"}, exec::ExecOptions{});
    return out.exit_code == 0 ? out.stdout : "exit " + std::to_string(out.exit_code) + ": " + out.stderr;
  };
  auto init = [&] { return sim.get("/1.0/instances/shop-web/state").value("pid", 0); };

  up(client, load_project(doc), {}, EnsureOptions{}, sink);
  EXPECT_EQ(cat(), "one");
  const int first = init();
  ASSERT_GT(first, 0);

  up(client, load_project(doc), {}, EnsureOptions{}, sink);
  EXPECT_EQ(init(), first) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(cat(), "one");

  auto sb = sandbox::Sandbox::get(client, "shop-web");
  sb.stop(true, std::chrono::seconds(1));
  sb.start();
  const int second = init();
  EXPECT_NE(second, first);
  EXPECT_EQ(cat(), "one");

  std::ofstream(sim.dir() / "tok.txt") << "two";
  up(client, load_project(doc), {}, EnsureOptions{}, sink);
  const int third = init();
  EXPECT_NE(third, second);
  EXPECT_EQ(cat(), "two");
  up(client, load_project(doc), {}, EnsureOptions{}, sink);
  EXPECT_EQ(init(), third);
  EXPECT_EQ(cat(), "two");
}

}  // namespace
}  // namespace kyv_core::compose
