// kyv serve as a process on the simulator: start to the first 200 of
// /healthz (fresh and warm state root), and guide calls per second over the
// loopback listener with an API token beside the unix socket without
// credentials, from 1 and 16 clients.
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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/fd.h"
#include "kyv_server/auth/store.h"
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

kyv_core::fd::UniqueFd dial_tcp(int port) {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

void BM_ServeToHealthz(benchmark::State& state) {
  kyv_bench::Sim sim("kyv-bench-serve");
  if (!sim.ready()) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  const bool warm = state.range(0) == 1;
  char tmpl[] = "/tmp/kyv-bench-state-XXXXXX";
  fs::path warm_dir = ::mkdtemp(tmpl);
  int n = 0;
  for (auto _ : state) {
    Serve s;
    s.state = warm ? warm_dir : warm_dir / fmt::format("fresh-{}", n++);
    fs::create_directories(s.state);
    if (!s.start(sim)) {
      state.SkipWithError("kyv serve did not answer");
      break;
    }
    state.PauseTiming();
    s.stop();
    state.ResumeTiming();
  }
  fs::remove_all(warm_dir);
}
BENCHMARK(BM_ServeToHealthz)->Arg(0)->Arg(1)->ArgNames({"warm"})->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

struct Running {
  kyv_bench::Sim sim{"kyv-bench-serve-guide"};
  Serve serve;
  std::string token;
  bool ok = false;
  Running() {
    char tmpl[] = "/tmp/kyv-bench-guide-XXXXXX";
    serve.state = ::mkdtemp(tmpl);
    if (!sim.ready()) return;
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve.state / "kyv.db", {});
      auto user = store->create_user("bench@example.com", "Bench", std::nullopt, true);
      token = store->create_api_token_scoped(user.id, std::nullopt, "bench", std::nullopt, {}).secret;
    }
    ok = serve.start(sim);
  }
  ~Running() {
    serve.stop();
    fs::remove_all(serve.state);
  }
};

Running& running() {
  static Running r;
  return r;
}

void BM_Guide(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve did not start");
    return;
  }
  const bool tcp = state.range(0) == 1;
  const std::string body = R"({"topic":"safety"})";
  const std::string request = fmt::format(
      "POST /api/v1/tools/guide HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n{}"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      tcp ? "Authorization: Bearer " + r.token + "\r\n" : std::string(), body.size(), body);
  for (auto _ : state) {
    auto answer = round_trip(tcp ? dial_tcp(r.serve.port) : dial_unix(r.serve.socket()), request);
    if (!answer.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("guide failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Guide)->Arg(0)->Arg(1)->ArgNames({"tcp_token"})->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
