// kyv serve as a process for a benchmark, on the simulator, in a state root
// of its own: started, waited for until its socket answers /healthz, and
// stopped with SIGTERM. Also the raw HTTP/1.1 exchange the benches time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/fd.h"
#include "support/port.h"
#include "support/run.h"
#include "support/sim.h"

extern char** environ;

namespace kyv_bench {

inline kyv_core::fd::UniqueFd dial_unix(const std::filesystem::path& p) {
  kyv_core::fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = p.string();
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

inline kyv_core::fd::UniqueFd dial_tcp(int port) {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

// One request on the connection, read to the close; the whole answer.
inline std::string round_trip(kyv_core::fd::UniqueFd s, const std::string& request) {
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

inline const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

struct Serve {
  std::filesystem::path state;
  int port = free_port();
  pid_t pid = -1;
  // Words run before the binary (e.g. nsenter into a network namespace).
  std::vector<std::string> wrapper = {};

  std::filesystem::path socket() const { return state / "serve.sock"; }

  // A tool called over the daemon's socket: the whole HTTP answer.
  std::string call(const std::string& tool, const std::string& body) const {
    return round_trip(dial_unix(socket()),
                      fmt::format("POST /api/v1/tools/{} HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                  "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  tool, body.size(), body));
  }

  // Starts it with a loopback listener and `extra` arguments; false when it
  // did not answer within a minute. Its standard error goes to `err`
  // (nowhere when empty).
  bool start(const Sim& sim, std::vector<std::string> extra = {}, const std::filesystem::path& err = {}) {
    std::vector<std::string> args = {KYV_BINARY, "serve", "--state-dir", state.string(), "--serve-socket",
                                     socket().string(), "--listen", fmt::format("127.0.0.1:{}", port)};
    for (auto& a : extra) args.push_back(std::move(a));
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(),
                                    "KYV_DNS_DIR=" + (state / "dns").string(),
                                    "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(),
                                    "HOME=" + state.string(), "PATH=/usr/bin:/bin"};
    pid = spawn_with(std::move(args), std::move(env), {}, err.empty() ? std::string("/dev/null") : err.string());
    if (pid < 0) return false;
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

// The tools route answers {"result": ANSWER}; ANSWER, or null when the
// answer is not that.
inline nlohmann::json tool_result(const std::string& http) {
  auto at = http.find("\r\n\r\n");
  if (at == std::string::npos) return nullptr;
  nlohmann::json body = nlohmann::json::parse(http.substr(at + 4), nullptr, false);
  return body.is_object() && body.contains("result") ? body["result"] : nullptr;
}

// kyv serve on a simulator with the image "base", in /tmp/LABEL-XXXXXX,
// started with `extra` arguments once `prepare` has had the state root.
// `error` says what did not come up (empty when all did).
struct Daemon {
  Sim sim;
  Serve serve;
  std::string error;

  explicit Daemon(const std::string& label, std::vector<std::string> extra = {},
                  const std::function<void(const std::filesystem::path&)>& prepare = nullptr)
      : sim(label) {
    std::string tmpl = "/tmp/" + label + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error = "no temporary directory";
      return;
    }
    serve.state = tmpl;
    std::filesystem::create_directories(serve.state / "dns");
    if (!sim.ready()) {
      error = "incusd-sim did not answer";
      return;
    }
    sim.request("POST", "/sim/images", R"({"aliases":["base"],"type":"container"})");
    if (prepare) prepare(serve.state);
    if (!serve.start(sim, std::move(extra), serve.state / "serve.err")) error = "kyv serve did not start";
  }
  ~Daemon() {
    serve.stop();
    std::error_code ec;
    if (!serve.state.empty()) std::filesystem::remove_all(serve.state, ec);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  nlohmann::json call(const std::string& tool, const nlohmann::json& args) const {
    return tool_result(serve.call(tool, args.dump()));
  }
};

}  // namespace kyv_bench
