// A volume's export streamed to a verified object in radosgw: from one
// incusd backup of the volume made beforehand, the volume exports' copy
// loop (zstd into a multipart upload, then HEAD) in process, beside the pipe
// `curl --unix-socket SIM .../backups/kyv/export | zstd -1 | rclone rcat`
// reading the same export. Throughput, CPU time and peak resident set of
// each, best and median of KYV_EXPORT_BENCH_RUNS (default 5) interleaved
// rounds, and the ratio of the two in each round (min, median, max); for information the whole export of a snapshot (copy into a
// temporary volume, its export, the stream, HEAD and the clean-up) after
// the snapshot is taken, and what bounds the copy loop (the export's zstd
// on one thread, one part's round trip). KYV_EXPORT_BENCH_PERF=FILE records a profile of
// the first copy loop (perf record -g) into FILE; KYV_EXPORT_BENCH_WHOLE=0
// leaves out the whole export. The volume: one large file and many small
// ones; KYV_EXPORT_BENCH_MIB sets its size (default 512) and
// KYV_EXPORT_BENCH_FILES the small files' count (default 50,000, 4 KiB each).
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>
#include <vector>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "kyv_apps/s3.h"
#include "kyv_apps/s3/upload.h"
#include "kyv_apps/volume_backup/export.h"
#include "kyv_apps/volume_backup/incus.h"
#include "kyv_core/client/stream.h"
#include "kyv_core/clock.h"
#include "support/pairs.h"
#include "support/paths.h"
#include "support/rgw.h"
#include "support/rgw_cluster.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace ex = kyv_apps::volume_backup::export_;
namespace incus = kyv_apps::volume_backup::incus;
using kyv_bench::shell_quote;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSmall = 4096;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double cpu_of(const rusage& ru) { return seconds(ru.ru_utime) + seconds(ru.ru_stime); }

// One large file, half random and half repeated text in every MiB (about
// 2:1 under zstd), and `small` files of text that differ by their number.
void fill(const fs::path& dir, std::uint64_t bytes, std::uint64_t small) {
  std::mt19937_64 rng(42);
  std::string block(kMiB, '\0');
  const std::string text = "kyv volume export bench: the same line again and again\n";
  for (std::size_t i = kMiB / 2; i < kMiB; ++i) block[i] = text[i % text.size()];
  const std::uint64_t large = bytes > small * kSmall ? bytes - small * kSmall : kMiB;
  {
    std::ofstream out(dir / "large.bin", std::ios::binary);
    for (std::uint64_t done = 0; done < large; done += kMiB) {
      auto* w = reinterpret_cast<std::uint64_t*>(block.data());
      for (std::size_t i = 0; i < kMiB / 2 / 8; ++i) w[i] = rng();
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::string page(kSmall, '\0');
  for (std::uint64_t n = 0; n < small; ++n) {
    const fs::path sub = dir / "small" / fmt::format("{:03}", n / 1000);
    if (n % 1000 == 0) fs::create_directories(sub);
    const std::string head = fmt::format("file {}\n", n);
    for (std::size_t i = 0; i < kSmall; ++i) page[i] = i < head.size() ? head[i] : text[(i + n) % text.size()];
    std::ofstream(sub / fmt::format("{}.txt", n), std::ios::binary).write(page.data(), kSmall);
  }
}

double vm_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(std::strlen(field))) / 1024.0;
  }
  return 0;
}

struct Figures {
  double wall = 0, cpu = 0, peak = 0;
  std::uint64_t read = 0, stored = 0;
};

}  // namespace

