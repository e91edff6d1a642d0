// The stack page's figures: navigation to its replica table drawn, and the
// table drawn after its data arrived, for 1, 40 and 200 services, beside
// the sandbox list's and the templates page's (every built-in card, then
// with its logo loaded); the gzip size of the entry module and of each page
// module. Headless chromium against kyv serve on the simulator.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "kyv_server/web.h"
#include "support/serve.h"
#include "support/sim.h"

namespace fs = std::filesystem;

int main() {
  if (kyv_server::web::builtin_assets().empty()) {
    std::puts("web pages: skipped (built without the web interface)");
    return 0;
  }
  kyv_bench::Sim sim("kyv-web-pages-bench");
  if (!sim.ready()) {
    std::fputs("web pages: the simulator did not start\n", stderr);
    return 1;
  }
  sim.request("POST", "/sim/images", R"({"aliases":["base"],"type":"container","properties":{}})");
  kyv_bench::Serve serve{sim.dir() / "serve"};
  fs::create_directories(serve.state / "dns");
  const std::string origin = fmt::format("http://localhost:{}", serve.port);
  if (!serve.start(sim, {"--public-url", origin}, serve.state / "serve.err")) {
    std::fputs("web pages: kyv serve did not answer\n", stderr);
    return 1;
  }
  std::ifstream in(serve.state / "setup-token");
  std::string token;
  std::getline(in, token);
  std::fflush(stdout);
  // KYV_BENCH_REAL_SIZES: the stack sizes deployed for real (default 1,40).
  const char* real = std::getenv("KYV_BENCH_REAL_SIZES");
  const std::string cmd = fmt::format("node {}/bench/web_pages.mjs {} {} {} {} {} 5 {}", KYV_SOURCE_DIR, origin,
                                      KYV_WEB_NODE_MODULES, token, KYV_WEB_DIST, serve.socket().string(),
                                      real ? real : "1,40");
  if (std::system(cmd.c_str()) != 0) {
    std::fputs("web pages: the browser run failed\n", stderr);
    return 1;
  }
  return 0;
}
