// The dashboard's log view beside less, on pseudo-terminals of 120x40: a
// service of 20 replicas with 400 stamped lines each (8,000 merged lines)
// from a stand-in for the daemon's stack tools, and less on a file of the
// same lines. Measured against the emulated screen: the time from the key
// (`l`, or the start for less) to the first full screen of lines, and from
// "/error" and Enter to the highlighted match. The fetch of one load, the
// reading of its answer, its merge and sort and the pick of its newest
// lines are measured on their own. The sides do not do the same work:
// less reads only a first screen of a local file already in order, where
// the view must fetch all 8,000 lines and read the answer before it can
// pick the newest (the merge of them all starts once the first screen is
// written), and draws its lines in colour; less's time holds its process
// start, which the view's does not. Both run in interleaved rounds,
// medians and the spread of the per-round ratio (kyv / less) reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/serve_client.h"
#include "kyv_core/process.h"
#include "kyv_tui/tui/logs.h"
#include "support/main.h"
#include "support/pairs.h"
#include "support/sim.h"
#include "support/tui.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kReplicas = 20;
constexpr int kLines = 400;

// One replica's journal: stamps 20 s apart, interleaved across replicas so
// the merge really sorts; every 50th line holds an error.
std::string journal(int replica) {
  std::string out;
  for (int i = 0; i < kLines; ++i) {
    int t = i * 20 + replica;
    out += fmt::format("2024-05-01T{:02}:{:02}:{:02}+0000 host app[{}]: app-{:02} line {:04} {}\n", 10 + t / 3600,
                       t / 60 % 60, t % 60, replica, replica, i, i % 50 == 7 ? "error: upstream timed out" : "ok");
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> chunks() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int r = 1; r <= kReplicas; ++r) out.emplace_back(fmt::format("big-app-{}", r), journal(r));
  return out;
}

json overview() {
  json instances = json::array();
  for (int r = 1; r <= kReplicas; ++r) {
    instances.push_back({{"name", fmt::format("big-app-{}", r)}, {"slot", r}, {"status", "Running"},
                         {"health", "healthy"}});
  }
  json app{{"service", "app"},     {"replicas", kReplicas}, {"running", kReplicas}, {"healthy", kReplicas},
           {"state", "converged"}, {"instances", instances}};
  return {{"kyv", "1.8.0"},
          {"host", {{"hostname", "bench"}, {"cpus", 8}}},
          {"stacks", {{{"name", "big"}, {"org", "default"}, {"converged", true}, {"services", {app}}}}},
          {"sandboxes", json::array()},
          {"events_seq", 0}};
}

