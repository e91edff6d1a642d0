// kyv serve runs the jobs written into its state root on their schedules,
// repairs a run that a killed daemon cut short and removes its one-off
// instance, and stops its scheduler thread cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/jobs/runs.h"
#include "kyv_apps/jobs/spec.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "serve_support.h"
#include "support/poll.h"

namespace {

using daemon_test::Serve;
using nlohmann::json;
namespace fs = std::filesystem;
namespace jobs = kyv_apps::jobs;

void store_stack(const fs::path& root) {
  kyv_core::stack::Store::open(root).save(kyv_core::stack::StackDef::from_json_value(
      {{"name", "web"},
       {"file", {{"services", {{"app", {{"image", "base"}, {"deploy", {{"replicas", 0}}}}}}}}},
       {"base_dir", root.string()},
       {"deployed_at", 1}}));
}

// A job due on the first pass: every minute, its anchor 61 s back.
void write_job(const fs::path& root, const std::string& name, const json& command) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  jobs::spec::Job job{jobs::spec::spec_from_value({{"name", name},
                                                    {"schedule", "* * * * *"},
                                                    {"mode", "run"},
                                                    {"target", {{"stack", "web"}, {"service", "app"}}},
                                                    {"command", command}}),
                      static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(now), now - 61};
  fs::create_directories(root / "jobs" / name);
  std::ofstream(root / "jobs" / name / "job.json") << jobs::spec::job_to_text(job);
}

std::optional<jobs::runs::Run> run_of(const fs::path& root, const std::string& name, std::uint64_t id) {
  try {
    return jobs::runs::RunStore(root / "jobs" / name / "runs").get(id);
  } catch (const kyv_core::error::Error&) {
    return std::nullopt;
  }
}

std::size_t job_instances(const kyv_test::Sim& sim) {
  auto listed = sim.get("/1.0/instances?all-projects=true&recursion=1");
  std::size_t n = 0;
  for (const auto& i : listed) n += i.value("config", json::object()).contains("user.kyv.job");
  return n;
}

TEST(JobsServe, RunsAScheduledJobAndStopsTheScheduler) {
  kyv_test::Sim sim;
  sim.add_image({"base"});
  Serve s(sim);
  store_stack(s.state());
  write_job(s.state(), "hello", {"sh", "-c", "echo hello from the job"});
  ASSERT_TRUE(s.start({"--interval", "1s"})) << s.err();
  auto threads = s.threads();
  EXPECT_NE(std::find(threads.begin(), threads.end(), "kyv-scheduler"), threads.end());

  std::optional<jobs::runs::Run> run;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        run = run_of(s.state(), "hello", 1);
        return run && run->status != jobs::runs::RunStatus::Running;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << s.err();
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, jobs::runs::RunStatus::Succeeded) << run->error.value_or("") << s.err();
  EXPECT_EQ(run->trigger, jobs::runs::RunTrigger::Schedule);
  EXPECT_EQ(run->by, "schedule");
  EXPECT_EQ(jobs::runs::RunStore(s.state() / "jobs" / "hello" / "runs").log(1, 0).text.find("hello from the job\n") !=
                std::string::npos,
            true);
  EXPECT_TRUE(kyv_test::eventually([&] { return s.err().find("kyv serve: web: job hello: run 1 succeeded") != std::string::npos; }))
      << s.err();
  auto events = kyv_test::run_command(fmt::format(
      "curl -sN --max-time 3 --unix-socket {} http://localhost/api/v1/events", s.socket().string()));
  EXPECT_NE(events.out.find("\"kind\":\"job.succeeded\""), std::string::npos) << events.out;
  EXPECT_EQ(job_instances(sim), 0u);

  // A clean stop ends the scheduler within the join limit.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_EQ(s.err().find("did not stop"), std::string::npos) << s.err();
}

TEST(JobsServe, ADaemonKilledMidRunMarksItInterruptedAndRemovesItsInstance) {
  kyv_test::Sim sim;
  sim.add_image({"base"});
  Serve s(sim);
  store_stack(s.state());
  write_job(s.state(), "long", {"sleep", "30"});
  ASSERT_TRUE(s.start({"--interval", "1s"})) << s.err();
  // Wait for the command to be running in its one-off instance.
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        // The run's record may not be written yet.
        try {
          return jobs::runs::RunStore(s.state() / "jobs" / "long" / "runs").log(1, 0).text.find(
                     "kyv: run: sleep 30") != std::string::npos;
        } catch (const kyv_core::error::Error&) {
          return false;
        }
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << s.err();
  ASSERT_EQ(job_instances(sim), 1u);
  s.stop(SIGKILL);

  // A job that no longer fires, so the restart makes no new instance.
  fs::remove(s.state() / "jobs" / "long" / "job.json");
  write_job(s.state(), "long", {"sleep", "30"});
  {
    auto text = json::parse(std::ifstream(s.state() / "jobs" / "long" / "job.json"));
    text["spec"]["enabled"] = false;
    std::ofstream(s.state() / "jobs" / "long" / "job.json") << text.dump(2);
  }
  ASSERT_TRUE(s.start({"--interval", "1s"})) << s.err();
  auto run = run_of(s.state(), "long", 1);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, jobs::runs::RunStatus::Failed);
  EXPECT_EQ(run->error, "interrupted: the daemon stopped during it");
  EXPECT_TRUE(kyv_test::eventually([&] { return job_instances(sim) == 0; }, std::chrono::seconds(30))) << s.err();
  EXPECT_TRUE(kyv_test::eventually(
      [&] { return s.err().find("left by a stopped daemon") != std::string::npos; }, std::chrono::seconds(30)))
      << s.err();
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
}

}  // namespace
