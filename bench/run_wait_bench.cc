// How long after a run ends a waited `job_run` returns: kyv serve on the
// simulator runs a short job (a fresh instance of a stack service running
// `sleep 0.3`) through `job_run` with `wait`, and the call's return is set
// beside the run's own end (its record's `finished_at`). The same wait
// serves `backup_run`, `backup_restore`, `volume_snapshot_create` and
// `volume_restore`. For information, the same runs waited on by reading the
// record every 500 ms from outside (`job_runs`), as the waits did before.
// Rounds are interleaved; KYV_BENCH_WAIT_ROUNDS sets their number (default 6).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/pairs.h"
#include "support/serve.h"

namespace {

using nlohmann::json;

// A stack service for the job to run in: a fresh instance per run.

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Round {
  double gap_ms = 0;       // the return after the run's end
  double duration_ms = 0;  // the run's own
};

// The run's record once finished, or null.
json finished(const json& run) {
  return run.is_object() && run.value("status", "") != "running" && run.contains("finished_at") &&
                 run["finished_at"].is_number()
             ? run
             : json(nullptr);
}

std::optional<Round> waited(const kyv_bench::Daemon& d) {
  const json got = d.call("job_run", {{"name", "short"}, {"wait", true}, {"timeout", "5m"}});
  const double returned = wall_ms();
  const json run = finished(got.is_object() ? got.value("run", json()) : json());
  if (run.is_null() || run.value("status", "") != "succeeded") {
    std::fprintf(stderr, "job_run: %s\n", got.dump().c_str());
    return std::nullopt;
  }
  return Round{returned - run["finished_at"].get<double>(), run.value("duration_ms", 0.0)};
}

// The run started without `wait`, then read every 500 ms.
std::optional<Round> polled(const kyv_bench::Daemon& d) {
  const json got = d.call("job_run", {{"name", "short"}});
  if (!got.is_object() || !got["run"].is_object()) {
    std::fprintf(stderr, "job_run: %s\n", got.dump().c_str());
    return std::nullopt;
  }
  const auto id = got["run"].value("id", 0);
  for (int i = 0; i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const json runs = d.call("job_runs", {{"name", "short"}, {"limit", 5}});
    if (!runs.is_object()) continue;
    for (const auto& r : runs.value("runs", json::array())) {
      if (r.value("id", 0) != id) continue;
      if (json f = finished(r); !f.is_null()) {
        return Round{wall_ms() - f["finished_at"].get<double>(), f.value("duration_ms", 0.0)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int main() {
  const char* env = std::getenv("KYV_BENCH_WAIT_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 6;
  kyv_bench::Daemon d("kyv-run-wait-bench");
  if (!d.error.empty()) {
    std::fprintf(stderr, "run wait: %s\n", d.error.c_str());
    return 1;
  }
  // The job's target: a stack deployed as a user would, since a first start
  // refuses a state directory that already holds org data without accounts.
  const json deployed = d.call("stack_deploy", {{"name", "web"},
                                                {"compose", "services:\n  app:\n    image: base\n    deploy:\n      replicas: 0\n"},
                                                {"wait", true}});
  if (!deployed.is_object()) {
    std::fprintf(stderr, "stack_deploy: %s\n", deployed.dump().c_str());
    return 1;
  }
  const json made = d.call("job_create", {{"name", "short"},
                                          {"schedule", "@daily"},
                                          {"target", {{"stack", "web"}, {"service", "app"}}},
                                          {"mode", "run"},
                                          {"command", json::array({"sh", "-c", "sleep 0.3"})}});
  if (!made.is_object() || made.value("name", "") != "short") {
    std::fprintf(stderr, "job_create: %s\n", made.dump().c_str());
    return 1;
  }
  std::vector<double> woken, read, durations;
  kyv_bench::Rounds r;
  const bool ok = kyv_bench::interleave(
      rounds, r,
      [&](int) -> std::optional<double> {
        auto got = waited(d);
        if (!got) return std::nullopt;
        woken.push_back(got->gap_ms);
        durations.push_back(got->duration_ms);
        return got->gap_ms;
      },
      [&](int) -> std::optional<double> {
        auto got = polled(d);
        if (!got) return std::nullopt;
        read.push_back(got->gap_ms);
        return got->gap_ms;
      });
  if (!ok) {
    std::fprintf(stderr, "run wait: a run did not finish\n");
    return 1;
  }
  const auto gap = kyv_bench::spread(woken), polled_gap = kyv_bench::spread(read), run = kyv_bench::spread(durations);
  std::printf("waited job_run of a %.0f ms run (min %.0f, max %.0f), %d rounds: the call returned %.1f/%.1f/%.1f ms "
              "after the run's end (min/median/max; target within 50 ms); read every 500 ms from outside "
              "%.0f/%.0f/%.0f ms after\n",
              run.median, run.min, run.max, rounds, gap.min, gap.median, gap.max, polled_gap.min, polled_gap.median,
              polled_gap.max);
  return gap.max <= 50 ? 0 : 1;
}
