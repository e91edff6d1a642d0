// The stack page's figures: navigation to its replica table painted, and
// the table painted after its data arrived, for real stacks of 1, 40 and
// 200 services on the simulator, beside the sandbox list's, the templates
// page's (every built-in card, then with its logo loaded) and the monitors
// pages' (50 monitors with 30 days of checks every 30 s: the list with
// every status bar, one monitor's chart over 30 days); the bytes on the
// wire of each page's first load; the gzip size of the entry module and of
// each page module. Headless chromium against kyv serve on the simulator.
//
// KYV_BENCH_PAGES: the pages to time, of stack, sandboxes, templates, app,
// monitors, wire, separated by commas (default all).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kyv_server/web.h"
#include "support/monitor_seed.h"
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
  const char* pages = std::getenv("KYV_BENCH_PAGES");
  const bool monitors = pages == nullptr || std::string_view(pages).find("monitors") != std::string_view::npos;
  if (monitors) {
    // The history goes into a daemon's state that exists (a first start
    // makes it), as after a month of running; the monitors check the
    // daemon's own health on loopback.
    if (!serve.start(sim, {"--public-url", origin}, serve.state / "first.err")) {
      std::fputs("web pages: kyv serve did not answer its first start\n", stderr);
      return 1;
    }
    serve.stop();
    kyv_bench::MonitorSeed seed;
    seed.url = fmt::format("http://127.0.0.1:{}/healthz", serve.port);
    auto t0 = std::chrono::steady_clock::now();
    auto checks = kyv_bench::seed_monitors(serve.state, seed);
    std::fprintf(stderr, "web pages: %zu monitors, %llu checks seeded in %lld ms\n", seed.monitors,
                 static_cast<unsigned long long>(checks),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - t0)
                                            .count()));
  }
  if (!serve.start(sim, {"--public-url", origin}, serve.state / "serve.err")) {
    std::fputs("web pages: kyv serve did not answer; it said:\n", stderr);
    std::ifstream err(serve.state / "serve.err");
    std::fputs(std::string(std::istreambuf_iterator<char>(err), {}).c_str(), stderr);
    return 1;
  }
  if (monitors && kyv_bench::tool_result(serve.call("notification_settings", R"({"allow_private_targets":true})")).is_null()) {
    std::fputs("web pages: loopback targets were not allowed\n", stderr);
    return 1;
  }
  std::ifstream in(serve.state / "setup-token");
  std::string token;
  std::getline(in, token);
  std::fflush(stdout);
  const std::string cmd = fmt::format("node {}/bench/web_pages.mjs {} {} {} {} {} 5", KYV_SOURCE_DIR, origin,
                                      KYV_WEB_NODE_MODULES, token, KYV_WEB_DIST, serve.socket().string());
  if (std::system(cmd.c_str()) != 0) {
    std::fputs("web pages: the browser run failed\n", stderr);
    return 1;
  }
  return 0;
}
