// Streaming a build context into a build sandbox: send_context's tar
// stream of a 1 GiB tree (20,000 small files and a few large ones) into
// /build/src of a simulator guest, beside `tar -cf - | kyv exec -i SANDBOX
// tar -x` of the same tree into a fresh sandbox of the same image, and
// beside the host's own `tar -cf - | tar -x` of it (the ceiling of both: the
// guest's tar writes to the same file system). All report MiB/s of tree
// content.
//
// Then a warm rebuild of a busybox Dockerfile app end to end by run_with
// (sandbox, context, the build script on the test builder image whose
// buildctl is buildah, copying out, the push to the host registry set up in
// the simulator), beside the host's own `buildah build` of the same context
// on a warm layer store plus `buildah push oci-archive:` and `skopeo copy
// oci-archive:... docker://...` to the same registry. The difference is the
// build's overhead in seconds.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/build.h"
#include "kyv_apps/build/builder_image.h"
#include "kyv_apps/build/tar.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/registry.h"
#include "kyv_core/process.h"
#include "kyv_core/sandbox.h"
#include "support/main.h"
#include "support/port.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kSmall = 20000;
constexpr std::size_t kSmallBytes = 16 * 1024;
constexpr std::size_t kLarge = 3;

// The tree, made once: 20,000 files of 16 KiB in 200 directories and
// three large files making the total up to 1 GiB.
struct Tree {
  fs::path dir;
  ~Tree() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const fs::path& tree(std::uint64_t& bytes) {
  static Tree made;
  fs::path& dir = made.dir;
  static std::uint64_t total = 0;
  if (dir.empty()) {
    std::string tmpl = "/tmp/kyv-build-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::mt19937_64 rng(7);
    std::string block(kSmallBytes, '\0');
    for (std::size_t i = 0; i < kSmall; ++i) {
      for (auto& c : block) c = static_cast<char>(rng());
      const fs::path sub = dir / fmt::format("d{:03}", i % 200);
      fs::create_directories(sub);
      std::ofstream(sub / fmt::format("f{:05}.txt", i), std::ios::binary) << block;
      total += block.size();
    }
    const std::uint64_t left = (std::uint64_t{1} << 30) - total;
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < kLarge; ++i) {
      std::ofstream out(dir / fmt::format("large{}.bin", i), std::ios::binary);
      for (std::uint64_t n = 0; n < left / kLarge; n += chunk.size()) {
        for (std::size_t k = 0; k < chunk.size(); k += 8) chunk[k] = static_cast<char>(rng());
        out << chunk;
        total += chunk.size();
      }
    }
  }
  bytes = total;
  return dir;
}

bool make_sandbox(kyv_bench::Sim& sim, const std::string& name) {
  const auto body = nlohmann::json{{"name", name}, {"project", "default"}, {"status", "Running"}, {"type", "container"}};
  return sim.client().raw_bytes("POST", "/sim/instances", body.dump(), {{"Content-Type", "application/json"}}, 30s)
             .status < 400;
}

void drop_sandbox(kyv_bench::Sim& sim, const std::string& name) {
  try {
    kyv_core::sandbox::Sandbox::remove(sim.client(), name, true);
  } catch (const kyv_core::error::Error&) {
  }
}

