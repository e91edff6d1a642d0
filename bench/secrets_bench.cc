// The secret store's costs: age encryption and decryption of a small value
// and of 1 MiB, and a store read and an unchanged write of one entry (what
// every `kyv up` and every deploy pays per secret).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fstream>

#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"
#include "support/main.h"
#include "support/run.h"

namespace {

namespace age = kyv_core::secrets::age;

void BM_AgeEncrypt(benchmark::State& state) {
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
  const auto r = age::Identity::generate().recipient();
  for (auto _ : state) benchmark::DoNotOptimize(age::encrypt(plain, {r}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AgeEncrypt)->Arg(64)->Arg(1 << 20);

void BM_AgeDecrypt(benchmark::State& state) {
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
  const auto id = age::Identity::generate();
  const std::string file = age::encrypt(plain, {id.recipient()});
  for (auto _ : state) benchmark::DoNotOptimize(age::decrypt(file, {id}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AgeDecrypt)->Arg(64)->Arg(1 << 20);

struct StoreDir {
  std::filesystem::path dir;
  StoreDir() {
    char tmpl[] = "/tmp/kyv-secrets-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~StoreDir() { std::filesystem::remove_all(dir); }
};

void BM_StoreGetAndUnchangedPut(benchmark::State& state) {
  StoreDir tmp;
  kyv_core::secrets::keys::KeySources sources;
  sources.key = age::Identity::generate().str();
  auto store = kyv_core::secrets::Secrets::open_or_create(tmp.dir, sources, {});
  store.put("acme", "db", "value");
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.get("acme", "db").value);
    benchmark::DoNotOptimize(store.put("acme", "db", "value"));
  }
}
BENCHMARK(BM_StoreGetAndUnchangedPut);

// One value of the size read back, as each read pays it.
void BM_StoreGet(benchmark::State& state) {
  StoreDir tmp;
  kyv_core::secrets::keys::KeySources sources;
  sources.key = age::Identity::generate().str();
  auto store = kyv_core::secrets::Secrets::open_or_create(tmp.dir, sources, {});
  store.put("acme", "db", std::string(static_cast<std::size_t>(state.range(0)), 'v'));
  for (auto _ : state) benchmark::DoNotOptimize(store.get("acme", "db").value);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StoreGet)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// A changed value each time: sealed and written as a new version.
void BM_StorePut(benchmark::State& state) {
  StoreDir tmp;
  kyv_core::secrets::keys::KeySources sources;
  sources.key = age::Identity::generate().str();
  auto store = kyv_core::secrets::Secrets::open_or_create(tmp.dir, sources, {});
  std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  std::uint64_t n = 0;
  for (auto _ : state) {
    value[0] = static_cast<char>('a' + (n++ % 26));
    benchmark::DoNotOptimize(store.put("acme", "db", value));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StorePut)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The peer: `age -d` of the same kind of ciphertext, a process per read as
// a shell script pays it.
void BM_AgeToolDecrypt(benchmark::State& state) {
  StoreDir tmp;
  const auto id = age::Identity::generate();
  const std::string file = age::encrypt(std::string(static_cast<std::size_t>(state.range(0)), 'v'), {id.recipient()});
  std::ofstream(tmp.dir / "key.txt") << id.str() << "\n";
  std::ofstream(tmp.dir / "value.age", std::ios::binary) << file;
  const std::string age_bin = std::filesystem::exists("/usr/bin/age") ? "/usr/bin/age" : "age";
  for (auto _ : state) {
    auto st = kyv_bench::run_quietly({age_bin, "-d", "-i", (tmp.dir / "key.txt").string(), (tmp.dir / "value.age").string()});
    if (!st || *st != 0) state.SkipWithError("age -d failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AgeToolDecrypt)->Arg(100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

KYV_BENCH_MAIN()
