// Reading and writing 10,000 generated deploy blocks as YAML text and JSON
// text. Besides time, each benchmark reports the peak of live heap bytes
// while it ran and the process's peak resident size.
#include <sys/resource.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kyv_core/record.h"
#include "kyv_core/spec/deploy.h"
#include "support/main.h"

namespace {

// Times turning the same generated blocks into text and back, while replaced global operator new
// and delete keep two shared counters of heap use. The blocks are built once and reused; the read
// benchmarks first render them to text, the write benchmarks take them as they are. Each benchmark
// restarts the peak from the current live figure after its input is ready and before its timed
// loop, then hands its text size to one shared reporting step.
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void note_alloc(void* p) {
  if (!p) return;
  // fetch_add returns the count from before the addition, so the size is added once more to get
  // the new total.
  long long now = live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long seen = peak.load();
  // A failed exchange reloads `seen`, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

// The replacements pair malloc with free themselves; GCC cannot see that
// through the inlined library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory; asking for one
  // byte avoids that.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  // The size has to be read before the free. Using the usable size here as well as in note_alloc
  // makes each block subtract what it added.
  if (p) live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using kyv_core::spec::Deploy;
using kyv_core::spec::FailureAction;
using kyv_core::spec::ResourceLimits;
using kyv_core::spec::Resources;
using kyv_core::spec::RestartCondition;
using kyv_core::spec::RestartPolicy;
using kyv_core::spec::UpdateConfig;
using kyv_core::spec::UpdateOrder;
namespace record = kyv_core::record;

constexpr int kBlocks = 10'000;

// Blocks of varying fullness, as stacks write them.
std::vector<Deploy> blocks() {
  std::vector<Deploy> out;
  out.reserve(kBlocks);
  // The moduli switch parts on independently: block 12 has 5 replicas, every optional part and no
  // labels, while block 59 has 3 replicas, five labels and none of the optional parts.
  for (int i = 0; i < kBlocks; ++i) {
    Deploy d;
    d.mode = "replicated";
    d.replicas = static_cast<std::uint32_t>(i % 7);
    if (i % 2 == 0) {
      d.update_config = UpdateConfig{static_cast<std::uint32_t>(i % 3), std::to_string(i % 30) + "s",
                                     FailureAction::Rollback, "5s", UpdateOrder::StartFirst};
    }
    if (i % 3 == 0) d.rollback_config = UpdateConfig{1, {}, FailureAction::Pause, {}, UpdateOrder::StopFirst};
    if (i % 4 != 3) d.restart_policy = RestartPolicy{RestartCondition::OnFailure, "5s", 3, "2m"};
    if (i % 5 != 4) d.resources = Resources{ResourceLimits{std::to_string(1 + i % 8), "512MiB"}};
    for (int k = 0; k < i % 6; ++k) d.labels["label." + std::to_string(k)] = "value-" + std::to_string(i);
    out.push_back(std::move(d));
  }
  return out;
}

const std::vector<Deploy>& data() {
  static const std::vector<Deploy> d = blocks();
  return d;
}

std::vector<std::string> texts(bool yaml) {
  std::vector<std::string> out;
  out.reserve(kBlocks);
  for (const auto& d : data()) out.push_back(yaml ? record::to_yaml(d) : record::to_json(d));
  return out;
}

void report(benchmark::State& state, std::size_t bytes) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // kIsRate divides by the measured time: 20 iterations count as 200,000 blocks, shown per second.
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(kBlocks) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak.load()) / 1e6;
  // Linux gives ru_maxrss in KiB. It is a high-water mark for the whole process, so it never falls
  // between benchmarks, unlike the heap peak.
  state.counters["max_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1e3;
}

std::size_t total(const std::vector<std::string>& t) {
  std::size_t n = 0;
  for (const auto& s : t) n += s.size();
  return n;
}

template <bool Yaml>
void BM_Read(benchmark::State& state) {
  const auto in = texts(Yaml);
  // Leaves out the temporary peak of rendering the texts, though the texts and blocks still held
  // count in the starting figure.
  peak.store(live.load());
  for (auto _ : state) {
    std::size_t replicas = 0;
    for (const auto& t : in) {
      Deploy d = Yaml ? record::from_yaml<Deploy>(t) : record::from_json<Deploy>(t);
      replicas += d.replicas.value_or(0);
    }
    benchmark::DoNotOptimize(replicas);
  }
  report(state, total(in));
}

template <bool Yaml>
void BM_Write(benchmark::State& state) {
  const auto& in = data();
  peak.store(live.load());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass so that the reported size is that of one pass, not the sum over all
    // iterations.
    bytes = 0;
    for (const auto& d : in) {
      std::string t = Yaml ? record::to_yaml(d) : record::to_json(d);
      bytes += t.size();
      benchmark::DoNotOptimize(t.data());
    }
  }
  report(state, bytes);
}

void BM_ReadYaml(benchmark::State& s) { BM_Read<true>(s); }
void BM_ReadJson(benchmark::State& s) { BM_Read<false>(s); }
void BM_WriteYaml(benchmark::State& s) { BM_Write<true>(s); }
void BM_WriteJson(benchmark::State& s) { BM_Write<false>(s); }

BENCHMARK(BM_ReadYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteYaml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond);

}  // namespace

KYV_BENCH_MAIN()
