// A volume's zstd backup staged from radosgw through kyv serve's socket
// (`volume_restore` with `wait`), beside the shell pipe that does the same
// by hand: `rclone cat | zstd -d | curl -T -` into the simulator's volume
// import, then its operation polled to the end. For information, the
// latency of `volume_get` and of `backup_list` with a name over 1,000
// objects in the bucket. The tool and the pipe run in interleaved rounds
// (KYV_RESTORE_BENCH_ROUNDS, default 5); KYV_RESTORE_BENCH_MIB sets the
// volume's size. Also the import alone from a local file, which both roads wait on.
// The default, 224 MiB, stays under the simulator's 256 MiB cap on a
// request body, which both roads' import is held to (incusd has none).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/pairs.h"
#include "support/paths.h"
#include "support/rgw.h"
#include "support/rgw_cluster.h"
#include "support/serve.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using kyv_bench::dial_unix;
using kyv_bench::round_trip;
using kyv_bench::shell_quote;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;

std::uint64_t volume_bytes() {
  const char* m = std::getenv("KYV_RESTORE_BENCH_MIB");
  return (m ? std::strtoull(m, nullptr, 10) : 224) * kMiB;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One tool call as the local user; the answer's result, or null with the
// reason on standard error.
json tool(const fs::path& socket, const std::string& name, const json& args) {
  const std::string body = args.dump();
  auto answer = round_trip(dial_unix(socket), fmt::format("POST /api/v1/tools/{} HTTP/1.1\r\nHost: localhost\r\n"
                                                          "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                                          "Connection: close\r\n\r\n{}",
                                                          name, body.size(), body));
  auto at = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200") || at == std::string::npos) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), answer.substr(0, 600).c_str());
    return nullptr;
  }
  auto v = json::parse(answer.substr(at + 4), nullptr, false);
  return v.is_discarded() ? json(nullptr) : v.value("result", json(nullptr));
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

// Half random, half repeated text in every MiB: about 2:1 under zstd, so
// both roads decompress as much as they move.
void fill(const fs::path& dir, std::uint64_t bytes) {
  std::mt19937_64 rng(42);
  std::string block(kMiB, '\0');
  const std::string text = "kyv volume restore bench: the same line again and again\n";
  for (std::size_t i = kMiB / 2; i < kMiB; ++i) block[i] = text[i % text.size()];
  const std::uint64_t per_file = 64 * kMiB;
  for (std::uint64_t done = 0, n = 0; done < bytes; ++n) {
    std::ofstream out(dir / fmt::format("part-{:03}.bin", n), std::ios::binary);
    for (std::uint64_t f = 0; f < per_file && done < bytes; f += kMiB, done += kMiB) {
      auto* w = reinterpret_cast<std::uint64_t*>(block.data());
      for (std::size_t i = 0; i < kMiB / 2 / 8; ++i) w[i] = rng();
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const std::uint64_t bytes = volume_bytes();
  kyv_test::TempDir dir;
  kyv_bench::OwnRgw cluster(dir.path() / "cluster", 2 * bytes + (1ULL << 30));
  if (!cluster.error.empty()) {
    std::fprintf(stderr, "radosgw: %s\n", cluster.error.c_str());
    return 1;
  }
  const kyv_test::RgwCluster& rgw = cluster.rgw;

  kyv_bench::Sim sim("kyv-bench-volume-restore");
  if (!sim.ready()) return 1;
  kyv_bench::Serve serve;
  serve.state = dir.path() / "state";
  fs::create_directories(serve.state / "dns");
  if (!serve.start(sim, {}, dir.path() / "serve.err")) {
    std::fprintf(stderr, "kyv serve did not start\n");
    return 1;
  }
  const fs::path sock = serve.socket();
  const std::string bucket = "restore-bench";
  if (tool(sock, "volume_create", {{"name", "data"}}).is_null()) return 1;
  const fs::path live = sim.dir() / "state" / "storage-pools" / "default" / "custom" / "kyv-default_data";
  fill(live, bytes);

  if (tool(sock, "backup_destination_create", {{"name", "store"},
                                               {"endpoint", rgw.http_endpoint()},
                                               {"bucket", bucket},
                                               {"path_style", true},
                                               {"access_key", rgw.access_key},
                                               {"secret_key", rgw.secret_key},
                                               {"create_bucket", true}})
          .is_null() ||
      tool(sock, "backup_create",
           {{"name", "vols"}, {"volume", "data"}, {"destination", "store"}, {"schedule", "@daily"}, {"compression", "zstd"}})
          .is_null()) {
    return 1;
  }
  auto backed = tool(sock, "backup_run", {{"name", "vols"}, {"wait", true}, {"timeout", "1h"}});
  if (backed.is_null() || backed["run"]["status"] != "succeeded") {
    std::fprintf(stderr, "backup: %s\n", backed.dump().c_str());
    return 1;
  }
  auto files = tool(sock, "backup_list", {{"name", "vols"}})["backups"][0]["files"];
  if (!files.is_array() || files.empty()) {
    std::fprintf(stderr, "no backup object: %s\n", files.dump().c_str());
    return 1;
  }
  const std::string key = files[0]["key"].get<std::string>();
  const double object_mib = files[0].value("size", 0.0) / kMiB;

  // The tool, staging the object and discarding what it staged.
  json staged;
  auto tool_run = [&](int) -> std::optional<double> {
    auto t = Clock::now();
    staged = tool(sock, "volume_restore", {{"name", "data"}, {"backup", "vols"}, {"wait", true}, {"timeout", "1h"}});
    const double s = since(t);
    if (staged.is_null() || staged["run"]["status"] != "succeeded") {
      std::fprintf(stderr, "restore: %s\n", staged.dump().c_str());
      return std::nullopt;
    }
    const std::string path = staged["staged"].value("path", "");
    tool(sock, "volume_restore_discard", {{"name", "data"}, {"stamp", path.substr(path.rfind('/') + 1)}});
    return s;
  };

  // The pipe, with the same object and the same import.
  const std::string env = fmt::format(
      "env -u AWS_CA_BUNDLE HOME={0} RCLONE_CONFIG={0}/rclone.conf RCLONE_CONFIG_RGW_TYPE=s3 RCLONE_CONFIG_RGW_PROVIDER=Ceph "
      "RCLONE_CONFIG_RGW_ACCESS_KEY_ID={1} RCLONE_CONFIG_RGW_SECRET_ACCESS_KEY={2} RCLONE_CONFIG_RGW_ENDPOINT={3} "
      "RCLONE_CONFIG_RGW_REGION=us-east-1",
      dir.path().string(), rgw.access_key, rgw.secret_key, rgw.http_endpoint());
  std::ofstream(dir.path() / "rclone.conf") << "";
  const std::string simsock = shell_quote(sim.socket().string());
  // Posts what `source` writes to the simulator's import as volume `name`
  // and polls the operation to its end; true on success.
  auto import_by_hand = [&](const std::string& source, const std::string& name) {
    auto posted = shell(fmt::format(
        "{} | curl -sS --unix-socket {} -X POST -T - -H 'Content-Type: application/octet-stream' "
        "-H 'X-Incus-name: {}' 'http://incus/1.0/storage-pools/default/volumes/custom?project=kyv-default'",
        source, simsock, name));
    std::string op;
    if (posted) {
      auto v = json::parse(*posted, nullptr, false);
      if (!v.is_discarded()) op = v.value("operation", "");
    }
    while (!op.empty()) {
      auto waited = shell(fmt::format("curl -sS --unix-socket {} 'http://incus{}/wait?timeout=5'", simsock, op));
      auto v = waited ? json::parse(*waited, nullptr, false) : json(nullptr);
      if (v.is_discarded() || v.is_null()) break;
      const std::string status = v["metadata"].value("status", "");
      if (status == "Running" || status == "Pending") continue;
      if (status != "Success") std::fprintf(stderr, "import %s: %s\n", name.c_str(), v.dump().c_str());
      return status == "Success";
    }
    std::fprintf(stderr, "import %s: %s\n", name.c_str(), posted.value_or("(no answer)").c_str());
    return false;
  };
  const std::string object = shell_quote("rgw:" + bucket + "/" + key);
  // The pipe, into a volume of its own each round, deleted after it.
  auto pipe_run = [&](int i) -> std::optional<double> {
    const std::string name = fmt::format("piped-{}", i);
    auto t = Clock::now();
    if (!import_by_hand(fmt::format("{} rclone cat {} | zstd -d", env, object), name)) return std::nullopt;
    const double s = since(t);
    if (!shell(fmt::format("curl -sSf --unix-socket {} -X DELETE "
                           "'http://incus/1.0/storage-pools/default/volumes/custom/{}?project=kyv-default' >/dev/null",
                           simsock, name))) {
      std::fprintf(stderr, "deleting %s failed: the simulator keeps it\n", name.c_str());
    }
    return s;
  };
  const char* r = std::getenv("KYV_RESTORE_BENCH_ROUNDS");
  const int rounds = std::max(1, r ? std::atoi(r) : 5);
  kyv_bench::Rounds restores;
  if (!kyv_bench::interleave(rounds, restores, tool_run, pipe_run)) return 1;
  // What the simulator's import costs both: the pipe without it.
  auto t0 = Clock::now();
  const fs::path tar = dir.path() / "volume.tar";
  const bool fetched =
      shell(fmt::format("{} rclone cat {} | zstd -d > {}", env, object, shell_quote(tar.string()))).has_value();
  const double fetch_s = since(t0);
  // And the import alone, from that file.
  t0 = Clock::now();
  const bool imported = fetched && import_by_hand("cat " + shell_quote(tar.string()), "from-file");
  const double import_s = since(t0);
  fs::remove(tar);

  // For information: the reads, with 1,000 more objects under the backup's prefix.
  std::vector<double> get_ms;
  for (int i = 0; i < 50; ++i) {
    t0 = Clock::now();
    tool(sock, "volume_get", {{"name", "data"}});
    get_ms.push_back(since(t0) * 1000);
  }
  const fs::path objects = dir.path() / "objects";
  const auto slash = key.rfind('/');
  const std::string prefix = slash == std::string::npos ? "" : key.substr(0, slash + 1);
  const std::string base = key.substr(prefix.size());
  const auto dash = base.find('-');
  const auto dot = base.find('.', dash);
  fs::create_directories(objects);
  for (int i = 0; i < 1000; ++i) {
    std::ofstream(objects / fmt::format("{}-2025{:02}{:02}T{:02}{:02}00Z{}", base.substr(0, dash), 1 + i / 100,
                                        1 + (i / 4) % 25, i % 24, i % 60, base.substr(dot)))
        << "x";
  }
  if (!shell(fmt::format("{} rclone copy --transfers 32 {} {} 2>&1", env, shell_quote(objects.string()),
                         shell_quote("rgw:" + bucket + "/" + prefix)))) {
    std::fprintf(stderr, "rclone copy failed\n");
    return 1;
  }
  std::vector<double> list_ms;
  std::size_t listed = 0;
  for (int i = 0; i < 20; ++i) {
    t0 = Clock::now();
    auto got = tool(sock, "backup_list", {{"name", "vols"}});
    list_ms.push_back(since(t0) * 1000);
    if (!got.is_null()) listed = got["backups"][0]["files"].size();
  }

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("volume %.0f MiB, zstd object %.1f MiB\n", static_cast<double>(bytes) / kMiB, object_mib);
  const double tool_s = kyv_bench::spread(restores.kyv).median, pipe_s = kyv_bench::spread(restores.peer).median;
  std::printf("volume_restore (wait) through kyv serve: median %.2f s, %.1f MB/s\n", tool_s, mb / tool_s);
  std::printf("rclone cat | zstd -d | curl -T - and the operation polled: median %.2f s, %.1f MB/s\n", pipe_s,
              mb / pipe_s);
  kyv_bench::print_rounds("restore", "volume_restore", "the pipe", restores, 1, "s", true, "target at least 1.2x");
  std::printf("the last restore run itself: %.2f s (the call adds its start and the wait's 500 ms re-reads)\n",
              staged["run"].value("duration_ms", 0.0) / 1000);
  if (fetched) std::printf("rclone cat | zstd -d > FILE alone: %.2f s, %.1f MB/s\n", fetch_s, mb / fetch_s);
  if (imported) std::printf("the simulator's import alone, from FILE: %.2f s, %.1f MB/s\n", import_s, mb / import_s);
  std::printf("volume_get: median %.2f ms over %zu calls\n", median(get_ms), get_ms.size());
  std::printf("backup_list with name over %zu objects: median %.2f ms over %zu calls\n", listed, median(list_ms),
              list_ms.size());
  if (auto load = shell("cat /proc/loadavg")) std::printf("load average: %s", load->c_str());
  serve.stop();
  return 0;
}