int main() {
  const std::uint64_t bytes = env_or("KYV_EXPORT_BENCH_MIB", 512) * kMiB;
  const std::uint64_t small = env_or("KYV_EXPORT_BENCH_FILES", 50000);
  kyv_test::TempDir dir;
  kyv_bench::OwnRgw cluster(dir.path() / "cluster", 2 * bytes + (1ULL << 30));
  if (!cluster.error.empty()) {
    std::fprintf(stderr, "radosgw: %s\n", cluster.error.c_str());
    return 1;
  }
  const kyv_test::RgwCluster& rgw = cluster.rgw;
  const std::string bucket = "export-bench";
  const auto s3 = kyv_bench::bucket_client(rgw, bucket);
  s3.create_bucket();
  {
    // A fresh cluster makes its data pool on the first writes: before any timing.
    auto u = s3.upload("warm-up", "application/octet-stream");
    if (!u.write_all(std::string(40u << 20, 'w'))) return 1;
    u.finish();
    s3.remove("warm-up");
  }

  kyv_bench::Sim sim("kyv-bench-volume-export");
  if (!sim.ready()) return 1;
  kyv_core::client::Client client = sim.client();
  const std::string pool = "default", volume = "data";
  auto& clk = kyv_core::clock::system();
  try {
    const json made{{"name", volume}, {"type", "custom"}, {"config", json::object()}};
    (void)client.mutate("POST", "/1.0/storage-pools/default/volumes/custom", &made, "create the volume",
                        std::chrono::minutes(5));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "volume: %s\n", e.what());
    return 1;
  }
  fs::path live;
  for (const auto& e : fs::directory_iterator(sim.dir() / "state" / "storage-pools" / "default" / "custom")) {
    if (e.path().filename().string().ends_with(volume)) live = e.path();
  }
  if (live.empty()) {
    std::fprintf(stderr, "the volume's directory was not found\n");
    return 1;
  }
  auto t0 = Clock::now();
  fill(live, bytes, small);
  const double fill_s = since(t0);

  // The one incusd backup both roads read.
  const std::string export_path = incus::vol(pool, volume) + "/backups/kyv/export";
  try {
    const json backup{{"name", "kyv"},
                      {"volume_only", true},
                      {"optimized_storage", false},
                      {"compression_algorithm", "none"}};
    (void)client.mutate("POST", incus::vol(pool, volume) + "/backups", &backup, "back up the volume",
                        std::chrono::hours(1));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup: %s\n", e.what());
    return 1;
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (!s.starts_with("AWS_CA_BUNDLE=") && !s.starts_with("HOME=")) env.push_back(s);
  }
  for (std::string s :
       {"HOME=" + dir.path().string(), "RCLONE_CONFIG=" + (dir.path() / "rclone.conf").string(),
        std::string("RCLONE_CONFIG_RGW_TYPE=s3"), std::string("RCLONE_CONFIG_RGW_PROVIDER=Ceph"),
        "RCLONE_CONFIG_RGW_ACCESS_KEY_ID=" + rgw.access_key, "RCLONE_CONFIG_RGW_SECRET_ACCESS_KEY=" + rgw.secret_key,
        "RCLONE_CONFIG_RGW_ENDPOINT=" + rgw.http_endpoint(), std::string("RCLONE_CONFIG_RGW_REGION=us-east-1")}) {
    env.push_back(s);
  }
  std::ofstream(dir.path() / "rclone.conf") << "";

  // radosgw frees a deleted object's data only at its garbage collection,
  // hours later by default: without it the rounds would fill the memstore.
  const std::string reclaim = fmt::format("radosgw-admin -c {} gc process --include-all > /dev/null 2>&1",
                                          shell_quote((dir.path() / "cluster" / "ceph.conf").string()));

  // The copy loop, in process. Growth is counted from the idle figure
  // before the first run, so memory kept between runs counts too.
  const double idle = vm_mib("VmRSS:");
  const char* perf_out = std::getenv("KYV_EXPORT_BENCH_PERF");
  auto own_run = [&](int i) -> std::optional<Figures> {
    Figures own;
    pid_t perf = -1;
    if (perf_out && i == 0) {
      // The profile of the first run only, this process's threads alone.
      perf = kyv_bench::spawn_with({"/usr/bin/perf", "record", "-g", "-q", "-o", perf_out, "-p", std::to_string(::getpid())}, env);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    kyv_bench::RssPeak rss(::getpid());
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    auto t = Clock::now();
    const std::string key = fmt::format("own-{}.tar.zst", i);
    try {
      auto body = client.get_stream(export_path, std::chrono::hours(1));
      const ex::Target target{&s3, key, kyv_apps::backup::Compression::Zstd};
      std::tie(own.read, own.stored) = ex::copy_stream(body, target);
      if (s3.head(target.key) != own.stored) {
        std::fprintf(stderr, "HEAD does not show the stored size\n");
        return std::nullopt;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "copy loop: %s\n", e.what());
      return std::nullopt;
    }
    own.wall = since(t);
    ::getrusage(RUSAGE_SELF, &after);
    own.cpu = cpu_of(after) - cpu_of(before);
    own.peak = rss.stop() - idle;
    if (perf > 0) {
      ::kill(perf, SIGINT);
      int st = 0;
      ::waitpid(perf, &st, 0);
    }
    s3.remove(key);
    (void)kyv_bench::capture(reclaim);
    return own;
  };

  // The pipe, on the same export, at the copy loop's zstd level (1).
  auto pipe_run = [&](int i) -> std::optional<Figures> {
    Figures pipe;
    const std::string key = fmt::format("pipe-{}.tar.zst", i);
    const std::string line = fmt::format(
        "curl -sSf --unix-socket {} 'http://incus{}' | zstd -1 -q -c | rclone rcat rgw:{}/{}",
        shell_quote(sim.socket().string()), export_path, bucket, key);
    auto t = Clock::now();
    const pid_t pid = kyv_bench::spawn_with({"/bin/sh", "-c", line}, env);
    int status = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || status != 0) {
      std::fprintf(stderr, "the pipe failed: %s\n", line.c_str());
      return std::nullopt;
    }
    pipe.wall = since(t);
    pipe.cpu = cpu_of(ru);
    pipe.peak = static_cast<double>(ru.ru_maxrss) / 1024.0;
    pipe.stored = s3.head(key).value_or(0);
    s3.remove(key);
    (void)kyv_bench::capture(reclaim);
    return pipe;
  };

  // Interleaved, the first of each pair alternating, so drift in the
  // machine's load touches both roads alike.
  const int runs = static_cast<int>(std::max<std::uint64_t>(1, env_or("KYV_EXPORT_BENCH_RUNS", 5)));
  std::vector<Figures> owns, pipes;
  for (int i = 0; i < runs; ++i) {
    for (int side = 0; side < 2; ++side) {
      const bool own_side = (side == 0) == (i % 2 == 0);
      auto f = own_side ? own_run(i) : pipe_run(i);
      if (!f) return 1;
      (own_side ? owns : pipes).push_back(*f);
    }
  }
  const std::uint64_t read_bytes = owns.front().read;

  // For information: what reading the export alone takes, the ceiling of
  // both, and how long the simulator takes to its first byte.
  t0 = Clock::now();
  const auto drained = kyv_bench::capture(
      fmt::format("curl -sSf -o /dev/null -w '%{{time_starttransfer}}' --unix-socket {} 'http://incus{}'",
                  shell_quote(sim.socket().string()), export_path));
  const double drain_s = since(t0);

  // For information: what bounds the copy loop. Its parts go out one after
  // another, each waiting for its reply, and its encoder compresses
  // between them on the same thread; so it takes at least the export's
  // zstd level 1 on one thread plus its parts times one part's round trip
  // (hash, send, reply). The pipe's rclone sends four 5 MiB parts at once.
  double zstd_s = 0;
  try {
    auto body = client.get_stream(export_path, std::chrono::hours(1));
    ZSTD_CCtx* z = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, 1);
    std::vector<char> in(ex::kCopyBuffer), out(ZSTD_CStreamOutSize());
    for (bool end = false; !end;) {
      const std::size_t n = body.read(in.data(), in.size());
      end = n == 0;
      // The reading is the producer's, beside the encoder: not counted.
      t0 = Clock::now();
      ZSTD_inBuffer ib{in.data(), n, 0};
      for (std::size_t left = 1; end ? left != 0 : ib.pos < ib.size;) {
        ZSTD_outBuffer ob{out.data(), out.size(), 0};
        left = ZSTD_compressStream2(z, &ob, &ib, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      }
      zstd_s += since(t0);
    }
    ZSTD_freeCCtx(z);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zstd alone: %s\n", e.what());
  }
  std::vector<double> part_ms;
  {
    constexpr std::size_t kParts = 8;
    std::mt19937_64 rng(7);
    std::string part(kyv_apps::s3::upload::kPartSize, '\0');
    for (std::size_t i = 0; i < part.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(part.data() + i, &v, 8);
    }
    auto u = s3.upload("parts", "application/octet-stream");
    for (std::size_t i = 0; i < kParts; ++i) {
      part[0] = static_cast<char>(i);
      // The write that fills a part sends it and waits for its reply.
      t0 = Clock::now();
      if (!u.write_all(part)) return 1;
      part_ms.push_back(since(t0) * 1000);
    }
    u.finish();
    s3.remove("parts");
    (void)kyv_bench::capture(reclaim);
  }

  // For information: a snapshot, then the whole export of it.
  double snapshot_s = 0, whole_s = 0;
  std::uint64_t whole_stored = 0;
  if (env_or("KYV_EXPORT_BENCH_WHOLE", 1) != 0) try {
    t0 = Clock::now();
    incus::snapshot_create(client, pool, volume, "bench", "");
    snapshot_s = since(t0);
    kyv_apps::jobs::RunLog log;
    const ex::Target target{&s3, "whole.tar.zst", kyv_apps::backup::Compression::Zstd};
    t0 = Clock::now();
    whole_stored = ex::export_snapshot(client, pool, volume, "bench", "data-export", target, log, clk).second;
    if (s3.head(target.key) != whole_stored) throw std::runtime_error("HEAD does not show the stored size");
    whole_s = since(t0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the whole export: %s\n", e.what());
  }

  const double mb = static_cast<double>(read_bytes) / 1e6;
  auto walls = [](const std::vector<Figures>& v) {
    std::vector<double> w;
    for (const auto& f : v) w.push_back(f.wall);
    std::sort(w.begin(), w.end());
    return w;
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  auto summary = [&](const char* name, const std::vector<Figures>& v, const char* rss_note) {
    const auto w = walls(v);
    std::vector<double> cpu, peak;
    for (const auto& f : v) {
      cpu.push_back(f.cpu);
      peak.push_back(f.peak);
    }
    std::printf("%s: best %.2f s (%.1f MB/s), median %.2f s (%.1f MB/s), CPU median %.2f s, %s %.1f MiB, "
                "stored %.1f MiB\n",
                name, w.front(), mb / w.front(), median(w), mb / median(w), median(cpu), rss_note,
                *std::max_element(peak.begin(), peak.end()), static_cast<double>(v.front().stored) / kMiB);
    return std::make_pair(w.front(), median(w));
  };
  std::printf("volume: one file of %.0f MiB and %llu files of 4 KiB (%.0f MiB), filled in %.1f s; export %.1f MB; "
              "%d interleaved runs each\n",
              static_cast<double>(bytes - small * kSmall) / kMiB, static_cast<unsigned long long>(small),
              static_cast<double>(small * kSmall) / kMiB, fill_s, mb, runs);
  summary("copy loop (zstd, upload, HEAD)", owns, "RSS over idle at most +");
  const auto pipe_t = summary("curl | zstd -1 | rclone rcat", pipes, "peak RSS (largest process) at most");
  // Each round's pair: the copy loop's speed over the pipe's.
  kyv_bench::Rounds speeds;
  for (const auto& f : owns) speeds.kyv.push_back(mb / f.wall);
  for (const auto& f : pipes) speeds.peer.push_back(mb / f.wall);
  kyv_bench::print_rounds("throughput", "copy loop", "pipe", speeds, 1, "MB/s", false, "target at least 1.00x");
  std::printf("RSS growth target under 64 MiB\n");
  if (drained.second) {
    std::printf("for information: curl of the export > /dev/null alone: %.2f s, %.1f MB/s, first byte after %s s\n",
                drain_s, mb / drain_s, drained.first.c_str());
  }
  {
    const double part = median(part_ms);
    std::sort(part_ms.begin(), part_ms.end());
    const double parts = std::ceil(static_cast<double>(owns.front().stored) / kyv_apps::s3::upload::kPartSize);
    const double floor_s = zstd_s + parts * part / 1000;
    std::printf("for information: one 16 MiB part (hash, send, reply): median %.1f ms, best %.1f ms; zstd level 1 "
                "of the export on one thread %.2f s; so the copy loop's %.0f parts take at least %.2f s + %.0f x "
                "%.1f ms = %.2f s (%.1f MB/s), %.2fx the pipe's best\n",
                part, part_ms.front(), zstd_s, parts, zstd_s, parts, part, floor_s, mb / floor_s,
                pipe_t.first / floor_s);
  }
  if (whole_s > 0) {
    std::printf("for information: snapshot %.2f s; export of it (copy, export, stream, HEAD, clean-up) %.2f s, "
                "%.1f MB/s, stored %.1f MiB\n",
                snapshot_s, whole_s, mb / whole_s, static_cast<double>(whole_stored) / kMiB);
  }
  if (auto load = kyv_bench::capture("cat /proc/loadavg"); load.second) std::printf("load average: %s", load.first.c_str());
  return 0;
}
