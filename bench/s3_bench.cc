// The S3 client and the compression streams against a radosgw cluster of
// their own (memstore sized for the run), side by side with rclone and the
// aws CLI: an upload of incompressible data from a pipe, its download, and
// a dump-like text through the zstd and gzip compressors into the store
// beside `zstd -1` and `gzip -6` in a pipe. Each comparison runs in rounds
// of every side, the first of each round turning, and reports each side's
// MiB/s and the per-round ratio (min, median, max) with the CPU per GiB;
// each run's objects are deleted before the next. KYV_S3_BENCH_MIB sets
// the size (default 2048), KYV_S3_BENCH_ROUNDS the rounds (default 5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/backup/compress.h"
#include "kyv_apps/s3.h"
#include "kyv_apps/s3/upload.h"
#include "support/main.h"
#include "support/pairs.h"
#include "support/paths.h"
#include "support/rgw.h"
#include "support/rgw_cluster.h"

extern char** environ;

namespace {

using namespace kyv_apps;
namespace compress = kyv_apps::backup::compress;

std::uint64_t bytes_total() {
  const char* m = std::getenv("KYV_S3_BENCH_MIB");
  return (m ? std::strtoull(m, nullptr, 10) : 2048) << 20;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }
double cpu_self() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

struct Cluster {
  kyv_test::TempDir dir;
  kyv_test::RgwCluster c;
  Cluster() { c = kyv_test::start_rgw_cluster(dir.path() / "cluster", bytes_total() * 3 + (1ULL << 30)); }
  ~Cluster() { kyv_test::stop_rgw_cluster(c.dir); }
};

Cluster& cluster() {
  static Cluster c;
  return c;
}

s3::Client client(const std::string& bucket) { return kyv_bench::bucket_client(cluster().c, bucket); }

// Deletes free the store's space only once radosgw collects them; the next
// round needs that space now.
void remove_now(const std::string& key) {
  client("bench").remove(key);
  (void)kyv_test::run_command(
      fmt::format("radosgw-admin -c {}/ceph.conf gc process --include-all >/dev/null 2>&1", cluster().c.dir.string()));
}

const std::string& bucket() {
  static const std::string name = [] {
    const s3::Client c = client("bench");
    c.create_bucket();
    // A fresh cluster makes its data pool on the first writes: that goes
    // before any timing.
    s3::upload::Upload u = c.upload("warm-up", "application/octet-stream");
    if (!u.write_all(std::string(40u << 20, 'w'))) std::abort();
    u.finish();
    remove_now("warm-up");
    return std::string("bench");
  }();
  return name;
}

// Environment assignments for the peers, as "NAME=value" strings.
std::vector<std::string> peer_env(const kyv_test::TempDir& home) {
  const auto& r = cluster().c;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    if (s.starts_with("AWS_CA_BUNDLE=") || s.starts_with("HOME=")) continue;
    env.push_back(s);
  }
  const std::string h = home.path().string();
  for (std::string s : {"HOME=" + h, "AWS_ACCESS_KEY_ID=" + r.access_key, "AWS_SECRET_ACCESS_KEY=" + r.secret_key,
                        std::string("AWS_DEFAULT_REGION=us-east-1"), "AWS_CONFIG_FILE=" + h + "/c",
                        "AWS_SHARED_CREDENTIALS_FILE=" + h + "/k", "RCLONE_CONFIG=" + h + "/rclone.conf",
                        std::string("RCLONE_CONFIG_RGW_TYPE=s3"), std::string("RCLONE_CONFIG_RGW_PROVIDER=Ceph"),
                        "RCLONE_CONFIG_RGW_ACCESS_KEY_ID=" + r.access_key,
                        "RCLONE_CONFIG_RGW_SECRET_ACCESS_KEY=" + r.secret_key,
                        "RCLONE_CONFIG_RGW_ENDPOINT=" + r.http_endpoint(),
                        std::string("RCLONE_CONFIG_RGW_REGION=us-east-1")}) {
    env.push_back(s);
  }
  return env;
}

