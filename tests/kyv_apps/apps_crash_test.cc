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
#include "kyv_apps/build.h"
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
[[noreturn]] void drive(const char* root_text, const char* mode_text) {
  fs::path root = root_text;
  std::string mode = mode_text ? mode_text : "hang";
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

}  // namespace
}  // namespace kyv_apps::apps
