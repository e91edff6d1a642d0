// Throughput of a command's output: `cat` fed 256 MiB through incusd's
// exec websockets (the simulator's guest), beside the same bytes through a
// plain pipe to a local `cat`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/process.h"
#include "support/main.h"
#include "support/sim.h"

extern char** environ;

namespace {

constexpr std::size_t kTotal = std::size_t{256} << 20;
constexpr std::size_t kChunk = 65536;

void BM_PipeCat(benchmark::State& state) {
  kyv_core::process::init();
  const std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char cat[] = "cat";
    char* argv[] = {cat, nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      state.SkipWithError("cannot run cat");
      return;
    }
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
        std::size_t off = 0;
        while (off < kChunk) {
          ssize_t n = ::write(in[1], chunk.data() + off, kChunk - off);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      }
      ::close(in[1]);
    });
    std::string buf(kChunk, '\0');
    std::size_t got = 0;
    ssize_t n;
    while ((n = ::read(out[0], buf.data(), buf.size())) > 0) got += static_cast<std::size_t>(n);
    writer.join();
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (got != kTotal) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PipeCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SimExecCat(benchmark::State& state) {
  kyv_core::process::init();
  kyv_bench::Sim sim("kyv-bench");
  if (!sim.ready()) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  auto body = nlohmann::json{{"name", "bench"}, {"project", "default"}, {"status", "Running"},
                             {"type", "container"}}
                  .dump();
  auto made = sim.client().raw_bytes("POST", "/sim/instances", body,
                                     {{"Content-Type", "application/json"}}, std::chrono::seconds(30));
  if (made.status >= 400) {
    state.SkipWithError("the simulator refused the instance");
    return;
  }
  const std::string chunk(kChunk, 'x');
  kyv_core::exec::Request req;
  req.argv = {"cat"};
  for (auto _ : state) {
    try {
      auto stream = kyv_core::exec::start_with_timeout(sim.client(), "bench", req,
                                                       kyv_core::exec::ExecStdin::piped(), std::nullopt);
      auto control = stream.controller();
      stream.stdin.reset();
      std::thread writer([&] {
        try {
          for (std::size_t sent = 0; sent < kTotal; sent += kChunk) control.write_stdin(chunk);
        } catch (const kyv_core::error::Error&) {
          // the command ended early; the size check below reports it
        }
        control.stdin->send(std::nullopt);
        control.stdin.reset();
      });
      std::size_t got = 0;
      while (auto ev = stream.next_event()) got += ev->bytes.size();
      writer.join();
      stream.finish();
      if (got != kTotal) {
        state.SkipWithError("short output");
        return;
      }
    } catch (const kyv_core::error::Error& e) {
      static std::string message;
      message = e.message();
      state.SkipWithError(message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_SimExecCat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

KYV_BENCH_MAIN()