std::vector<std::string> own_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// A child with the given stdin and stdout descriptors (-1: /dev/null);
// its wall time and CPU seconds once it ends.
struct Run {
  double wall = 0;
  double cpu = 0;
  int status = -1;
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

Run wait_for(pid_t pid, std::chrono::steady_clock::time_point start) {
  Run r;
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The incompressible source: AES-CTR of zeros, n bytes, on a pipe.
pid_t random_source(std::uint64_t n, int& read_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = spawn({"sh", "-c",
                           fmt::format("openssl enc -aes-128-ctr -pass pass:kyv -nosalt -pbkdf2 </dev/zero "
                                       "2>/dev/null | head -c {}",
                                       n)},
                          own_env(), -1, p[1]);
  ::close(p[1]);
  read_end = p[0];
  return pid;
}

// A dump-like text block, repeated to the size.
const std::string& text_block() {
  static const std::string block = [] {
    std::mt19937 rng(1);
    std::string out;
    while (out.size() < (64u << 20)) {
      out += fmt::format("INSERT INTO public.orders VALUES ({}, 'customer-{}', '{}-{:02}-{:02}', {}.{:02}, 'note {}');\n",
                         rng() % 10000000, rng() % 50000, 2020 + rng() % 6, 1 + rng() % 12, 1 + rng() % 28,
                         rng() % 10000, rng() % 100, rng());
    }
    return out;
  }();
  return block;
}

// One side's figures for one run: wall seconds and CPU seconds.
struct Fig {
  double wall = 0, cpu = 0;
};
using SideRun = std::function<std::optional<Fig>()>;

// `n` rounds of every side, the first of each round turning, so that drift
// in the machine's load touches every side alike; out[side][round]. False
// as soon as a side fails.
bool rotate(int n, const std::vector<SideRun>& sides, std::vector<std::vector<Fig>>& out) {
  out.assign(sides.size(), {});
  for (int i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t side = (static_cast<std::size_t>(i) + k) % sides.size();
      auto f = sides[side]();
      if (!f) return false;
      out[side].push_back(*f);
    }
  }
  return true;
}

int rounds() {
  const char* v = std::getenv("KYV_S3_BENCH_ROUNDS");
  return v && *v ? std::max(1, std::atoi(v)) : 5;
}

double mib() { return static_cast<double>(bytes_total()) / (1 << 20); }

// kyv's MiB/s beside a peer's, round by round, and the CPU per GiB of both
// (medians).
void report_pair(benchmark::State& state, const std::string& what, const std::string& kyv_name,
                 const std::string& peer_name, const std::vector<Fig>& kyv, const std::vector<Fig>& peer,
                 const char* target) {
  kyv_bench::Rounds speeds;
  std::vector<double> kyv_cpu, peer_cpu;
  for (const Fig& f : kyv) {
    speeds.kyv.push_back(mib() / f.wall);
    kyv_cpu.push_back(f.cpu / (mib() / 1024));
  }
  for (const Fig& f : peer) {
    speeds.peer.push_back(mib() / f.wall);
    peer_cpu.push_back(f.cpu / (mib() / 1024));
  }
  kyv_bench::print_rounds(what, kyv_name, peer_name, speeds, 1, "MiB/s", false, target);
  const double kc = kyv_bench::spread(kyv_cpu).median, pc = kyv_bench::spread(peer_cpu).median;
  std::printf("  CPU s per GiB (medians): %s %.2f, %s %.2f (%.2fx)\n", kyv_name.c_str(), kc, peer_name.c_str(), pc,
              pc > 0 ? kc / pc : 0.0);
  kyv_bench::set_counters(state, "MiBps", speeds, 1);
}

// The peers' uploads from the same source, into their own objects.
std::optional<Fig> peer_upload(const std::vector<std::string>& env, const std::vector<std::string>& argv,
                               const std::string& key) {
  int fd = -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t src = random_source(bytes_total(), fd);
  const pid_t peer = spawn(argv, env, fd, -1);
  ::close(fd);
  const Run r = wait_for(peer, start);
  (void)wait_for(src, start);
  remove_now(key);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    return std::nullopt;
  }
  return Fig{r.wall, r.cpu};
}

// kyv's upload of the source into `key`, kept when `keep`.
std::optional<Fig> own_upload(const std::string& key, bool keep) {
  const s3::Client c = client(bucket());
  int fd = -1;
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = cpu_self();
  const pid_t src = random_source(bytes_total(), fd);
  s3::upload::Upload u = c.upload(key, "application/octet-stream");
  std::vector<char> buf(1 << 20);
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    ok = u.write_all(std::string_view(buf.data(), static_cast<std::size_t>(n))).has_value();
  }
  ::close(fd);
  const std::uint64_t stored = ok ? u.finish() : 0;
  const Fig f{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu_self() - cpu0};
  (void)wait_for(src, start);
  if (!keep) remove_now(key);
  if (stored != bytes_total()) {
    std::fprintf(stderr, "kyv's upload stored %llu bytes\n", static_cast<unsigned long long>(stored));
    return std::nullopt;
  }
  return f;
}

