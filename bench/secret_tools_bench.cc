// The org secret tools of kyv serve as a process on the simulator:
// secret_get and secret_set (a secret no stack binds) per second over the
// unix socket from 1 and 16 clients, beside guide on the same socket; and
// the wall time of org_create then org_delete.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/fd.h"
#include "support/sim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

kyv_core::fd::UniqueFd dial_unix(const fs::path& p) {
  kyv_core::fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = p.string();
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

// One request on the connection, read to the close; the answer's start.
std::string round_trip(kyv_core::fd::UniqueFd s, const std::string& request) {
  if (!s) return {};
  for (std::string_view rest = request; !rest.empty();) {
    ssize_t n = ::send(s.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return {};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::recv(s.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

int free_port() {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

struct Serve {
  fs::path state;
  int port = free_port();
  pid_t pid = -1;

  fs::path socket() const { return state / "serve.sock"; }

  // Starts it; false when it did not answer within a minute.
  bool start(const kyv_bench::Sim& sim) {
    std::vector<std::string> args = {KYV_BINARY, "serve", "--state-dir", state.string(), "--serve-socket",
                                     socket().string(), "--listen", fmt::format("127.0.0.1:{}", port)};
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(),
                                    "KYV_DNS_DIR=" + (state / "dns").string(),
                                    "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(),
                                    "HOME=" + state.string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (round_trip(dial_unix(socket()), kHealth).starts_with("HTTP/1.1 200")) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Serve() { stop(); }
};

struct Running {
  kyv_bench::Sim sim{"kyv-bench-secret-tools"};
  Serve serve;
  bool ok = false;
  Running() {
    char tmpl[] = "/tmp/kyv-bench-secrets-XXXXXX";
    serve.state = ::mkdtemp(tmpl);
    if (!sim.ready()) return;
    ok = serve.start(sim) && call("org_create", R"({"org":"bench"})").starts_with("HTTP/1.1 200") &&
         call("secret_set", R"({"org":"bench","name":"db","value":"cHc="})").starts_with("HTTP/1.1 200");
  }
  ~Running() {
    serve.stop();
    fs::remove_all(serve.state);
  }
  std::string call(const std::string& tool, const std::string& body) const {
    return round_trip(dial_unix(serve.socket()),
                      fmt::format("POST /api/v1/tools/{} HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                  "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  tool, body.size(), body));
  }
};

Running& running() {
  static Running r;
  return r;
}

// 0: guide, 1: secret_get, 2: secret_set.
void BM_Tool(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve did not start");
    return;
  }
  static std::atomic<int> n{0};
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string answer;
    if (which == 0) {
      answer = r.call("guide", R"({"topic":"safety"})");
    } else if (which == 1) {
      answer = r.call("secret_get", R"({"org":"bench","name":"db"})");
    } else {
      answer = r.call("secret_set", fmt::format(R"({{"org":"bench","name":"db","value":"{}"}})",
                                                n++ % 2 ? "cHc=" : "cHcy"));
    }
    if (!answer.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Tool)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"guide0_get1_set2"})->Threads(1)->Threads(16)->UseRealTime();

void BM_OrgCreateThenDelete(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve did not start");
    return;
  }
  for (auto _ : state) {
    if (!r.call("org_create", R"({"org":"cycle"})").starts_with("HTTP/1.1 200") ||
        !r.call("org_delete", R"({"org":"cycle"})").starts_with("HTTP/1.1 200")) {
      state.SkipWithError("org_create or org_delete failed");
      break;
    }
  }
}
BENCHMARK(BM_OrgCreateThenDelete)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
