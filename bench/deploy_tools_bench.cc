// The deploy tools over kyv serve's unix socket, each beside its outside
// peer on the same data:
// - following a growing 64 MiB deployment log 1 MiB at a time with
//   app_deployment_log, at 1, 16 and 64 MiB into the log, beside `tail -c
//   +N FILE | head -c 1048576` on the same file;
// - registry_list over 50 repositories of 20 tags each, beside `skopeo
//   list-tags` of the 50 repositories one after another. This needs a
//   registry the daemon serves as the org's (KYV_BENCH_REGISTRY=HOST:PORT,
//   reachable by skopeo without TLS checks); without one it is skipped.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/apps.h"
#include "support/main.h"
#include "support/serve.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using kyv_bench::dial_unix;
using kyv_bench::round_trip;
using kyv_bench::Serve;
using nlohmann::json;

constexpr std::size_t kMiB = 1 << 20;

// One tool call as the local user; the answer's body, empty on failure.
std::string tool(const fs::path& socket, const std::string& name, const json& args) {
  const std::string body = args.dump();
  auto answer = round_trip(dial_unix(socket), fmt::format("POST /api/v1/tools/{} HTTP/1.1\r\nHost: localhost\r\n"
                                                          "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                                          "Connection: close\r\n\r\n{}",
                                                          name, body.size(), body));
  if (!answer.starts_with("HTTP/1.1 200")) return {};
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The whole output of a shell command line, or none when it failed.
std::optional<std::string> shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// kyv serve with one app whose deployment 1 is still building and writes
// its log.
struct Running {
  kyv_bench::Sim sim{"kyv-bench-deploy-tools"};
  Serve serve;
  fs::path log;
  std::size_t written = 0;
  bool ok = false;
  Running() {
    char tmpl[] = "/tmp/kyv-bench-deploy-tools-XXXXXX";
    serve.state = ::mkdtemp(tmpl);
    if (!sim.ready() || !serve.start(sim)) return;
    const auto sock = serve.socket();
    if (tool(sock, "project_create", {{"name", "shop"}}).empty()) return;
    if (tool(sock, "app_create", {{"name", "web"}, {"project", "shop"}, {"source", {{"image", "base"}}}}).empty()) return;
    const auto org = kyv_core::org::OrgId::default_org();
    fs::path deps = kyv_apps::apps::Apps::app_dir(serve.state, org, "web") / "deployments";
    fs::create_directories(deps);
    std::ofstream(deps / "1.json") << json{{"id", 1},          {"app", "web"},      {"trigger", "manual"},
                                           {"by", "bench"},    {"status", "building"}, {"created_at", 1}}
                                          .dump();
    log = deps / "1.log";
    std::ofstream(log, std::ios::trunc).close();
    ok = true;
  }
  // Appends build lines until the log holds `bytes`.
  void grow_to(std::size_t bytes) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    const std::string line = std::string(110, 'x') + " step \xC3\xA9t\xC3\xA9 ok\n";
    while (written < bytes) {
      out << line;
      written += line.size();
    }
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

// One 1 MiB step of the follow, `range(0)` MiB into the log.
void BM_FollowLog(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve with an app did not start");
    return;
  }
  const std::size_t at = static_cast<std::size_t>(state.range(0)) * kMiB;
  r.grow_to(at + kMiB);
  const json args = {{"name", "web"}, {"deployment", 1}, {"offset", at - kMiB}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = tool(r.serve.socket(), "app_deployment_log", args);
    if (body.empty()) {
      state.SkipWithError("app_deployment_log failed");
      break;
    }
    bytes += body.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FollowLog)->Arg(1)->Arg(16)->Arg(64)->ArgNames({"mib"})->Unit(benchmark::kMillisecond)->UseRealTime();

// The same step read by tail and head.
void BM_FollowLogTail(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve with an app did not start");
    return;
  }
  const std::size_t at = static_cast<std::size_t>(state.range(0)) * kMiB;
  r.grow_to(at + kMiB);
  const std::string command =
      fmt::format("tail -c +{} {} | head -c 1048576", at - kMiB + 1, r.log.string());
  for (auto _ : state) {
    auto out = shell(command);
    if (!out || out->size() != kMiB) {
      state.SkipWithError("tail | head failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_FollowLogTail)->Arg(1)->Arg(16)->Arg(64)->ArgNames({"mib"})->Unit(benchmark::kMillisecond)->UseRealTime();

// The registry the daemon serves as the org's, filled with 50 repositories
// of 20 tags once.
std::optional<std::string> registry() {
  static std::optional<std::string> where = []() -> std::optional<std::string> {
    const char* r = std::getenv("KYV_BENCH_REGISTRY");
    if (!r || !*r) return std::nullopt;
    char tmpl[] = "/tmp/kyv-bench-layout-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    const std::string layout = (dir / "img").string();
    if (!shell(fmt::format("umoci init --layout {0} && umoci new --image {0}:t", layout))) return std::nullopt;
    for (int repo = 0; repo < 50; ++repo) {
      for (int tag = 0; tag < 20; ++tag) {
        if (!shell(fmt::format("skopeo copy -q --dest-tls-verify=false oci:{}:t docker://{}/default/app{}:v{}", layout,
                               r, repo, tag))) {
          return std::nullopt;
        }
      }
    }
    fs::remove_all(dir);
    return std::string(r);
  }();
  return where;
}

void BM_RegistryList(benchmark::State& state) {
  Running& r = running();
  auto where = registry();
  if (!r.ok || !where) {
    kyv_bench::skip_not_here(state, "set KYV_BENCH_REGISTRY to the registry kyv serve uses as the org's");
    return;
  }
  for (auto _ : state) {
    if (tool(r.serve.socket(), "registry_list", json::object()).empty()) {
      state.SkipWithError("registry_list failed");
      break;
    }
  }
}
BENCHMARK(BM_RegistryList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegistryListSkopeoLoop(benchmark::State& state) {
  auto where = registry();
  if (!where) {
    kyv_bench::skip_not_here(state, "set KYV_BENCH_REGISTRY to the registry kyv serve uses as the org's");
    return;
  }
  for (auto _ : state) {
    for (int repo = 0; repo < 50; ++repo) {
      if (!shell(fmt::format("skopeo list-tags --tls-verify=false docker://{}/default/app{}", *where, repo))) {
        state.SkipWithError("skopeo list-tags failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_RegistryListSkopeoLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()