void BM_UploadBesideRcloneAndAws(benchmark::State& state) {
  kyv_test::TempDir home;
  const auto env = peer_env(home);
  for (auto _ : state) {
    std::vector<std::vector<Fig>> out;
    const std::vector<SideRun> sides = {
        [] { return own_upload("ours.bin", false); },
        [&] { return peer_upload(env, {"rclone", "rcat", fmt::format("rgw:{}/rclone.bin", bucket())}, "rclone.bin"); },
        [&] {
          return peer_upload(env,
                             {"/usr/bin/aws", "--endpoint-url", cluster().c.http_endpoint(), "s3", "cp", "-",
                              fmt::format("s3://{}/aws.bin", bucket()), "--expected-size", std::to_string(bytes_total())},
                             "aws.bin");
        }};
    if (!rotate(rounds(), sides, out)) return state.SkipWithError("an upload failed");
    report_pair(state, "upload", "kyv", "rclone rcat", out[0], out[1],
                "stays below: the parts go out one after another from write");
    report_pair(state, "upload", "kyv", "aws s3 cp -", out[0], out[2], "");
  }
}

void BM_DownloadBesideRclone(benchmark::State& state) {
  kyv_test::TempDir home;
  const auto env = peer_env(home);
  // The object both read, put there untimed.
  if (!own_upload("ours.bin", true)) return state.SkipWithError("the object to read was not stored");
  for (auto _ : state) {
    std::vector<std::vector<Fig>> out;
    const std::vector<SideRun> sides = {
        [&]() -> std::optional<Fig> {
          const s3::Client c = client(bucket());
          const auto start = std::chrono::steady_clock::now();
          const double cpu0 = cpu_self();
          auto d = c.get("ours.bin");
          std::vector<char> buf(1 << 20);
          std::uint64_t got = 0;
          while (std::size_t n = d.body->read(buf.data(), buf.size())) got += n;
          const Fig f{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                      cpu_self() - cpu0};
          if (got != bytes_total()) return std::nullopt;
          return f;
        },
        [&]() -> std::optional<Fig> {
          const auto start = std::chrono::steady_clock::now();
          const Run r = wait_for(spawn({"rclone", "cat", fmt::format("rgw:{}/ours.bin", bucket())}, env, -1, -1), start);
          if (r.status != 0) return std::nullopt;
          return Fig{r.wall, r.cpu};
        }};
    if (!rotate(rounds(), sides, out)) return state.SkipWithError("a download failed");
    report_pair(state, "download", "kyv", "rclone cat", out[0], out[1], "");
  }
  remove_now("ours.bin");
}

std::optional<Fig> compress_ours(compress::Compression kind) {
  const s3::Client c = client(bucket());
  const std::string& block = text_block();
  const std::string key = fmt::format("dump{}", compress::suffix(kind));
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = cpu_self();
  auto z = compress::compressor(kind, c.upload(key, std::string(compress::content_type(kind))));
  for (std::uint64_t left = bytes_total(); left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    // Writes the size of a pipe's reads, as a dump arrives.
    for (std::size_t at = 0; at < n; at += 1 << 16) {
      if (!z->write_all(std::string_view(block).substr(at, std::min<std::size_t>(1 << 16, n - at)))) return std::nullopt;
    }
    left -= n;
  }
  auto u = z->finish();
  if (!u) return std::nullopt;
  (void)u->finish();
  const Fig f{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu_self() - cpu0};
  remove_now(key);
  return f;
}

std::optional<Fig> compress_cli(const std::vector<std::string>& argv) {
  const std::string& block = text_block();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(argv, own_env(), p[0], -1);
  ::close(p[0]);
  for (std::uint64_t left = bytes_total(); left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    std::size_t at = 0;
    while (at < n) {
      const ssize_t w = ::write(p[1], block.data() + at, n - at);
      if (w <= 0) break;
      at += static_cast<std::size_t>(w);
    }
    left -= n;
  }
  ::close(p[1]);
  const Run r = wait_for(pid, start);
  if (r.status != 0) return std::nullopt;
  return Fig{r.wall, r.cpu};
}

// kyv's compressor into the store beside the command-line compressor fed
// through a pipe, its output to /dev/null.
void compress_beside(benchmark::State& state, compress::Compression kind, const std::vector<std::string>& argv,
                     const std::string& cli_name) {
  for (auto _ : state) {
    std::vector<std::vector<Fig>> out;
    if (!rotate(rounds(), {[&] { return compress_ours(kind); }, [&] { return compress_cli(argv); }}, out)) {
      return state.SkipWithError("a compression failed");
    }
    report_pair(state, fmt::format("{} of a dump", compress::name(kind)), "kyv (into the store)", cli_name, out[0],
                out[1], "");
  }
}

void BM_ZstdBesideCli(benchmark::State& s) {
  compress_beside(s, compress::Compression::Zstd, {"zstd", "-1", "-q", "-c"}, "zstd -1 (pipe)");
}
void BM_GzipBesideCli(benchmark::State& s) {
  compress_beside(s, compress::Compression::Gzip, {"gzip", "-6", "-c"}, "gzip -6 (pipe)");
}

}  // namespace

BENCHMARK(BM_UploadBesideRcloneAndAws)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DownloadBesideRclone)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ZstdBesideCli)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GzipBesideCli)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

KYV_BENCH_MAIN()
