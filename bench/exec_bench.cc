// Throughput of a command's output: `cat` in a simulator guest fed 256 MiB
// through incusd's exec websockets and read back, beside the same bytes
// through plain pipes, in interleaved rounds (the spread of the per-round
// ratio reported, kyv's speed over the peer's):
//   - in process, the exec client (a writer thread into the command's
//     input, this thread reading its output) beside a writer thread | cat |
//     this thread: one process between the two ends, as the guest's cat,
//     on pipes as wide as the guest's;
//   - whole process, `dd | kyv exec -i SANDBOX cat | dd` beside
//     `dd | cat | cat | dd`: kyv and the guest's cat are the two processes
//     the bytes pass, as the two cats; the same dd at both ends, the last
//     one's count of bytes checked. kyv widens the pipes it reads and
//     writes to 256 KiB, so the peer's cats widen theirs alike (perl sets
//     the size, then runs cat); as references rather than peers, the cats
//     on the shell's own 64 KiB pipes, and as many cats as the stages kyv's
//     bytes pass.
// KYV_EXEC_BENCH_ROUNDS sets the rounds (default 7), KYV_EXEC_BENCH_MIB the
// size (default 256).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/process.h"
#include "support/main.h"
#include "support/pairs.h"
#include "support/run.h"
#include "support/sim.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 65536;
// The capacity the simulator gives a command's stdin and stdout pipes.
constexpr int kGuestPipe = 1 << 20;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::size_t total_bytes() { return std::size_t(env_int("KYV_EXEC_BENCH_MIB", 256)) << 20; }
int rounds() { return env_int("KYV_EXEC_BENCH_ROUNDS", 7); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The simulator with one running instance, `bench`.
struct Guest {
  kyv_bench::Sim sim{"kyv-exec-bench"};
  std::string error;
  Guest() {
    kyv_core::process::init();
    if (!sim.ready()) {
      error = "the simulator did not start";
      return;
    }
    auto body = nlohmann::json{{"name", "bench"}, {"project", "default"}, {"status", "Running"},
                               {"type", "container"}}
                    .dump();
    if (sim.request("POST", "/sim/instances", body).status >= 400) error = "the simulator refused the instance";
  }
};

// Seconds for `total` bytes written from a thread of this process into
// `cat`, read back here; nothing when they did not all come back.
std::optional<double> pipe_cat(std::size_t total) {
  const std::string chunk(kChunk, 'x');
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  // As wide as the simulator makes a command's pipes, so that this cat and
  // the guest's wake their writers and readers alike.
  for (int fd : {in[0], out[0]}) (void)::fcntl(fd, F_SETPIPE_SZ, kGuestPipe);
  const auto t0 = Clock::now();
  const pid_t pid = kyv_bench::spawn_cat(in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::nullopt;
  }
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < total; sent += kChunk) {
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
  if (got != total) return std::nullopt;
  return seconds_since(t0);
}

// The same through the exec client and the guest's `cat`.
std::optional<double> exec_cat(const Guest& g, std::size_t total, std::string& error) {
  const std::string chunk(kChunk, 'x');
  kyv_core::exec::Request req;
  req.argv = {"cat"};
  try {
    const auto t0 = Clock::now();
    auto stream = kyv_core::exec::start_with_timeout(g.sim.client(), "bench", req,
                                                     kyv_core::exec::ExecStdin::piped(), std::nullopt);
    auto control = stream.controller();
    stream.stdin.reset();
    std::thread writer([&] {
      try {
        for (std::size_t sent = 0; sent < total; sent += kChunk) control.write_stdin(chunk);
      } catch (const kyv_core::error::Error&) {
        // the command ended early; the size check below reports it
      }
      control.stdin->send(std::nullopt);
      control.stdin.reset();
    });
    std::size_t got = 0;
    while (auto ev = stream.next_event()) got += ev->bytes.size();
    writer.join();
    const int code = stream.finish();
    if (got != total || code != 0) {
      error = fmt::format("cat through exec gave {} of {} bytes, exit code {}", got, total, code);
      return std::nullopt;
    }
    return seconds_since(t0);
  } catch (const kyv_core::error::Error& e) {
    error = e.message();
    return std::nullopt;
  }
}

// Seconds for `dd | MIDDLE | dd` of `total` bytes; nothing unless the last
// dd counted them all.
std::optional<double> pipeline(const std::string& middle, std::size_t total, std::string& error) {
  const std::string cmd = fmt::format(
      "dd if=/dev/zero bs={} count={} status=none | {} | dd of=/dev/null bs={} 2>&1", kChunk, total / kChunk,
      middle, kChunk);
  const auto t0 = Clock::now();
  auto [out, ok] = kyv_bench::capture(cmd);
  const double s = seconds_since(t0);
  if (!ok || out.find(fmt::format("\n{} bytes", total)) == std::string::npos) {
    error = fmt::format("{}: {}", middle, out);
    return std::nullopt;
  }
  return s;
}

template <class State>
void report(State& state, const char* what, const char* kyv_name, const char* peer_name,
            const kyv_bench::Rounds& r, std::size_t total, const char* target = "target at least 0.90x") {
  // Throughputs in MiB/s: the figures are seconds, so the ratio is the
  // peer's time over kyv's.
  kyv_bench::Rounds speeds;
  for (double s : r.kyv) speeds.kyv.push_back(static_cast<double>(total) / s);
  for (double s : r.peer) speeds.peer.push_back(static_cast<double>(total) / s);
  kyv_bench::print_rounds(what, kyv_name, peer_name, speeds, 1.0 / (1 << 20), "MiB/s", false, target);
  kyv_bench::set_counters(state, "MiBps", speeds, 1.0 / (1 << 20));
  state.SetBytesProcessed(static_cast<std::int64_t>(total * r.kyv.size()));
}

void BM_ExecStreamBesidePipe(benchmark::State& state) {
  Guest g;
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  const std::size_t total = total_bytes();
  static std::string error;
  for (auto _ : state) {
    kyv_bench::Rounds r;
    if (!kyv_bench::interleave(rounds(), r, [&](int) { return exec_cat(g, total, error); },
                               [&](int) {
                                 auto s = pipe_cat(total);
                                 if (!s) error = "writer | cat | reader lost bytes";
                                 return s;
                               })) {
      return state.SkipWithError(error.c_str());
    }
    report(state, "in process", "exec client | guest cat", "writer | cat | reader", r, total);
  }
}
BENCHMARK(BM_ExecStreamBesidePipe)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// `dd | kyv exec -i bench cat | dd` beside `dd | PEER | dd`.
void kyv_exec_beside(benchmark::State& state, const std::string& peer, const char* peer_name, const char* target) {
  Guest g;
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  const std::size_t total = total_bytes();
  const std::string kyv = fmt::format("INCUS_SOCKET={} {} exec -i bench cat",
                                      kyv_bench::shell_quote(g.sim.socket().string()),
                                      kyv_bench::shell_quote(KYV_BINARY));
  static std::string error;
  for (auto _ : state) {
    kyv_bench::Rounds r;
    if (!kyv_bench::interleave(rounds(), r, [&](int) { return pipeline(kyv, total, error); },
                               [&](int) { return pipeline(peer, total, error); })) {
      return state.SkipWithError(error.c_str());
    }
    report(state, "whole process", "dd | kyv exec -i cat | dd", peer_name, r, total, target);
  }
}

// A cat on pipes widened as kyv widens its own (1031 is F_SETPIPE_SZ).
constexpr const char* kWideCat =
    "perl -e 'fcntl(STDIN, 1031, 262144); fcntl(STDOUT, 1031, 262144); exec \"cat\"'";

void BM_KyvExecBesidePipeline(benchmark::State& state) {
  kyv_exec_beside(state, fmt::format("{} | {}", kWideCat, kWideCat), "dd | cat | cat | dd, pipes widened alike",
                  "target at least 0.90x");
}
BENCHMARK(BM_KyvExecBesidePipeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// What `kyv exec` gives in a shell pipeline of stock tools.
void BM_KyvExecBesideStockPipeline(benchmark::State& state) {
  kyv_exec_beside(state, "cat | cat", "dd | cat | cat | dd", "a reference, not the peer");
}
BENCHMARK(BM_KyvExecBesideStockPipeline)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Not the peer: a reference for what the path's stages cost. Between the
// two dds kyv's bytes pass five processes' hands (kyv's input, incusd's
// input, the guest's cat, incusd's output, kyv's output), where the peer's
// pass two; beside five cats, each stage is weighed against a stage that
// only copies.
void BM_KyvExecBesideAsManyStages(benchmark::State& state) {
  kyv_exec_beside(state, fmt::format("{0} | {0} | {0} | {0} | {0}", kWideCat), "dd | five cats | dd, pipes widened alike",
                  "a reference, not the peer");
}
BENCHMARK(BM_KyvExecBesideAsManyStages)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()
