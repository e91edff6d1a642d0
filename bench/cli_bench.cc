// The command line's own costs: whole runs of `kyv --version` and of
// `kyv plan` on examples/hello against the simulator (process start to exit),
// and the help text.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

// Runs the binary with stdout and stderr to /dev/null; gives its wait status.
int run(const std::string& bin, const std::vector<std::string>& words, char** env = environ) {
  std::vector<char*> argv;
  std::string b = bin;
  argv.push_back(b.data());
  std::vector<std::string> copy = words;
  for (auto& w : copy) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 01, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, b.c_str(), &fa, nullptr, argv.data(), env) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void BM_KyvVersion(benchmark::State& state) {
  for (auto _ : state) run(KYV_BINARY, {"--version"});
}
BENCHMARK(BM_KyvVersion)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_KyvHelp(benchmark::State& state) {
  for (auto _ : state) run(KYV_BINARY, {"--help"});
}
BENCHMARK(BM_KyvHelp)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

bool answers(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The simulator on a socket in a fresh temporary directory, for the run.
struct SimProcess {
  std::filesystem::path dir;
  std::string socket;
  pid_t pid = -1;

  SimProcess() {
    char tmpl[] = "/tmp/kyv-cli-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    socket = (dir / "incusd.sock").string();
    std::string state = (dir / "state").string();
    std::vector<std::string> words = {INCUSD_SIM_BINARY, "--socket", socket, "--state", state};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 01, 0);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid > 0 && !answers(socket) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SimProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_KyvPlanHello(benchmark::State& state) {
  SimProcess sim;
  if (!answers(sim.socket)) {
    state.SkipWithError("incusd-sim did not answer");
    return;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "INCUS_SOCKET=", 13) != 0) env_text.emplace_back(*e);
  env_text.push_back("INCUS_SOCKET=" + sim.socket);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> words = {"-f", std::string(KYV_SOURCE_DIR) + "/examples/hello/kyv.yaml", "plan"};
  int first = run(KYV_BINARY, words, env.data());
  if (!WIFEXITED(first) || WEXITSTATUS(first) != 0) {
    state.SkipWithError("kyv plan failed against the simulator");
    return;
  }
  for (auto _ : state) run(KYV_BINARY, words, env.data());
}
BENCHMARK(BM_KyvPlanHello)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
