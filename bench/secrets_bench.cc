// The secret store's costs: age encryption and decryption of a small value
// and of 1 MiB, and a store read and an unchanged write of one entry (what
// every `kyv up` and every deploy pays per secret).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"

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

}  // namespace

BENCHMARK_MAIN();