void BM_LogViewBesideLess(benchmark::State& state) {
  kyv_core::process::init();
  kyv_bench::Sim sim("kyv-tui-logs-bench");
  if (!sim.ready()) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  std::string dir = sim.socket().parent_path().string();
  json logs = json::object();
  for (auto& [name, text] : chunks()) logs[name] = text;
  kyv_bench::TuiStandIn daemon(dir + "/serve.sock",
                               {{"overview", overview().dump()}, {"stack_logs", json{{"logs", logs}}.dump()}});
  if (!daemon.ok()) {
    state.SkipWithError("the stand-in did not listen");
    return;
  }
  // less reads the same lines in time order; each stamp is unique, so
  // sorting the lines sorts by time.
  std::vector<std::string> all;
  for (auto& [name, text] : chunks()) {
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      all.push_back(text.substr(at, nl - at + 1));
    }
  }
  std::sort(all.begin(), all.end());
  std::string file = dir + "/merged.log";
  {
    std::ofstream out(file);
    for (const auto& l : all) out << l;
  }
  json env{{"INCUS_SOCKET", sim.socket().string()}, {"KYV_SERVE_SOCKET", dir + "/serve.sock"}};
  // The first screens' last lines: the newest line for the following view,
  // the 39th line of the file for less.
  const std::string newest = fmt::format("app-{:02} line {:04}", kReplicas, kLines - 1);
  const std::string less_last = "app-19 line 0001";
  json tui_steps = json::array({{{"wait", "STACKS"}}, {{"wait_reversed", "big"}},
                                {{"timed", "open"}, {"keys", "l"}, {"until", newest}},
                                {{"keys", "k"}}, {{"wait", "paused"}},
                                {{"timed", "search"}, {"keys", "/error\r"}, {"until", "error"}, {"reversed", true}},
                                {{"keys", "qq"}}});
  json less_steps = json::array({{{"timed", "open"}, {"until", less_last}},
                                 {{"timed", "search"}, {"keys", "/error\r"}, {"until", "error"}, {"reversed", true}},
                                 {{"keys", "q"}}});
  // Interleaved rounds, the first of each alternating; the open's figures
  // are the rounds' own, the search's ride along.
  auto driven = [&](const json& spec, const char* name, std::vector<double>& search) {
    return [&spec, name, &search, &dir](int) -> std::optional<double> {
      json run = kyv_bench::drive_tui(spec, dir);
      if (!run.is_object() || !run["failed"].is_null()) {
        std::fprintf(stderr, "%s: %s\n", name, run.is_object() ? run["failed"].dump(1).c_str() : "no answer");
        return std::nullopt;
      }
      search.push_back(run["timed"]["search"].get<double>());
      return run["timed"]["open"].get<double>();
    };
  };
  const json tui_spec{{"cols", 120}, {"rows", 40}, {"env", env}, {"steps", tui_steps}};
  const json less_spec{{"cols", 120},
                       {"rows", 40},
                       {"env", {{"LESS", nullptr}, {"LESSOPEN", nullptr}}},
                       {"argv", {"less", file}},
                       {"steps", less_steps}};
  for (auto _ : state) {
    kyv_bench::Rounds opens, searches;
    if (!kyv_bench::interleave(static_cast<int>(state.range(0)), opens, driven(tui_spec, "kyv tui", searches.kyv),
                               driven(less_spec, "less", searches.peer))) {
      state.SkipWithError("a driver run failed");
      return;
    }
    const kyv_bench::Spread to = kyv_bench::spread(opens.kyv), lo = kyv_bench::spread(opens.peer);
    const kyv_bench::Spread ts = kyv_bench::spread(searches.kyv), ls = kyv_bench::spread(searches.peer);
    const kyv_bench::Spread ro = kyv_bench::spread(opens.ratios()), rs = kyv_bench::spread(searches.ratios());
    state.counters["tui_open_ms"] = to.median * 1000;
    state.counters["less_open_ms"] = lo.median * 1000;
    state.counters["tui_search_ms"] = ts.median * 1000;
    state.counters["less_search_ms"] = ls.median * 1000;
    state.counters["open_ratio_min"] = ro.min;
    state.counters["open_ratio_median"] = ro.median;
    state.counters["open_ratio_max"] = ro.max;
    state.counters["search_ratio_min"] = rs.min;
    state.counters["search_ratio_median"] = rs.median;
    state.counters["search_ratio_max"] = rs.max;
  }
}
BENCHMARK(BM_LogViewBesideLess)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The reading of one load's answer (the daemon's reply, as the stand-in
// sends it), as the client does it before the view gets the texts: the
// larger part of the open's time on kyv's side.
void BM_ReadOneAnswer(benchmark::State& state) {
  json logs = json::object();
  for (auto& [name, text] : chunks()) logs[name] = text;
  const std::string reply = kyv_bench::tool_reply(json{{"logs", logs}}.dump());
  for (auto _ : state) benchmark::DoNotOptimize(kyv_core::serve_client::read_reply(reply));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadOneAnswer)->Unit(benchmark::kMillisecond);

// One load's fetch from the stand-in, as the view's worker calls it: the
// call, the answer's transfer and its reading.
void BM_FetchOneLoad(benchmark::State& state) {
  kyv_core::process::init();
  std::string dir = "/tmp/kyv-tui-fetch-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  json logs = json::object();
  for (auto& [name, text] : chunks()) logs[name] = text;
  const std::string socket = dir + "/serve.sock";
  kyv_bench::TuiStandIn daemon(socket, {{"stack_logs", json{{"logs", logs}}.dump()}});
  if (!daemon.ok()) {
    state.SkipWithError("the stand-in did not listen");
    return;
  }
  const json args{{"name", "big"}, {"service", "app"}, {"lines", kLines}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(kyv_core::serve_client::call_tool(socket, "stack_logs", args, 30s));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FetchOneLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// One load's merge and sort, as the view does it on every answer.
void BM_MergeOneLoad(benchmark::State& state) {
  auto in = chunks();
  auto slot = [](const std::string& name) {
    return static_cast<std::uint32_t>(std::stoul(name.substr(name.rfind('-') + 1)));
  };
  for (auto _ : state) benchmark::DoNotOptimize(kyv_tui::tui::logs::merge_logs(in, slot));
}
BENCHMARK(BM_MergeOneLoad)->Unit(benchmark::kMillisecond);

// The newest lines of one load, a screen of them, as the view takes them
// ahead of the merge when it opens.
void BM_NewestOfOneLoad(benchmark::State& state) {
  auto in = chunks();
  auto slot = [](const std::string& name) {
    return static_cast<std::uint32_t>(std::stoul(name.substr(name.rfind('-') + 1)));
  };
  for (auto _ : state) benchmark::DoNotOptimize(kyv_tui::tui::logs::newest_logs(in, slot, 40));
}
BENCHMARK(BM_NewestOfOneLoad)->Unit(benchmark::kMillisecond);

}  // namespace

KYV_BENCH_MAIN()
