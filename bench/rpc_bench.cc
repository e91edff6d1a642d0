// Library mode over one `kyv rpc` process: `version` requests per second,
// one at a time and pipelined, and the round trip of `sandbox.get` against
// the simulated incusd.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/process.h"
#include "support/main.h"
#include "support/sim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// One `kyv rpc` with its standard input and output on pipes.
class RpcProcess {
 public:
  explicit RpcProcess(const fs::path& socket) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn({KYV_BINARY, "--socket", socket.string(), "rpc"}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    hello_ = line();
  }
  ~RpcProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (from_ >= 0) ::close(from_);
  }
  bool ok() const { return pid_ > 0 && hello_ == R"({"kyv":"1.8.0","protocol":1})"; }
  void write(const std::string& s) const {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t n = ::write(to_, s.data() + done, s.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  std::string line() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  std::string hello_;
};

fs::path temp_dir() {
  std::string t = (fs::temp_directory_path() / "kyv-rpc-bench-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) return {};
  return t;
}

void BM_VersionOneAtATime(benchmark::State& state) {
  kyv_core::process::init();
  fs::path dir = temp_dir();
  RpcProcess rpc(dir / "no-incusd.sock");
  if (!rpc.ok()) {
    state.SkipWithError("kyv rpc did not start");
    return;
  }
  const std::string request = "{\"id\":1,\"method\":\"version\"}\n";
  for (auto _ : state) {
    rpc.write(request);
    benchmark::DoNotOptimize(rpc.line());
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_VersionOneAtATime)->UseRealTime();

void BM_VersionPipelined(benchmark::State& state) {
  kyv_core::process::init();
  fs::path dir = temp_dir();
  RpcProcess rpc(dir / "no-incusd.sock");
  if (!rpc.ok()) {
    state.SkipWithError("kyv rpc did not start");
    return;
  }
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::string requests;
  for (std::size_t i = 0; i < batch; ++i) requests += "{\"id\":" + std::to_string(i) + ",\"method\":\"version\"}\n";
  for (auto _ : state) {
    // A writer of its own, so that neither side's pipe fills while the other waits.
    std::thread writer([&] { rpc.write(requests); });
    for (std::size_t i = 0; i < batch; ++i) benchmark::DoNotOptimize(rpc.line());
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
  fs::remove_all(dir);
}
BENCHMARK(BM_VersionPipelined)->Arg(256)->UseRealTime();

void BM_SandboxGet(benchmark::State& state) {
  kyv_core::process::init();
  // The simulated incusd with one running instance.
  kyv_bench::Sim sim("kyv-rpc-bench");
  if (!sim.ready() ||
      sim.request("POST", "/sim/instances", R"({"name":"web","status":"Running","type":"container"})").status >= 400) {
    state.SkipWithError("simulator did not start");
    return;
  }
  {
    RpcProcess rpc(sim.socket());
    if (!rpc.ok()) {
      state.SkipWithError("kyv rpc did not start");
      return;
    }
    const std::string request = "{\"id\":1,\"method\":\"sandbox.get\",\"params\":{\"name\":\"web\"}}\n";
    rpc.write(request);
    if (rpc.line().find("\"result\"") == std::string::npos) {
      state.SkipWithError("sandbox.get failed");
      return;
    }
    for (auto _ : state) {
      rpc.write(request);
      benchmark::DoNotOptimize(rpc.line());
    }
    state.SetItemsProcessed(state.iterations());
  }
}
BENCHMARK(BM_SandboxGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

KYV_BENCH_MAIN()
