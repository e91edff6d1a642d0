// A daemon killed in the middle of a deployment: a small driver (this
// binary, started with KYV_APPS_DRIVER_ROOT set) runs the service on a
// state root and is killed with SIGKILL while its build hangs; `kyv serve`
// started on that root marks the record failed, and the driver started
// again takes a fresh id and runs it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "apps_fixture.h"
#include "kyv_apps/app/preview.h"
#include "kyv_apps/build.h"
#include "kyv_core/record.h"
#include "kyv_core/registry.h"
#include "kyv_core/error.h"
#include "kyv_daemon/serve_support.h"

namespace kyv_apps::apps {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const json kGitApp = {{"name", "web"},
                      {"project", "shop"},
                      {"source", {{"git", {{"url", "https://git.example/shop/web.git"}}}}},
                      {"build", {{"builder", {{"type", "dockerfile"}}}}}};

// The driver: "hang" queues a deployment whose build never ends; "next"
// queues one whose build fails at once and waits for it.
[[noreturn]] void drive_preview(const fs::path& root, const std::string& mode);

[[noreturn]] void drive(const char* root_text, const char* mode_text) {
  fs::path root = root_text;
  std::string mode = mode_text ? mode_text : "hang";
  if (mode.starts_with("preview-")) drive_preview(root, mode);
  fs::path work = root / "driver";
  fs::create_directories(work / "tree");
  auto controller = kyv_core::stack::controller::Controller::start_with(
      {}, kyv_core::stack::Store::open(work / "stacks"), 5s, nullptr, nullptr);
  Apps apps = Apps::open(root, {}, controller, nullptr);
  const OrgId org = OrgId::default_org();
  try {
    apps.get(org, "web");
  } catch (const kyv_core::error::Error&) {
    testing::store_app(root, org, kGitApp);
  }
  apps.inner()->fetch = [work](const app::git::GitSource&, const app::git::Credentials&, const fs::path&,
                               const app::git::Progress&) {
    return app::git::Fetched{std::string(40, 'b'), "subject", work / "tree"};
  };
  apps.inner()->build = [mode](const kyv_core::client::Client&, const build::BuildRequest&,
                               const LineFn&) -> build::BuiltImage {
    if (mode == "hang") {
      for (;;) ::pause();
    }
    throw kyv_core::error::Error::invalid("the driver builds nothing");
  };
  auto d = apps.enqueue(org, "web", Trigger::Api, "driver", std::nullopt, std::nullopt);
  if (mode == "hang") {
    for (;;) ::pause();
  }
  apps.wait(org, "web", d.id, 120s);
  apps.shutdown(30s);
  controller.shutdown();
  std::_Exit(0);
}

// The preview driver: "preview-hang" stores a preview that served an image
// and queues a deployment of it whose build never ends; "preview-next"
// queues one whose build fails at once and waits for it; "preview-teardown"
// starts the removal and hangs in it (at the registry); "preview-upkeep"
// runs one upkeep pass and waits for the removal it resumes.
[[noreturn]] void drive_preview(const fs::path& root, const std::string& mode) {
  fs::path work = root / "driver";
  fs::create_directories(work / "tree");
  auto controller = kyv_core::stack::controller::Controller::start_with(
      {}, kyv_core::stack::Store::open(work / "stacks"), 5s, nullptr, nullptr);
  Apps apps = Apps::open(root, {}, controller, nullptr);
  const OrgId org = OrgId::default_org();
  try {
    apps.get(org, "web");
  } catch (const kyv_core::error::Error&) {
    json spec = kGitApp;
    spec["previews"] = {{"enabled", true}};
    testing::store_app(root, org, spec);
    app::preview::Preview p;
    p.app = "web";
    p.number = 4;
    p.stack = "shop-production-pr-4";
    p.provider = "github";
    p.title = "Add it";
    p.created_at = 1;
    p.updated_at = 1;
    p.sha = std::string(40, 'c');
    p.image = "registry:web:pr-4-cccccccccccc@sha256:" + std::string(64, 'c');
    p.url = "https://web-pr-4.preview.test";
    apps.preview_save(org, p);
  }
  apps.inner()->preview_fetch = [work](const app::git::GitSource&, const app::git::Credentials&, const fs::path&,
                                       const app::git::Progress&, const fs::path&, bool) {
    return app::git::Fetched{std::string(40, 'b'), "subject", work / "tree"};
  };
  apps.inner()->build = [mode](const kyv_core::client::Client&, const build::BuildRequest&,
                               const LineFn&) -> build::BuiltImage {
    if (mode == "preview-hang") {
      for (;;) ::pause();
    }
    throw kyv_core::error::Error::invalid("the driver builds nothing");
  };
  apps.inner()->registry = [mode]() -> std::shared_ptr<kyv_core::registry::Registry> {
    if (mode == "preview-teardown") {
      for (;;) ::pause();
    }
    return nullptr;
  };
  if (mode == "preview-hang" || mode == "preview-next") {
    auto d = apps.preview_enqueue(org, "web", 4, Trigger::Webhook, "driver", std::nullopt);
    if (mode == "preview-hang") {
      for (;;) ::pause();
    }
    apps.preview_wait(org, "web", 4, d.id, 120s);
  } else if (mode == "preview-teardown") {
    apps.preview_remove(org, "web", 4, "closed", true);
  } else {
    apps.previews_upkeep();
    for (auto until = std::chrono::steady_clock::now() + 120s;
         fs::exists(apps.preview_dir(org, "web", 4)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
  }
  apps.shutdown(30s);
  controller.shutdown();
  std::_Exit(0);
}

// Set up before any test runs: a driver process never reaches them.
class DriverEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const char* root = std::getenv("KYV_APPS_DRIVER_ROOT")) drive(root, std::getenv("KYV_APPS_DRIVER_MODE"));
  }
};
[[maybe_unused]] ::testing::Environment* const kDriver = ::testing::AddGlobalTestEnvironment(new DriverEnvironment);