void BM_SendContext(benchmark::State& state) {
  kyv_core::process::init();
  kyv_bench::Sim sim("kyv-build-bench");
  if (!sim.ready()) return state.SkipWithError("the simulator did not start");
  std::uint64_t bytes = 0;
  const fs::path& dir = tree(bytes);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = fmt::format("build-bench-{}", n++);
    if (!make_sandbox(sim, name)) return state.SkipWithError("the simulator refused the sandbox");
    const auto sandbox = kyv_core::sandbox::Sandbox::get(sim.client(), name);
    state.ResumeTiming();
    try {
      kyv_apps::build::send_context(sandbox, dir, std::uint64_t{4} << 30, std::chrono::steady_clock::now() + 1h);
    } catch (const kyv_core::error::Error& e) {
      return state.SkipWithError(e.message().c_str());
    }
    state.PauseTiming();
    drop_sandbox(sim, name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_SendContext)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TarThroughKyvExec(benchmark::State& state) {
  kyv_core::process::init();
  kyv_bench::Sim sim("kyv-build-bench");
  if (!sim.ready()) return state.SkipWithError("the simulator did not start");
  std::uint64_t bytes = 0;
  const fs::path& dir = tree(bytes);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string name = fmt::format("build-bench-tar-{}", n++);
    if (!make_sandbox(sim, name)) return state.SkipWithError("the simulator refused the sandbox");
    const auto sandbox = kyv_core::sandbox::Sandbox::get(sim.client(), name);
    (void)sandbox.exec_with(std::vector<std::string>{"mkdir", "-p", "/build/src"}, {});
    const std::string cmd =
        fmt::format("tar -C '{}' -cf - . | INCUS_SOCKET='{}' '{}' exec -i {} tar -x --no-same-owner -C /build/src",
                    dir.string(), sim.socket().string(), KYV_BINARY, name);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("tar through kyv exec failed");
    state.PauseTiming();
    drop_sandbox(sim, name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_TarThroughKyvExec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What no relay can pass: `tar -cf - | tar -x` of the same tree on the host,
// the extraction writing to the same file system as the guests'.
void BM_TarPipeLocal(benchmark::State& state) {
  std::uint64_t bytes = 0;
  const fs::path& dir = tree(bytes);
  for (auto _ : state) {
    state.PauseTiming();
    std::string tmpl = "/tmp/kyv-build-bench-out-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return state.SkipWithError("no directory for the copy");
    const std::string cmd = fmt::format("tar -C '{}' -cf - . | tar -x --no-same-owner -C '{}'", dir.string(), tmpl);
    state.ResumeTiming();
    const int rc = std::system(cmd.c_str());
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    state.ResumeTiming();
    if (rc != 0) return state.SkipWithError("tar | tar failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_TarPipeLocal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The simulator with the registry set up, the org, the test builder image
// under the real alias and the app's context, made once for both sides.
struct Rebuild {
  kyv_bench::Sim sim{"kyv-build-bench-warm"};
  fs::path state, ctx, certs, peer_root;
  std::uint16_t port = 0;
  std::string error;
  const kyv_core::org::OrgId acme = kyv_core::org::OrgId::parse("acme");

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Rebuild() {
    kyv_core::process::init();
    if (std::system("command -v buildah >/dev/null && command -v skopeo >/dev/null") != 0 ||
        !fs::exists("/bin/busybox")) {
      error = "buildah, skopeo or busybox-static is missing (scripts/install-deps)";
      return;
    }
    if (!sim.ready()) {
      error = "the simulator did not start";
      return;
    }
    state = sim.dir() / "serve";
    ctx = sim.dir() / "ctx";
    certs = sim.dir() / "certs";
    peer_root = sim.dir() / "peer-buildah";
    fs::create_directories(state);
    fs::create_directories(ctx);
    fs::create_directories(certs);
    ::setenv("XDG_RUNTIME_DIR", sim.dir().c_str(), 1);
    ::setenv("KYV_SERVE_STATE_DIR", state.c_str(), 1);
    const std::string image(kyv_core::registry::kRegistryImage);
    sim.request("POST", "/sim/remote-images",
                nlohmann::json{{"server", "https://docker.io"},
                               {"protocol", "oci"},
                               {"aliases", {"library/" + image.substr(std::string("docker:").size())}},
                               {"type", "container"}}
                    .dump());
    port = static_cast<std::uint16_t>(kyv_bench::free_port());
    kyv_core::client::Client client = sim.client();
    client.op_timeout = 60s;
    try {
      kyv_core::registry::setup(client, state, port, false, [](const std::string&) {});
      kyv_core::org::ensure::ensure(client, acme, {}, [](const std::string&) {});
    } catch (const kyv_core::error::Error& e) {
      error = e.message();
      return;
    }
    fs::copy_file(state / "registry" / "ca.crt", certs / "ca.crt");
    const fs::path from = fs::path(KYV_SOURCE_DIR) / "tests/support/builder";
    nlohmann::json files = nlohmann::json::array();
    for (const char* tool : {"buildkitd", "buildctl", "railpack", "nixpacks"})
      files.push_back({{"path", std::string("/usr/local/bin/") + tool}, {"content", slurp(from / tool)}, {"mode", 0755}});
    files.push_back({{"path", "/etc/containers/policy.json"}, {"content", slurp(from / "policy.json")}});
    files.push_back({{"path", "/etc/kyv-builder"}, {"content", "buildkit=test\nrailpack=test\nnixpacks=test\n"}});
    files.push_back({{"path", "/etc/buildkit/buildkitd.toml"}, {"content", ""}});
    if (sim.request("POST", "/sim/images",
                    nlohmann::json{{"aliases", {kyv_apps::build::builder_alias(false)}}, {"files", files}}.dump())
            .status >= 400) {
      error = "the simulator refused the builder image";
      return;
    }
    fs::copy_file("/bin/busybox", ctx / "busybox", fs::copy_options::overwrite_existing);
    std::ofstream(ctx / "Dockerfile") << "FROM scratch\nCOPY busybox /bin/busybox\n"
                                      << "RUN [\"/bin/busybox\", \"sh\", \"-c\", \"echo built > /hello\"]\n";
  }
  ~Rebuild() {
    std::error_code ec;
    fs::remove_all(peer_root, ec);
  }

  void ours() const {
    kyv_apps::build::BuildRequest r{.org = acme, .app = "web", .context = ctx,
                                    .builder = kyv_apps::build::Builder::dockerfile(), .tag = "v1"};
    kyv_apps::build::BuildOptions o;
    o.state_root = state;
    o.timeout = 600s;
    kyv_core::client::Client client = sim.client();
    client.op_timeout = 60s;
    kyv_apps::build::run_with(client, r, o, [](std::string_view) {});
  }

  bool peer() const {
    const fs::path archive = sim.dir() / "peer.tar";
    const std::string cmd = fmt::format(
        "buildah --storage-driver vfs --root '{0}/root' --runroot '{0}/run' build -q --isolation chroot --layers "
        "-t peer:v1 '{1}' >/dev/null && rm -f '{2}' && "
        "buildah --storage-driver vfs --root '{0}/root' --runroot '{0}/run' push -q peer:v1 oci-archive:'{2}' && "
        "skopeo copy -q --dest-cert-dir '{3}' oci-archive:'{2}' docker://127.0.0.1:{4}/acme/peer:v1 >/dev/null",
        peer_root.string(), ctx.string(), archive.string(), certs.string(), port);
    return std::system(cmd.c_str()) == 0;
  }
};

Rebuild& rebuild() {
  static Rebuild r;
  return r;
}

void BM_WarmRebuildRunWith(benchmark::State& state) {
  Rebuild& r = rebuild();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  try {
    r.ours();  // the cold build fills the app's cache volume
    for (auto _ : state) r.ours();
  } catch (const kyv_core::error::Error& e) {
    return state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_WarmRebuildRunWith)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_WarmRebuildBuildahSkopeo(benchmark::State& state) {
  Rebuild& r = rebuild();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  if (!r.peer()) return state.SkipWithError("buildah or skopeo failed");
  for (auto _ : state) {
    if (!r.peer()) return state.SkipWithError("buildah or skopeo failed");
  }
}
BENCHMARK(BM_WarmRebuildBuildahSkopeo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

KYV_BENCH_MAIN()
