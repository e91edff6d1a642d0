// The instance-view tools through kyv serve on the simulator: a 4 MiB text
// and a 4 MiB binary file read with instance_file_read beside curl of
// incusd's own files GET for the same path, a 1 GiB file refused, and 1 GiB
// of standard output through instance_exec beside sandbox_exec in the same
// guest (with the daemon's resident memory before and after).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/main.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

using kyv_bench::shell_quote;
using kyv_bench::capture;
using kyv_bench::rss_mib;

namespace fs = std::filesystem;
using nlohmann::json;

// The simulator, a kyv serve talking to it, and one sandbox named box holding the test files. The
// destructor body runs before sim is destroyed, so the daemon stops while its simulator is still
// there.
struct Running {
  kyv_bench::Sim sim{"kyv-bench-instance-view"};
  fs::path state;
  pid_t pid = -1;
  // Set only when the whole setup worked. Each benchmark checks it first and skips itself
  // otherwise.
  bool ok = false;

  fs::path socket() const { return state / "serve.sock"; }
  // A tool over the daemon's socket: its answer, and whether it was a 2xx.
  std::pair<std::string, bool> tool(const std::string& name, const json& args, bool fail = true) const {
    // With -f curl exits non-zero on an HTTP error and drops the body. Passing fail as false keeps
    // the body, for callers that want to read a refusal. The socket path and the JSON are quoted
    // because they become part of a shell line.
    return capture(fmt::format("curl -s{} --unix-socket {} -H 'Content-Type: application/json' --data-binary {} "
                           "http://localhost/api/v1/tools/{}",
                           fail ? "f" : "", shell_quote(socket().string()), shell_quote(args.dump()), name));
  }
  // Runs a line in the guest. True means the tool call was answered with a 2xx; the line's own
  // exit status is not looked at.
  bool sh(const std::string& line) const {
    return tool("sandbox_exec", {{"name", "box"}, {"argv", {"sh", "-c", line}}}).second;
  }

  Running() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/tmp/kyv-bench-instance-view-state-XXXXXX";
    state = ::mkdtemp(tmpl);
    if (!sim.ready()) return;
    std::vector<std::string> args = {KYV_BINARY, "serve", "--state-dir", state.string(), "--serve-socket",
                                     socket().string()};
    // Points the daemon at the simulator and keeps its home, DNS, secrets and runtime paths inside
    // the temporary state directory.
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(),
                                    "KYV_DNS_DIR=" + (state / "dns").string(),
                                    "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(),
                                    "XDG_RUNTIME_DIR=" + state.string(), "HOME=" + state.string(),
                                    "PATH=/usr/bin:/bin"};
    pid = kyv_bench::spawn_with(std::move(args), std::move(env), {}, "/dev/null");
    if (pid < 0) return;
    // Polls with a cheap call until the daemon answers. If 60 seconds pass the loop just ends, and
    // ok is then decided by the sandbox_create below.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !tool("sandbox_list", json::object()).second) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The files are made only if the sandbox was. 4194304 bytes are 4 MiB: text is all 'a' and so
    // valid UTF-8, binary is random bytes, and huge is a sparse file with a size of 1 GiB but no
    // data written.
    ok = tool("sandbox_create", {{"spec", {{"container_name", "box"}, {"image", "debian/12"}}}}).second &&
         sh("mkdir -p /srv && head -c 4194304 /dev/zero | tr '\\0' a > /srv/text && "
            "head -c 4194304 /dev/urandom > /srv/binary && truncate -s 1G /srv/huge");
  }
  ~Running() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal. The
    // wait lets the daemon finish before its state directory is removed.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(state, ec);
  }
};

// Built by the first benchmark that asks and then shared, so the daemon and the sandbox start once
// per run.
Running& running() {
  static Running r;
  return r;
}

