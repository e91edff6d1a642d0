// The S3 client and the compression streams against a radosgw cluster of
// their own (memstore sized for the run), side by side with rclone and the
// aws CLI: an upload of incompressible data from a pipe, its download, and
// a dump-like text through the zstd and gzip compressors into the store
// beside `zstd -1` and `gzip -6` in a pipe. Each round's objects are deleted
// before the next. KYV_S3_BENCH_MIB sets the size (default 2048).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/backup/compress.h"
#include "kyv_apps/s3.h"
#include "kyv_apps/s3/upload.h"
#include "support/main.h"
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

std::map<std::string, std::pair<double, double>> results;  // name -> MiB/s, CPU s per GiB

void report(benchmark::State& state, const std::string& name, double wall, double cpu) {
  const double mib = static_cast<double>(bytes_total()) / (1 << 20);
  state.SetIterationTime(wall);
  state.counters["MiB/s"] = mib / wall;
  state.counters["cpu_s_per_GiB"] = cpu / (mib / 1024);
  results[name] = {mib / wall, cpu / (mib / 1024)};
}

void BM_UploadOurs(benchmark::State& state) {
  const s3::Client c = client(bucket());
  for (auto _ : state) {
    int fd = -1;
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = cpu_self();
    const pid_t src = random_source(bytes_total(), fd);
    s3::upload::Upload u = c.upload("ours.bin", "application/octet-stream");
    std::vector<char> buf(1 << 20);
    while (true) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      if (!u.write_all(std::string_view(buf.data(), static_cast<std::size_t>(n)))) std::abort();
    }
    ::close(fd);
    const std::uint64_t stored = u.finish();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_self() - cpu0;
    (void)wait_for(src, start);
    if (stored != bytes_total()) state.SkipWithError("short upload");
    report(state, "upload kyv", wall, cpu);
  }
}

void peer_upload(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv) {
  kyv_test::TempDir home;
  const auto env = peer_env(home);
  for (auto _ : state) {
    int fd = -1;
    const auto start = std::chrono::steady_clock::now();
    const pid_t src = random_source(bytes_total(), fd);
    const pid_t peer = spawn(argv, env, fd, -1);
    ::close(fd);
    const Run r = wait_for(peer, start);
    (void)wait_for(src, start);
    if (r.status != 0) state.SkipWithError("the peer failed");
    report(state, name, r.wall, r.cpu);
  }
}

void BM_UploadRclone(benchmark::State& state) {
  peer_upload(state, "upload rclone", {"rclone", "rcat", fmt::format("rgw:{}/rclone.bin", bucket())});
  remove_now("rclone.bin");
}

void BM_UploadAws(benchmark::State& state) {
  peer_upload(state, "upload aws",
              {"/usr/bin/aws", "--endpoint-url", cluster().c.http_endpoint(), "s3", "cp", "-",
               fmt::format("s3://{}/aws.bin", bucket()), "--expected-size", std::to_string(bytes_total())});
  remove_now("aws.bin");
}

void BM_DownloadOurs(benchmark::State& state) {
  const s3::Client c = client(bucket());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = cpu_self();
    auto d = c.get("ours.bin");
    std::vector<char> buf(1 << 20);
    std::uint64_t got = 0;
    while (std::size_t n = d.body->read(buf.data(), buf.size())) got += n;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != bytes_total()) state.SkipWithError("short download");
    report(state, "download kyv", wall, cpu_self() - cpu0);
  }
}

void BM_DownloadRclone(benchmark::State& state) {
  kyv_test::TempDir home;
  const auto env = peer_env(home);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t peer = spawn({"rclone", "cat", fmt::format("rgw:{}/ours.bin", bucket())}, env, -1, -1);
    const Run r = wait_for(peer, start);
    if (r.status != 0) state.SkipWithError("rclone failed");
    report(state, "download rclone", r.wall, r.cpu);
  }
  remove_now("ours.bin");
}

void compress_ours(benchmark::State& state, compress::Compression kind) {
  const s3::Client c = client(bucket());
  const std::string& block = text_block();
  const std::string key = fmt::format("dump{}", compress::suffix(kind));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = cpu_self();
    auto z = compress::compressor(kind, c.upload(key, std::string(compress::content_type(kind))));
    for (std::uint64_t left = bytes_total(); left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      // Writes the size of a pipe's reads, as a dump arrives.
      for (std::size_t at = 0; at < n; at += 1 << 16) {
        if (!z->write_all(std::string_view(block).substr(at, std::min<std::size_t>(1 << 16, n - at)))) std::abort();
      }
      left -= n;
    }
    auto u = z->finish();
    if (!u) std::abort();
    const std::uint64_t stored = u->finish();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report(state, fmt::format("{} kyv (into the store)", compress::name(kind)), wall, cpu_self() - cpu0);
    state.counters["ratio"] = static_cast<double>(bytes_total()) / static_cast<double>(stored);
    remove_now(key);
  }
}

void compress_cli(benchmark::State& state, const std::vector<std::string>& argv, const std::string& name) {
  const std::string& block = text_block();
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawn(argv, own_env(), p[0], -1);
    ::close(p[0]);
    for (std::uint64_t left = bytes_total(); left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
      std::size_t at = 0;
      while (at < n) {
        const ssize_t w = ::write(p[1], block.data() + at, n - at);
        if (w <= 0) std::abort();
        at += static_cast<std::size_t>(w);
      }
      left -= n;
    }
    ::close(p[1]);
    const Run r = wait_for(pid, start);
    report(state, name, r.wall, r.cpu);
  }
}

void BM_ZstdOurs(benchmark::State& s) { compress_ours(s, compress::Compression::Zstd); }
void BM_ZstdCli(benchmark::State& s) { compress_cli(s, {"zstd", "-1", "-q", "-c"}, "zstd -1 (pipe)"); }
void BM_GzipOurs(benchmark::State& s) { compress_ours(s, compress::Compression::Gzip); }
void BM_GzipCli(benchmark::State& s) { compress_cli(s, {"gzip", "-6", "-c"}, "gzip -6 (pipe)"); }

}  // namespace

BENCHMARK(BM_UploadOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UploadRclone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_UploadAws)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DownloadOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_DownloadRclone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ZstdOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ZstdCli)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GzipOurs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GzipCli)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  const int failed = kyv_bench::run_benchmarks(argc, argv);
  if (!results.empty()) {
    std::printf("\n%-28s %10s %14s\n", "", "MiB/s", "CPU s per GiB");
    for (const auto& [name, v] : results) std::printf("%-28s %10.1f %14.2f\n", name.c_str(), v.first, v.second);
    auto ratio = [&](const char* a, const char* b, bool cpu) {
      if (!results.count(a) || !results.count(b)) return 0.0;
      return cpu ? results[a].second / results[b].second : results[a].first / results[b].first;
    };
    std::printf("\nupload: %.2fx rclone's MiB/s, %.2fx its CPU per GiB; %.2fx the aws CLI's MiB/s\n",
                ratio("upload kyv", "upload rclone", false), ratio("upload kyv", "upload rclone", true),
                ratio("upload kyv", "upload aws", false));
    std::printf("download: %.2fx rclone's MiB/s, %.2fx its CPU per GiB\n", ratio("download kyv", "download rclone", false),
                ratio("download kyv", "download rclone", true));
    std::printf("zstd: %.2fx the CLI's MiB/s (with the upload beside it); gzip: %.2fx\n",
                ratio("zstd kyv (into the store)", "zstd -1 (pipe)", false),
                ratio("gzip kyv (into the store)", "gzip -6 (pipe)", false));
  }
  return failed;
}
