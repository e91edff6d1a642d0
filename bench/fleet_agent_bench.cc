// An agent's two hot paths against `kyv serve --agent` on the simulator:
// staging a 64 MiB binary through the upgrade routes (3 MiB chunks, one
// mutual-TLS connection each, then apply) beside scp of the same file to a
// loopback sshd, in MiB/s; and 200 heartbeats through AgentClient beside
// 200 curl requests with the control plane's identity and assertion, median
// and p99. The agent runs in a private mount namespace whose
// /etc/systemd/system holds the helper's path unit, so apply stages for
// real; nothing installs what was staged.
#include <signal.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "kyv_server/servers/wire.h"
#include "support/main.h"
#include "support/port.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;

constexpr std::size_t kBinary = 64u << 20;

// Gives an empty string when the file cannot be opened, which lets the wait for sshd's log poll
// before that file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `ok` every 20 ms until it holds or the limit passes. The limit is checked only between
// calls, so a slow `ok` can overrun it.
bool wait_for(const std::function<bool()>& ok, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, in case the condition came true during the final sleep.
  return ok();
}

// Everything the benchmarks share: the simulator, the control plane's records, the agent, an sshd
// and the file both uploads send. The destructor's body runs before members are destroyed, so the
// agent is stopped while the simulator it talks to is still up.
struct Lab {
  kyv_bench::Sim sim;
  fs::path dir;
  std::shared_ptr<servers::Servers> fleet;
  std::uint16_t port = kyv_bench::free_port();
  std::uint16_t ssh_port = kyv_bench::free_port();
  pid_t agent = -1;
  pid_t sshd = -1;
  std::string binary;
  std::string sha;