// encoding is the quoted name the answer must contain, which shows that the file was returned as
// text or as base64 as intended.
void read_through_tool(benchmark::State& state, const std::string& path, const char* encoding) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve or the sandbox did not start");
    return;
  }
  for (auto _ : state) {
    auto [body, ok] = r.tool("instance_file_read", {{"name", "box"}, {"path", path}});
    if (!ok || body.find(encoding) == std::string::npos) {
      state.SkipWithError("instance_file_read failed");
      break;
    }
  }
  // Counts the file's bytes, not the answer's. Base64 turns 4194304 bytes into 5592408 characters,
  // so the two tools' rates stay comparable with plain curl.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4'194'304));
}

void read_through_curl(benchmark::State& state, const std::string& path) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve or the sandbox did not start");
    return;
  }
  // Built once, outside the timing. Both ways of reading start one curl per iteration, so that
  // cost is on both sides of the comparison.
  const std::string cmd =
      fmt::format("curl -sf --unix-socket {} 'http://incus/1.0/instances/box/files?path={}&project=kyv-default'",
                  shell_quote(r.sim.socket().string()), path);
  for (auto _ : state) {
    auto [body, ok] = capture(cmd);
    // The body here is the raw file, so its length must match exactly.
    if (!ok || body.size() != 4'194'304) {
      state.SkipWithError("incusd's files GET failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 4'194'304));
}

void BM_ReadTextThroughTheTool(benchmark::State& s) { read_through_tool(s, "/srv/text", "\"utf8\""); }
void BM_ReadTextThroughCurl(benchmark::State& s) { read_through_curl(s, "/srv/text"); }
void BM_ReadBinaryThroughTheTool(benchmark::State& s) { read_through_tool(s, "/srv/binary", "\"base64\""); }
void BM_ReadBinaryThroughCurl(benchmark::State& s) { read_through_curl(s, "/srv/binary"); }
// Wall time, because the work is done in other processes and this one mostly waits.
BENCHMARK(BM_ReadTextThroughTheTool)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ReadTextThroughCurl)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ReadBinaryThroughTheTool)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ReadBinaryThroughCurl)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_RefuseAGiBFile(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve or the sandbox did not start");
    return;
  }
  for (auto _ : state) {
    // The call is meant to fail, so the error body is kept and ok is not consulted; the refusal is
    // recognised by the file's size, 1073741824 bytes, in its text.
    auto [body, ok] = r.tool("instance_file_read", {{"name", "box"}, {"path", "/srv/huge"}}, false);
    if (body.find("1073741824 bytes") == std::string::npos) {
      state.SkipWithError("the GiB file was not refused");
      break;
    }
  }
}
BENCHMARK(BM_RefuseAGiBFile)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

const std::vector<std::string> kGiBOut = {"sh", "-c", "head -c 1073741824 /dev/zero"};

// Both tools take the same arguments, so the name is all that differs between the two rows.
void exec_gib(benchmark::State& state, const char* name) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve or the sandbox did not start");
    return;
  }
  // The daemon is shared, so this figure includes whatever earlier benchmarks left in its memory.
  // The growth is the difference between the two counters.
  const double before = rss_mib(r.pid);
  for (auto _ : state) {
    auto [body, ok] = r.tool(name, {{"name", "box"}, {"argv", kGiBOut}, {"timeout", "10m"}});
    // A whole answer would be 1 GiB, so a run counts as good only when the tool says it cut the
    // output.
    if (!ok || body.find("\"truncated\":true") == std::string::npos) {
      state.SkipWithError("the exec failed");
      break;
    }
  }
  // The 64-bit type is needed: three iterations of 1 GiB come to 3221225472, beyond a signed
  // 32-bit integer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (std::int64_t{1} << 30)));
  state.counters["rss_before_mib"] = before;
  state.counters["rss_after_mib"] = rss_mib(r.pid);
}

void BM_ExecGiBThroughInstanceExec(benchmark::State& s) { exec_gib(s, "instance_exec"); }
void BM_ExecGiBThroughSandboxExec(benchmark::State& s) { exec_gib(s, "sandbox_exec"); }
BENCHMARK(BM_ExecGiBThroughInstanceExec)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExecGiBThroughSandboxExec)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()
