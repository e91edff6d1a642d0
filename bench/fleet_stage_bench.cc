// Staging an agent upgrade: a 60 MiB binary sent by stage_mtls (3 MiB
// chunks, one mutual-TLS connection each, then apply) to `kyv serve
// --agent`, beside scp of the same file to the same box's sshd, over the
// same link: 10 ms of delay toward the box and 0.5% of its packets lost
// (shaped:1), and straight over the loopback for reference (shaped:0).
// This kernel has no sch_netem, so the link is the bench support's
// userspace shaper (a delaying relay and an nftables drop rule). The bench
// runs in network and mount namespaces of its own: the rule, the loopback's
// 1500-byte MTU, the helper's path unit the agent looks for and sshd's
// run directory touch nothing else.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "support/link_shaper.h"
#include "support/port.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;

constexpr std::size_t kSize = 60 * 1048576;
constexpr std::chrono::milliseconds kDelay{10};
constexpr int kLossPerMille = 5;

bool isolated = false;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Box {
  kyv_bench::Sim sim;
  fs::path dir;
  std::shared_ptr<servers::Servers> fleet;
  std::uint16_t agent_port = kyv_bench::free_port();
  std::uint16_t ssh_port = kyv_bench::free_port();
  std::unique_ptr<kyv_bench::LinkShaper> agent_link;
  std::unique_ptr<kyv_bench::LinkShaper> ssh_link;
  std::string binary;
  std::string sha256;
  servers::ServerRecord r;
  pid_t agent = -1;
  pid_t sshd = -1;
  std::string error;

  Box() {
    char tmpl[] = "/tmp/kyv-stage-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (!isolated) {
      error = "no private network and mount namespaces (run as root)";
      return;
    }
    // What the agent checks before it hands a staged binary to its helper.
    fs::create_directories(dir / "systemd");
    std::ofstream(dir / "systemd/kyv-agent-upgrade.path") << "[Path]\n";
    fs::create_directories(dir / "run/sshd");
    ::chmod((dir / "run").c_str(), 0755);
    if (::mount((dir / "systemd").c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((dir / "run").c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
      error = "cannot bind the box's directories";
      return;
    }

    // An executable of this machine's architecture as the agent's check
    // reads it: an ELF header, then random bytes.
    binary.resize(kSize);
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= binary.size(); i += 8) {
      const auto v = rng();
      std::memcpy(binary.data() + i, &v, 8);
    }
    binary.replace(0, 4, "\x7f" "ELF");
    binary[18] = std::string(servers::upgrade::own_arch()) == "x86_64" ? 62 : static_cast<char>(183);
    binary[19] = 0;
    sha256 = servers::bootstrap::sha256_hex(binary);
    std::ofstream(dir / "kyv.new", std::ios::binary) << binary;

    fleet = servers::Servers::open(dir / "control");
    const fs::path tls = dir / "tls";
    fs::create_directories(tls);
    const auto [cert, key] = fleet->ca().issue_server("box1", "127.0.0.1");
    std::ofstream(tls / "ca.crt") << fleet->ca().cert_pem();
    std::ofstream(tls / "tls.crt") << cert;
    std::ofstream(tls / "tls.key") << key;
    sim.request("POST", "/sim/images", R"({"aliases":["base"],"type":"container"})");
    const fs::path state = dir / "agent";
    agent = kyv_bench::spawn_with(
        {KYV_BINARY, "serve", "--agent", "--agent-listen", fmt::format("127.0.0.1:{}", agent_port), "--agent-tls",
         tls.string(), "--state-dir", state.string(), "--serve-socket", (state / "serve.sock").string()},
        {"INCUS_SOCKET=" + sim.socket().string(), "KYV_DNS_DIR=" + (state / "dns").string(),
         "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(), "HOME=" + state.string(), "PATH=/usr/bin:/bin"},
        "/dev/null", (dir / "agent.err").string());

    // The box's sshd: root with a key, its own host key.
    if (std::system(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {0}/id && ssh-keygen -q -t ed25519 -N '' -f "
                                "{0}/host && cp {0}/id.pub {0}/authorized_keys",
                                dir.string())
                        .c_str()) != 0) {
      error = "ssh-keygen failed";
      return;
    }
    std::ofstream(dir / "sshd_config") << fmt::format(
        "ListenAddress 127.0.0.1:{}\nHostKey {}/host\nAuthorizedKeysFile {}/authorized_keys\n"
        "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "UsePAM no\nStrictModes no\nPidFile none\nSubsystem sftp internal-sftp\n",
        ssh_port, dir.string(), dir.string());
    sshd = kyv_bench::spawn_with({"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()},
                                 {"PATH=/usr/bin:/bin"}, "/dev/null", (dir / "sshd.log").string());

    agent_link = std::make_unique<kyv_bench::LinkShaper>(kyv_bench::free_port(), agent_port, kDelay);
    ssh_link = std::make_unique<kyv_bench::LinkShaper>(kyv_bench::free_port(), ssh_port, kDelay);
    if (!agent_link->ok() || !ssh_link->ok()) {
      error = "the link shaper could not listen";
      return;
    }
    r.name = "box1";
    r.address = "127.0.0.1";
    r.port = agent_link->port();
    r.fingerprint = servers::pki::fingerprint_pem(cert);
    fleet->add_record(r);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      try {
        fleet->client("box1").internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(5));
        break;
      } catch (const kyv_core::error::Error& e) {
        if (std::chrono::steady_clock::now() > until) {
          error = "the agent does not answer: " + e.message() + " " + slurp(dir / "agent.err");
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    while (slurp(dir / "sshd.log").find("Server listening") == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) {
        error = "sshd does not listen: " + slurp(dir / "sshd.log");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!scp("true")) {
      error = "ssh to the box failed: " + slurp(dir / "sshd.log");
      return;
    }
    if (!kyv_bench::LinkShaper::drop({agent_link->port(), ssh_link->port()}, kLossPerMille)) {
      error = "nft refused the loss rule";
    }
  }

  // Runs `ssh` to the box (a login check), or with "copy" scp of the file
  // there; through the shaped link or straight to its sshd.
  bool scp(const std::string& what, bool shaped = true) const {
    const std::uint16_t port = shaped ? ssh_link->port() : ssh_port;
    const std::string opts = fmt::format(
        "-q -i {0}/id -o UserKnownHostsFile={0}/known_hosts -o StrictHostKeyChecking=accept-new -o BatchMode=yes",
        dir.string());
    const std::string cmd =
        what == "copy"
            ? fmt::format("scp {} -P {} {}/kyv.new root@127.0.0.1:{}/kyv.scp", opts, port, dir.string(),
                          dir.string())
            : fmt::format("ssh {} -p {} root@127.0.0.1 {}", opts, port, what);
    return std::system(cmd.c_str()) == 0;
  }

  ~Box() {
    (void)kyv_bench::LinkShaper::drop({}, 0);
    for (pid_t p : {agent, sshd}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    agent_link.reset();
    ssh_link.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Box& box() {
  static Box b;
  return b;
}

void BM_StageMtls(benchmark::State& state) {
  Box& b = box();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  // Straight to the agent, or through the shaped link.
  b.r.port = state.range(0) ? b.agent_link->port() : b.agent_port;
  b.fleet->add_record(b.r);
  const auto c = b.fleet->client("box1");
  for (auto _ : state) {
    try {
      servers::upgrade::stage_mtls(c, b.binary, b.sha256);
    } catch (const kyv_core::error::Error& e) {
      return state.SkipWithError(e.message().c_str());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StageMtls)->ArgName("shaped")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Scp(benchmark::State& state) {
  Box& b = box();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  for (auto _ : state) {
    if (!b.scp("copy", state.range(0) != 0)) return state.SkipWithError("scp failed");
  }
  if (fs::file_size(b.dir / "kyv.scp") != kSize) return state.SkipWithError("scp copied something else");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Scp)->ArgName("shaped")->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  isolated = ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             std::system("ip link set lo mtu 1500 up") == 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
