// Reading and writing 10,000 deploy-like records as one YAML and one JSON
// document, through the record machinery. Reports records per second and
// the process's peak resident memory.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/record.h"
#include "support/main.h"

namespace {

namespace record = kyv_core::record;

enum class Condition { None, OnFailure, Any };
const record::WordList<Condition>& word_list(Condition) {
  static const record::WordList<Condition> w(
      "Condition", {{Condition::None, "none"}, {Condition::OnFailure, "on-failure"}, {Condition::Any, "any"}});
  return w;
}

struct Policy {
  std::optional<Condition> condition;
  std::optional<std::string> delay;
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::string> window;
  bool operator==(const Policy&) const = default;
  static const record::Table<Policy>& table() {
    static const record::Table<Policy> t("Policy", {record::field("condition", &Policy::condition),
                                                    record::field("delay", &Policy::delay),
                                                    record::field("max_attempts", &Policy::max_attempts),
                                                    record::field("window", &Policy::window)});
    return t;
  }
};

struct Limits {
  std::optional<std::string> cpus;
  std::optional<std::string> memory;
  bool operator==(const Limits&) const = default;
  static const record::Table<Limits>& table() {
    static const record::Table<Limits> t(
        "Limits", {record::field("cpus", &Limits::cpus), record::field("memory", &Limits::memory)});
    return t;
  }
};

struct Deploy {
  std::string image;
  std::optional<std::uint32_t> replicas;
  std::vector<std::string> command;
  std::map<std::string, std::string> labels;
  std::optional<Policy> restart_policy;
  std::optional<Policy> update_config;
  std::optional<Limits> limits;
  bool operator==(const Deploy&) const = default;
  static const record::Table<Deploy>& table() {
    static const record::Table<Deploy> t(
        "Deploy", {record::field("image", &Deploy::image), record::field("replicas", &Deploy::replicas),
                   record::field("command", &Deploy::command), record::field("labels", &Deploy::labels),
                   record::field("restart_policy", &Deploy::restart_policy),
                   record::field("update_config", &Deploy::update_config),
                   record::field("limits", &Deploy::limits)});
    return t;
  }
};

constexpr std::size_t kRecords = 10000;

const std::vector<Deploy>& records() {
  static const std::vector<Deploy> all = [] {
    std::vector<Deploy> v;
    v.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      Deploy d;
      d.image = "registry.example/app-" + std::to_string(i % 97) + ":1." + std::to_string(i % 13);
      d.replicas = static_cast<std::uint32_t>(i % 5);
      d.command = {"sh", "-c", "exec /srv/app --port " + std::to_string(8000 + i % 100)};
      d.labels = {{"tier", i % 2 ? "web" : "worker"}, {"index", std::to_string(i)}, {"team", "core"}};
      d.restart_policy = Policy{Condition::OnFailure, "5s", 3, "2m"};
      if (i % 3 == 0) d.update_config = Policy{Condition::Any, std::to_string(i % 10), std::nullopt, std::nullopt};
      d.limits = Limits{"0.5", std::to_string(256 + i % 512) + "m"};
      v.push_back(std::move(d));
    }
    return v;
  }();
  return all;
}

void report(benchmark::State& state, std::size_t bytes) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_WriteJson(benchmark::State& state) {
  const auto& v = records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = record::to_json(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  report(state, bytes);
}

void BM_ReadJson(benchmark::State& state) {
  const std::string text = record::to_json(records());
  for (auto _ : state) {
    auto v = record::from_json<std::vector<Deploy>>(text);
    benchmark::DoNotOptimize(v);
  }
  report(state, text.size());
}

void BM_WriteYaml(benchmark::State& state) {
  const auto& v = records();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = record::to_yaml(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  report(state, bytes);
}

void BM_ReadYaml(benchmark::State& state) {
  const std::string text = record::to_yaml(records());
  for (auto _ : state) {
    auto v = record::from_yaml<std::vector<Deploy>>(text);
    benchmark::DoNotOptimize(v);
  }
  report(state, text.size());
}

BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadYaml)->Unit(benchmark::kMillisecond);

}  // namespace

KYV_BENCH_MAIN()
