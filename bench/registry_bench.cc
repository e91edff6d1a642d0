// The host registry's push path beside skopeo, on one Debian docker-registry
// over TLS from the program's own CA: push throughput of ~500 MiB of
// incompressible layers, the requests of an unchanged re-push, and indexing
// a multi-GB archive beside `tar -tf`. kyv pushes the image archive as it
// lies; skopeo pushes the same image from an `oci:` directory unpacked from
// it beforehand (from `oci-archive:` it would unpack the archive on every
// copy first). Each comparison runs in explicit rounds of both sides, the
// first of each round alternating, with min, median and max of each side
// and of the per-round ratio; KYV_REGISTRY_BENCH_ROUNDS sets their number
// (default 7).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/net.h"
#include "kyv_core/registry/oci.h"
#include "kyv_core/registry/tls.h"
#include "support/main.h"
#include "support/pairs.h"
#include "support/port.h"
#include "support/run.h"

namespace {

using kyv_bench::free_port;

namespace oci = kyv_core::registry::oci;
using nlohmann::json;

constexpr int kLayers = 5;
constexpr std::size_t kLayerBytes = std::size_t{100} << 20;

void tar_entry(std::FILE* f, const std::string& name, const std::string& data) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 124, 12, "%011zo", data.size());
  h[156] = '0';
  std::memcpy(h + 257, "ustar\0" "00", 8);
  // Readers other than ours check the header sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  std::fwrite(h, 1, 512, f);
  std::fwrite(data.data(), 1, data.size(), f);
  std::string pad((512 - data.size() % 512) % 512, '\0');
  std::fwrite(pad.data(), 1, pad.size(), f);
}

// Everything one run shares: the registry, its CA and the archives.
struct World {
  std::filesystem::path dir;
  std::string addr;
  std::string ca;
  pid_t pid = -1;
  std::filesystem::path image;  // ~500 MiB of random layers
  std::filesystem::path image_dir;  // the same image as an OCI layout directory
  std::uint64_t image_bytes = 0;
  std::filesystem::path sparse;  // multi-GB, sparse
  std::atomic<int> repo{0};

