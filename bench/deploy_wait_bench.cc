// How long after a stack settles a waited deploy returns: the stack
// controller on the simulator rolls out a 3-service stack while the wait
// the deploy tools use (`wait_settled` over the controller) runs beside a
// watcher that reads every status the controller publishes and notes the
// first one that settles the stack. The gap is the wait's return less that
// moment; for information the same rollout waited on the one-second read
// alone (a source that cannot be woken), as waits were before. Rounds are
// interleaved; KYV_BENCH_WAIT_ROUNDS sets their number (default 6).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/def.h"
#include "kyv_daemon/tool_args.h"
#include "support/pairs.h"
#include "support/sim.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using kyv_core::stack::StackDef;
using kyv_core::stack::controller::Controller;
using Clock = std::chrono::steady_clock;

StackDef three(const std::string& name) {
  json s = json::object();
  for (int i = 0; i < 3; ++i) {
    s["svc" + std::to_string(i)] = {{"image", "base"},
                                    {"command", json::array({"sleep", "infinity"})},
                                    {"deploy", {{"update_config", {{"monitor", "0s"}}}}}};
  }
  return StackDef::from_json_value({{"name", name}, {"file", {{"services", s}}}, {"base_dir", "/tmp"}, {"deployed_at", 1}});
}

// The controller as a source that cannot be woken: the wait falls back to
// its one-second read.
class PolledSource : public kyv_daemon::daemon::ControllerSource {
 public:
  using ControllerSource::ControllerSource;
  std::uint64_t mark() override { return 0; }
  void wait_change(std::uint64_t, kyv_core::clock::Duration most, kyv_core::clock::Clock& clock) override {
    clock.sleep_for(most);
  }
};

struct Round {
  double to_settled_ms = 0, gap_ms = 0;
};

// One deploy of a fresh stack, waited on through `source`; nothing when the
// stack did not settle.
template <class Source>
std::optional<Round> deploy_waited(const Controller& c, const std::string& name) {
  auto def = three(name);
  const std::string key = def.qualified();
  std::optional<Clock::time_point> settled_at;
  const auto t0 = Clock::now();
  c.deploy(def);
  // The watcher: every published status, read as it is published, until
  // one settles the stack (which may come after the wait has returned: the
  // gap is then below zero).
  std::thread watcher([&] {
    for (const auto until = t0 + 130s; Clock::now() < until;) {
      const auto gen = c.status_generation();
      if (kyv_daemon::daemon::settled(def, c.service_statuses(key))) {
        settled_at = Clock::now();
        return;
      }
      c.wait_status_change(gen, 100ms);
    }
  });
  Source source(c);
  auto status = kyv_daemon::daemon::wait_settled(source, key, 120s);
  const auto returned = Clock::now();
  watcher.join();
  if (!settled_at || !kyv_daemon::daemon::settled(def, status)) return std::nullopt;
  return Round{std::chrono::duration<double, std::milli>(*settled_at - t0).count(),
               std::chrono::duration<double, std::milli>(returned - *settled_at).count()};
}

}  // namespace

int main() {
  const char* env = std::getenv("KYV_BENCH_WAIT_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 6;
  kyv_bench::Sim sim{"kyv-deploy-wait-bench"};
  if (!sim.ready()) {
    std::fprintf(stderr, "deploy wait: the simulator did not start\n");
    return 1;
  }
  sim.request("POST", "/sim/images", R"({"aliases":["base"]})");
  sim.request("POST", "/1.0/projects", R"({"name":"kyv-default","config":{}})");
  auto store = kyv_core::stack::Store::open(sim.dir() / "stacks");
  auto c = Controller::start_with(sim.client(), store, 1s, nullptr, nullptr);

  std::vector<double> woken_gap, woken_total, polled_gap;
  int n = 0;
  kyv_bench::Rounds r;
  bool ok = kyv_bench::interleave(
      rounds, r,
      [&](int) -> std::optional<double> {
        auto got = deploy_waited<kyv_daemon::daemon::ControllerSource>(c, fmt::format("w{}", n++));
        if (!got) return std::nullopt;
        woken_gap.push_back(got->gap_ms);
        woken_total.push_back(got->to_settled_ms);
        return got->gap_ms;
      },
      [&](int) -> std::optional<double> {
        auto got = deploy_waited<PolledSource>(c, fmt::format("p{}", n++));
        if (!got) return std::nullopt;
        polled_gap.push_back(got->gap_ms);
        return got->gap_ms;
      });
  c.shutdown();
  if (!ok) {
    std::fprintf(stderr, "deploy wait: a stack did not settle\n");
    return 1;
  }
  auto gap = kyv_bench::spread(woken_gap), total = kyv_bench::spread(woken_total),
       polled = kyv_bench::spread(polled_gap);
  std::printf("waited deploy of 3 services, %d rounds: deploy to settled %.0f/%.0f/%.0f ms; "
              "the wait returned %.2f/%.2f/%.2f ms after (min/median/max); "
              "on the one-second read alone %.0f/%.0f/%.0f ms after\n",
              rounds, total.min, total.median, total.max, gap.min, gap.median, gap.max, polled.min, polled.median,
              polled.max);
  return 0;
}
