// The web interface's figures: the entry module's and all assets' sizes
// beside the reference build's, first load of the sandbox list in headless
// chromium (cold and warm cache), and a sandbox state change reaching the
// open list, against kyv serve on the simulator.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "kyv_server/web.h"
#include "support/serve.h"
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
    std::fputs("web load: the simulator did not start\n", stderr);
    return 1;
  }
  sim.request("POST", "/sim/images", R"({"aliases":["base"],"type":"container","properties":{}})");
  kyv_bench::Serve serve{sim.dir() / "serve"};
  fs::create_directories(serve.state);
  const std::string origin = fmt::format("http://localhost:{}", serve.port);
  const bool up = serve.start(sim, {"--public-url", origin}, serve.state / "serve.err");
  if (up) {
    std::ifstream in(serve.state / "setup-token");
    std::string token;
    std::getline(in, token);
    std::fflush(stdout);
    const std::string cmd = fmt::format("node {}/bench/web_load.mjs {} {} {} 10", KYV_SOURCE_DIR, origin,
                                        KYV_WEB_NODE_MODULES, token);
    if (std::system(cmd.c_str()) != 0) {
      std::fputs("web load: the browser run failed\n", stderr);
      return 1;
    }
  } else {
    std::fputs("web load: kyv serve did not answer\n", stderr);
    return 1;
  }
  return 0;
}