  World() {
    char tmpl[] = "/tmp/kyv-registry-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto files = kyv_core::registry::tls::ensure(dir / "tls", *kyv_core::net::parse_ip("127.0.0.1"), false);
    ca = files.ca_cert;
    std::filesystem::create_directories(dir / "certs");
    std::ofstream(dir / "certs" / "ca.crt") << ca;
    addr = fmt::format("127.0.0.1:{}", free_port());
    std::ofstream(dir / "config.yml") << fmt::format(
        "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
        "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n    enabled: true\n"
        "http:\n  addr: {}\n  tls:\n    certificate: {}\n    key: {}\n",
        (dir / "data").string(), addr, (dir / "tls" / "tls.crt").string(), (dir / "tls" / "tls.key").string());
    std::string cmd = fmt::format("exec docker-registry serve {} >{} 2>&1", (dir / "config.yml").string(),
                                  (dir / "registry.log").string());
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
    make_image();
    unpack_image();
    make_sparse();
    wait_ready();
  }
  ~World() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void wait_ready() {
    auto roots = kyv_core::net::RootStore::from_pem(ca);
    kyv_core::net::HttpOptions o;
    o.tls = kyv_core::net::tls_with_roots(*roots);
    o.allow_private = true;
    kyv_core::net::HttpClient http(std::move(o));
    for (int i = 0; i < 3000; ++i) {
      auto r = http.send({"GET", "https://" + addr + "/v2/", {}, {}, nullptr, 0, 65536});
      if (r && r->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "docker-registry did not come up\n");
    std::exit(1);
  }

  void make_image() {
    image = dir / "image.tar";
    std::FILE* f = std::fopen(image.c_str(), "wb");
    std::mt19937_64 rng(42);
    json layers = json::array();
    std::string layer(kLayerBytes, '\0');
    for (int i = 0; i < kLayers; ++i) {
      for (std::size_t k = 0; k + 8 <= layer.size(); k += 8) {
        std::uint64_t v = rng();
        std::memcpy(layer.data() + k, &v, 8);
      }
      std::string d = oci::digest_of(layer);
      tar_entry(f, "blobs/sha256/" + d.substr(7), layer);
      layers.push_back({{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", d}, {"size", layer.size()}});
      image_bytes += layer.size();
    }
    std::string config = json{{"architecture", "amd64"}, {"os", "linux"}, {"rootfs", {{"type", "layers"}, {"diff_ids", json::array()}}}}.dump();
    for (const auto& l : layers) {
      json c = json::parse(config);
      c["rootfs"]["diff_ids"].push_back(l["digest"]);
      config = c.dump();
    }
    std::string cd = oci::digest_of(config);
    tar_entry(f, "blobs/sha256/" + cd.substr(7), config);
    std::string manifest = json{{"schemaVersion", 2},
                                {"mediaType", oci::kOciManifest},
                                {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", cd}, {"size", config.size()}}},
                                {"layers", layers}}
                               .dump();
    std::string md = oci::digest_of(manifest);
    tar_entry(f, "blobs/sha256/" + md.substr(7), manifest);
    tar_entry(f, "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    tar_entry(f, "index.json",
              json{{"schemaVersion", 2},
                   {"manifests", json::array({{{"mediaType", oci::kOciManifest}, {"digest", md}, {"size", manifest.size()}}})}}
                  .dump());
    std::fwrite(std::string(1024, '\0').data(), 1, 1024, f);
    std::fclose(f);
  }

  void unpack_image() {
    image_dir = dir / "image-oci";
    std::filesystem::create_directories(image_dir);
    if (kyv_bench::run_quietly({"/usr/bin/tar", "-xf", image.string(), "-C", image_dir.string()}) != 0) {
      std::fprintf(stderr, "tar -xf of the image failed\n");
      std::exit(1);
    }
  }

  // 3000 entries of 1 MiB each whose data is holes.
  void make_sparse() {
    sparse = dir / "sparse.tar";
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    off_t at = 0;
    for (int i = 0; i < 3000; ++i) {
      char h[512] = {};
      std::snprintf(h, 100, "blobs/sha256/%064d", i);
      std::snprintf(h + 124, 12, "%011o", 1u << 20);
      h[156] = '0';
      std::memcpy(h + 257, "ustar\0" "00", 8);
      unsigned sum = 0;
      std::memset(h + 148, ' ', 8);
      for (unsigned char c : h) sum += c;
      std::snprintf(h + 148, 8, "%06o", sum);
      ::pwrite(fd, h, 512, at);
      at += 512 + (1 << 20);
    }
    ::ftruncate(fd, at + 1024);
    ::close(fd);
  }
};

int rounds() {
  const char* v = std::getenv("KYV_REGISTRY_BENCH_ROUNDS");
  return v && *v ? std::max(1, std::atoi(v)) : 7;
}

World& world() {
  static World w;
  return w;
}

oci::Remote remote() {
  return oci::Remote::create("https://" + world().addr, world().ca, std::chrono::seconds(600));
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One push of the archive by kyv into a new repository: its seconds.
std::optional<double> push_kyv(const oci::Layout& layout) {
  World& w = world();
  const auto t = std::chrono::steady_clock::now();
  try {
    oci::Remote r = remote();
    r.push(layout, fmt::format("bench/kyv{}", w.repo++), "t", {});
  } catch (const kyv_core::error::Error& e) {
    std::fprintf(stderr, "kyv push: %s\n", e.message().c_str());
    return std::nullopt;
  }
  return since(t);
}

// One push of the unpacked image by skopeo into a new repository.
std::optional<double> push_skopeo() {
  World& w = world();
  const auto t = std::chrono::steady_clock::now();
  // skopeo remembers where it put each blob and mounts it into the next
  // repository instead of uploading it: every copy gets an empty memory
  // of its own, in a mount namespace of its own, so each one uploads. A
  // machine that never ran skopeo has no directory to mount over.
  auto rc = kyv_bench::run_quietly({"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c",
                                    "mkdir -p /var/lib/containers/cache && "
                                    "mount -t tmpfs kyv-bench /var/lib/containers/cache && exec /usr/bin/skopeo \"$@\"",
                                    "sh", "copy", "--quiet", "--dest-cert-dir", (w.dir / "certs").string(),
                                    "oci:" + w.image_dir.string(),
                                    fmt::format("docker://{}/bench/skopeo{}:t", w.addr, w.repo++)});
  if (!rc || *rc != 0) {
    std::fprintf(stderr, "skopeo copy failed\n");
    return std::nullopt;
  }
  return since(t);
}

void BM_PushBesideSkopeo(benchmark::State& state) {
  World& w = world();
  oci::Layout layout = oci::Layout::open(w.image);
  for (auto _ : state) {
    kyv_bench::Rounds r;
    if (!kyv_bench::interleave(rounds(), r, [&](int) { return push_kyv(layout); }, [](int) { return push_skopeo(); })) {
      state.SkipWithError("a push failed");
      return;
    }
    // Throughputs: the ratio is kyv's speed over skopeo's.
    kyv_bench::Rounds speeds;
    for (double s : r.kyv) speeds.kyv.push_back(static_cast<double>(w.image_bytes) / s);
    for (double s : r.peer) speeds.peer.push_back(static_cast<double>(w.image_bytes) / s);
    kyv_bench::print_rounds(fmt::format("push of {} MiB", w.image_bytes >> 20), "kyv (archive)", "skopeo (oci: dir)",
                            speeds, 1.0 / (1 << 20), "MiB/s");
    kyv_bench::set_counters(state, "MiBps", speeds, 1.0 / (1 << 20));
  }
}
BENCHMARK(BM_PushBesideSkopeo)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_RepushUnchanged(benchmark::State& state) {
  World& w = world();
  oci::Layout layout = oci::Layout::open(w.image);
  remote().push(layout, "bench/again", "t", {});
  std::uint64_t requests = 0;
  std::uint64_t dials = 0;
  for (auto _ : state) {
    oci::Remote r = remote();
    r.push(layout, "bench/again", "t", {});
    requests = r.requests();
    dials = r.dials();
  }
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["connections"] = static_cast<double>(dials);
}
BENCHMARK(BM_RepushUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_IndexSparse3GiBBesideTar(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    kyv_bench::Rounds r;
    auto own = [&](int) -> std::optional<double> {
      const auto t = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(oci::Layout::open(w.sparse).size());
      return since(t);
    };
    auto tar = [&](int) -> std::optional<double> {
      const auto t = std::chrono::steady_clock::now();
      if (kyv_bench::run_quietly({"/usr/bin/tar", "-tf", w.sparse.string()}) != 0) return std::nullopt;
      return since(t);
    };
    if (!kyv_bench::interleave(rounds(), r, own, tar)) {
      state.SkipWithError("tar -tf failed");
      return;
    }
    // Times: the ratio is tar's time over kyv's, kyv's speed over tar's.
    kyv_bench::print_rounds("index of a sparse 3 GiB archive", "Layout::open", "tar -tf", r, 1e3, "ms", true);
    kyv_bench::set_counters(state, "ms", r, 1e3, true);
  }
}
BENCHMARK(BM_IndexSparse3GiBBesideTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

KYV_BENCH_MAIN()