pid_t start_driver(const fs::path& root, const std::string& mode) {
  std::vector<std::string> envs = {"KYV_APPS_DRIVER_ROOT=" + root.string(), "KYV_APPS_DRIVER_MODE=" + mode,
                                   "PATH=" + std::string(std::getenv("PATH"))};
  if (const char* a = std::getenv("ASAN_OPTIONS")) envs.push_back(std::string("ASAN_OPTIONS=") + a);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The environment runs only when a test is to run; the driver never
  // reaches it.
  std::string filter = "--gtest_filter=AppsCrash.*";
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

// The record as it stands, none while it cannot be read.
std::optional<Deployment> record(const fs::path& root, std::uint64_t id) {
  auto path = root / "apps/web/deployments" / (std::to_string(id) + ".json");
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    return Deployment::from_text(testing::read_file(path));
  } catch (const kyv_core::error::Error&) {
    return std::nullopt;
  }
}

std::optional<Deployment> wait_for(const fs::path& root, std::uint64_t id, const std::function<bool(const Deployment&)>& ok) {
  auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    auto d = record(root, id);
    if (d && ok(*d)) return d;
    std::this_thread::sleep_for(20ms);
  }
  return record(root, id);
}

TEST(AppsCrash, AKilledDaemonLeavesAFailedRecordAndAQueueThatRuns) {
  kyv_test::Sim sim;
  daemon_test::Serve serve(sim);
  const fs::path root = serve.state();

  pid_t driver = start_driver(root, "hang");
  auto building = wait_for(root, 1, [](const Deployment& d) { return d.status == Status::Building; });
  ASSERT_TRUE(building && building->status == Status::Building);
  ASSERT_TRUE(building->started_at);
  ::kill(driver, SIGKILL);
  int st = 0;
  ::waitpid(driver, &st, 0);

  ASSERT_TRUE(serve.start()) << serve.err();
  auto repaired = record(root, 1);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->status, Status::Failed);
  EXPECT_EQ(repaired->error, std::string(kInterrupted));
  EXPECT_TRUE(repaired->finished_at);
  EXPECT_EQ(repaired->started_at, building->started_at);
  EXPECT_EQ(serve.stop(), 0) << serve.err();

  driver = start_driver(root, "next");
  ::waitpid(driver, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  auto next = record(root, 2);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, Status::Failed);
  EXPECT_EQ(next->error, "the driver builds nothing");
  EXPECT_EQ(record(root, 1)->error, std::string(kInterrupted));
}


// A daemon killed while a preview builds: the next start fails that
// deployment as interrupted and the preview keeps what it served; the next
// deployment of the pull request runs. Killed in the middle of the
// preview's removal: the record stays "removing", and one upkeep pass after
// the restart finishes the removal.
TEST(AppsCrash, AKilledPreviewBuildOrRemovalIsFinishedAfterARestart) {
  kyv_test::Sim sim;
  daemon_test::Serve serve(sim);
  const fs::path root = serve.state();
  const fs::path preview = root / "apps/web/previews/4";
  auto record_of = [&](std::uint64_t id) -> std::optional<Deployment> {
    auto path = preview / "deployments" / (std::to_string(id) + ".json");
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    try {
      return Deployment::from_text(testing::read_file(path));
    } catch (const kyv_core::error::Error&) {
      return std::nullopt;
    }
  };
  auto stored = [&] {
    return kyv_core::record::from_json<app::preview::Preview>(testing::read_file(preview / "preview.json"));
  };
  auto until = [](const std::function<bool()>& ok) {
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      if (ok()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return ok();
  };
  int st = 0;

  pid_t driver = start_driver(root, "preview-hang");
  ASSERT_TRUE(until([&] {
    auto d = record_of(1);
    return d && d->status == Status::Building;
  }));
  const auto served = stored();
  ::kill(driver, SIGKILL);
  ::waitpid(driver, &st, 0);

  ASSERT_TRUE(serve.start()) << serve.err();
  auto repaired = record_of(1);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->status, Status::Failed);
  EXPECT_EQ(repaired->error, std::string(kInterrupted));
  auto kept = stored();
  EXPECT_EQ(kept.image, served.image);
  EXPECT_EQ(kept.url, served.url);
  EXPECT_EQ(kept.sha, served.sha);
  EXPECT_FALSE(kept.removing);
  EXPECT_EQ(serve.stop(), 0) << serve.err();

  driver = start_driver(root, "preview-next");
  ::waitpid(driver, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  auto next = record_of(2);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, Status::Failed);
  EXPECT_EQ(next->error, "the driver builds nothing");

  driver = start_driver(root, "preview-teardown");
  ASSERT_TRUE(until([&] {
    try {
      return stored().removing;
    } catch (const kyv_core::error::Error&) {
      return false;
    }
  }));
  ::kill(driver, SIGKILL);
  ::waitpid(driver, &st, 0);
  ASSERT_TRUE(stored().removing);

  driver = start_driver(root, "preview-upkeep");
  ::waitpid(driver, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_FALSE(fs::exists(preview));
}

}  // namespace
}  // namespace kyv_apps::apps