  Lab() {
    char tmpl[] = "/tmp/kyv-agent-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fleet = servers::Servers::open(dir / "control");
    const fs::path tls = dir / "tls";
    const fs::path units = dir / "units";
    fs::create_directories(tls);
    fs::create_directories(units);
    std::ofstream(units / "kyv-agent-upgrade.path") << "[Path]\n";
    const auto [cert, key] = fleet->ca().issue_server("box1", "127.0.0.1");
    // Each of these temporary streams closes at the end of its statement, so the files are
    // complete before the agent is spawned.
    std::ofstream(tls / "ca.crt") << fleet->ca().cert_pem();
    std::ofstream(tls / "tls.crt") << cert;
    std::ofstream(tls / "tls.key") << key;
    servers::ServerRecord r;
    r.name = "box1";
    r.address = "127.0.0.1";
    r.port = port;
    fleet->add_record(r);
    const fs::path state = dir / "agent";
    // With `sh -c`, the first argument after the script is $0, here the units directory, and "$@"
    // is the agent's command line. unshare and both shells' `exec` replace the process rather than
    // fork, so the signal sent to this pid at the end reaches the agent itself.
    agent = kyv_bench::spawn_with(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$0\" /etc/systemd/system && exec \"$@\"", units.string(), KYV_BINARY, "serve", "--agent",
         "--agent-listen", fmt::format("127.0.0.1:{}", port), "--agent-tls", tls.string(), "--state-dir",
         state.string(), "--serve-socket", (state / "serve.sock").string()},
        {"INCUS_SOCKET=" + sim.socket().string(), "KYV_DNS_DIR=" + (state / "dns").string(),
         "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(), "HOME=" + state.string(), "PATH=/usr/bin:/bin"},
        "/dev/null", "/dev/null");

    // A file of the agent's architecture, as an upload would be.
    binary.assign(kBinary, '\0');
    // Fills the file with a varied pattern instead of zeros by keeping bits 13 to 20 of a product:
    // for i = 4, 10617743044 >> 13 is 1296111, whose low byte is 239.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The literal is split because `E` is a hex digit and would otherwise be read as part of the
    // \x escape.
    binary.replace(0, 4, "\x7f" "ELF");
    // Bytes 18 and 19 are the ELF header's machine field, low byte first: 62 is x86-64 and 183 is
    // AArch64.
    binary[18] = std::string(servers::upgrade::own_arch()) == "x86_64" ? 62 : static_cast<char>(183);
    binary[19] = 0;
    sha = servers::bootstrap::sha256_hex(binary);
    std::ofstream(dir / "kyv.bin", std::ios::binary) << binary;

    // The same host's sshd for scp.
    const std::string d = dir.string();
    // Fresh keys for each run: `id` logs in, `host` identifies the server, and /run/sshd is
    // prepared for the bind mount below.
    kyv_bench::output_of(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {0}/id && ssh-keygen -q -t ed25519 -N '' "
                                     "-f {0}/host && cp {0}/id.pub {0}/authorized_keys && mkdir -p {0}/run/sshd",
                                     d));
    // StrictModes is off because the authorized_keys file lives in the bench's temporary
    // directory, not in a home directory.
    std::ofstream(dir / "sshd_config") << fmt::format(
        "ListenAddress 127.0.0.1:{}\nHostKey {}/host\nAuthorizedKeysFile {}/authorized_keys\n"
        "PermitRootLogin prohibit-password\nPasswordAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n"
        "Subsystem sftp internal-sftp\n",
        ssh_port, d, d);
    // The bind mount shows sshd a /run of the bench's own with the sshd directory in it, leaving
    // the host's /run alone. -D keeps sshd in the foreground under this pid, and -e sends its log
    // to the file polled below.
    sshd = kyv_bench::spawn_with(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         fmt::format("mount --bind {0}/run /run && exec /usr/sbin/sshd -D -e -f {0}/sshd_config 2>>{0}/sshd.log", d)},
        {"PATH=/usr/bin:/bin"}, "/dev/null", "/dev/null");

    // A heartbeat that succeeds shows that the agent listens and accepts the control plane's
    // certificate; until then the error only means another try.
    wait_for(
        [&] {
          try {
            fleet->client("box1").internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(5));
            return true;
          } catch (const kyv_core::error::Error&) {
            return false;
          }
        },
        std::chrono::seconds(60));
    wait_for([&] { return slurp(dir / "sshd.log").find("Server listening") != std::string::npos; },
             std::chrono::seconds(30));
  }
  ~Lab() {
    for (pid_t p : {agent, sshd}) {
      // The test matters: kill() with a pid of -1 would signal every process this user may signal.
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built by whichever benchmark runs first, in its set-up before the timed loop, and kept until the
// process exits.
Lab& lab() {
  static Lab l;
  return l;
}

// Reports the median rather than the mean, so one slow transfer does not move the figure. With 5
// samples it is the third smallest; a median of 0.5 s gives 64 / 0.5 = 128 MiB/s.
void throughput(benchmark::State& state, const std::vector<double>& seconds) {
  if (seconds.empty()) return;
  std::vector<double> s = seconds;
  std::sort(s.begin(), s.end());
  state.counters["median_s"] = s[s.size() / 2];
  state.counters["MiB_per_s"] = static_cast<double>(kBinary >> 20) / s[s.size() / 2];
}

void BM_StageMtls(benchmark::State& state) {
  Lab& l = lab();
  const auto client = l.fleet->client("box1");
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    servers::upgrade::stage_mtls(client, l.binary, l.sha);
    // Times are kept per iteration because the library's own figure is an average over the run,
    // from which no median can be had.
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    std::error_code ec;
    // Clears the request file between rounds, with the timer paused; a file that is not there is
    // no error.
    fs::remove(l.dir / "agent" / "upgrade" / "request", ec);
    state.ResumeTiming();
  }
  throughput(state, seconds);
}
// Real time, because much of the work happens in the agent's process, which this process's CPU
// time would miss.
BENCHMARK(BM_StageMtls)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Scp(benchmark::State& state) {
  Lab& l = lab();
  const std::string d = l.dir.string();
  // The host key is new each run, so it is accepted unasked and not written to the user's known
  // hosts; BatchMode makes scp fail instead of waiting at a prompt. The copy lands in the lab's
  // directory and is overwritten each time.
  const std::string cmd = fmt::format(
      "scp -q -P {} -i {}/id -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
      "{}/kyv.bin root@127.0.0.1:{}/scp-copy",
      l.ssh_port, d, d, d);
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("scp failed");
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  throughput(state, seconds);
}
BENCHMARK(BM_Scp)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void latency(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  // The index is rounded down: 200 samples give 198, the second largest, so a single outlier does
  // not set the p99.
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_HeartbeatAgentClient(benchmark::State& state) {
  Lab& l = lab();
  // The client is made once, outside the timing; each sample covers one whole request, with a
  // limit of 8 seconds.
  const auto client = l.fleet->client("box1");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto hb = client.internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(8));
    benchmark::DoNotOptimize(hb);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  latency(state, std::move(ms));
}
BENCHMARK(BM_HeartbeatAgentClient)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HeartbeatCurl(benchmark::State& state) {
  Lab& l = lab();
  const fs::path pki = l.dir / "control" / "servers" / "pki";
  // The header is built once and sent with all 200 requests. -f turns an HTTP error into a
  // non-zero exit, so a refused heartbeat stops the run instead of being timed as a success.
  const std::string cmd = fmt::format(
      "curl -sf -o /dev/null --cert {} --key {} --cacert {} -H {} https://127.0.0.1:{}/internal/v1/heartbeat",
      (pki / "client.crt").string(), (pki / "client.key").string(), (pki / "ca.crt").string(),
      kyv_bench::shell_quote("Authorization: " + servers::wire::Assertion::control_plane().header()), l.port);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The measured time includes starting a shell and curl for each request, which the in-process
    // client does not pay.
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      // Leaves before the push, so a failed request adds no sample.
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  latency(state, std::move(ms));
}
BENCHMARK(BM_HeartbeatCurl)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

KYV_BENCH_MAIN()
