// The web interface's figures: the entry module's and all assets' sizes
// beside the reference build's, first load of the sandbox list in headless
// chromium (cold and warm cache), and a sandbox state change reaching the
// open list, against kyv serve on the simulator.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/serve_client.h"
#include "kyv_server/web.h"
#include "support/port.h"
#include "support/sim.h"

namespace fs = std::filesystem;

int main() {
  std::size_t entry = 0, total = 0;
  for (const auto& a : kyv_server::web::builtin_assets()) {
    total += a.bytes.size();
    if (a.path.starts_with("/assets/index-") && a.path.ends_with(".js")) entry = a.bytes.size();
  }
  std::printf("web assets: entry module %zu bytes (reference 934001, %.2fx), all assets %zu bytes (reference 2684324, %.2fx)\n",
              entry, entry / 934001.0, total, total / 2684324.0);
  if (total == 0) return 0;

  kyv_bench::Sim sim("kyv-web-bench");
  if (!sim.ready()) {
    std::puts("web load: skipped (the simulator did not start)");
    return 0;
  }
  sim.request("POST", "/sim/images", R"({"aliases":["base"],"type":"container","properties":{}})");
  const fs::path state = sim.dir() / "serve";
  fs::create_directories(state);
  const int port = kyv_bench::free_port();
  const std::string origin = fmt::format("http://localhost:{}", port);
  std::vector<std::string> args = {KYV_BINARY, "serve", "--state-dir", state.string(), "--serve-socket",
                                   (state / "serve.sock").string(), "--listen", fmt::format("127.0.0.1:{}", port),
                                   "--public-url", origin};
  std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(), "KYV_DNS_DIR=" + (state / "dns").string(),
                                  "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(), "HOME=" + state.string(),
                                  "PATH=" + std::string(::getenv("PATH"))};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (state / "serve.err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  bool up = false;
  for (int i = 0; i < 6000 && !up; i++) {
    try {
      up = kyv_core::serve_client::healthz(fmt::format("127.0.0.1:{}", port), std::chrono::seconds(1)).status == 200;
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (up) {
    std::ifstream in(state / "setup-token");
    std::string token;
    std::getline(in, token);
    std::fflush(stdout);
    const std::string cmd = fmt::format("node {}/bench/web_load.mjs {} {} {} 10", KYV_SOURCE_DIR, origin,
                                        KYV_WEB_NODE_MODULES, token);
    if (std::system(cmd.c_str()) != 0) std::puts("web load: the browser run failed");
  } else {
    std::puts("web load: skipped (kyv serve did not answer)");
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return 0;
}
