// Staging an agent upgrade: a 60 MiB binary sent by stage_mtls (3 MiB
// chunks, one mutual-TLS connection each, then apply) to `kyv serve
// --agent`, beside scp of the same file to the same box's sshd, over the
// same link: 10 ms of delay toward the box and 0.5% of its packets lost
// (shaped:1), and the same link unshaped for reference (shaped:0). This
// kernel has no sch_netem, so the link is the bench support's TUN link: the
// box (agent and sshd) in a network namespace of its own, this process and
// scp in another, a forwarder between them delaying and dropping packets
// as netem would, so TCP's window feels the delay and recovers the losses
// end to end. Beside them, the floor that one connection per chunk sets:
// the same 3 MiB pieces as plain TCP, each on a connection of its own that
// waits for a one-byte answer (no TLS, HTTP or agent). The repetitions of
// all six interleave. The bench runs in network and mount namespaces of
// its own: the simulator, the helper's path unit the agent looks for and
// sshd's run directory touch nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "support/link_shaper.h"
#include "support/main.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;

constexpr std::size_t kSize = 60 * 1048576;
constexpr std::chrono::milliseconds kDelay{10};
constexpr int kLossPerMille = 5;
constexpr std::uint16_t kAgentPort = 7443;
constexpr std::uint16_t kSshPort = 22;
constexpr std::uint16_t kSinkPort = 9000;
constexpr std::size_t kChunk = 3145728;
using Side = kyv_bench::LinkShaper::Side;

bool isolated = false;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Box {
  kyv_bench::Sim sim;
  fs::path dir;
  std::shared_ptr<servers::Servers> fleet;
  kyv_bench::LinkShaper link;
  std::string binary;
  std::string sha256;
  servers::ServerRecord r;
  pid_t agent = -1;
  pid_t sshd = -1;
  // A plain TCP sink at the box's end, for the floor of one connection
  // per chunk: it reads to the end, answers one byte and closes.
  int sink = -1;
  std::thread sink_thread;
  std::string error;

  Box() {
    char tmpl[] = "/tmp/kyv-stage-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (!isolated) {
      error = "no private network and mount namespaces (run as root)";
      return;
    }
    if (!link.ok() || !link.join(Side::Near)) {
      error = "no TUN link: " + link.error();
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
    const auto [cert, key] = fleet->ca().issue_server("box1", kyv_bench::LinkShaper::kFar);
    std::ofstream(tls / "ca.crt") << fleet->ca().cert_pem();
    std::ofstream(tls / "tls.crt") << cert;
    std::ofstream(tls / "tls.key") << key;
    sim.request("POST", "/sim/images", R"({"aliases":["base"],"type":"container"})");
    const fs::path state = dir / "agent";
    std::vector<std::string> argv = link.enter(Side::Far);
    for (std::string a : {std::string(KYV_BINARY), std::string("serve"), std::string("--agent"),
                          std::string("--agent-listen"), fmt::format("{}:{}", kyv_bench::LinkShaper::kFar, kAgentPort),
                          std::string("--agent-tls"), tls.string(), std::string("--state-dir"), state.string(),
                          std::string("--serve-socket"), (state / "serve.sock").string()}) {
      argv.push_back(a);
    }
    agent = kyv_bench::spawn_with(
        argv,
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
        "ListenAddress {}:{}\nHostKey {}/host\nAuthorizedKeysFile {}/authorized_keys\n"
        "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "UsePAM no\nStrictModes no\nPidFile none\nSubsystem sftp internal-sftp\n",
        kyv_bench::LinkShaper::kFar, kSshPort, dir.string(), dir.string());
    argv = link.enter(Side::Far);
    for (std::string a : {"/usr/sbin/sshd", "-D", "-e", "-f"}) argv.push_back(a);
    argv.push_back((dir / "sshd_config").string());
    sshd = kyv_bench::spawn_with(argv, {"PATH=/usr/bin:/bin"}, "/dev/null", (dir / "sshd.log").string());

    r.name = "box1";
    r.address = kyv_bench::LinkShaper::kFar;
    r.port = kAgentPort;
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
    bool listening = false;
    link.run_in(Side::Far, [&] {
      sink = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in sa = far(kSinkPort);
      listening = ::bind(sink, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && ::listen(sink, 16) == 0;
    });
    if (!listening) {
      error = "the sink does not listen";
      return;
    }
    sink_thread = std::thread([this] {
      std::string buf(1 << 20, '\0');
      for (;;) {
        const int c = ::accept4(sink, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        while (::recv(c, buf.data(), buf.size(), 0) > 0) {
        }
        (void)!::send(c, "k", 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }

  static sockaddr_in far(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, kyv_bench::LinkShaper::kFar, &sa.sin_addr);
    return sa;
  }

  // The binary to the sink in 3 MiB pieces, each on a connection of its
  // own that waits for the sink's answer: stage_mtls without TLS, HTTP or
  // the agent.
  bool tcp_per_chunk() const {
    for (std::size_t off = 0; off < binary.size(); off += kChunk) {
      kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const sockaddr_in sa = far(kSinkPort);
      if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return false;
      std::string_view left = std::string_view(binary).substr(off, kChunk);
      while (!left.empty()) {
        const ssize_t n = ::send(s.get(), left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(s.get(), SHUT_WR);
      char k = 0;
      if (::recv(s.get(), &k, 1, 0) != 1) return false;
    }
    return true;
  }

  // The link as one benchmark wants it: 10 ms and 0.5% toward the box, or
  // as it is.
  void shape(bool shaped) {
    link.shape(shaped ? kDelay : std::chrono::milliseconds(0), shaped ? kLossPerMille : 0);
  }

  // Runs `ssh` to the box (a login check), or with "copy" scp of the file
  // there.
  bool scp(const std::string& what) const {
    const std::string opts = fmt::format(
        "-q -i {0}/id -o UserKnownHostsFile={0}/known_hosts -o StrictHostKeyChecking=accept-new -o BatchMode=yes",
        dir.string());
    const std::string cmd =
        what == "copy"
            ? fmt::format("scp {} -P {} {}/kyv.new root@{}:{}/kyv.scp", opts, kSshPort, dir.string(),
                          kyv_bench::LinkShaper::kFar, dir.string())
            : fmt::format("ssh {} -p {} root@{} {}", opts, kSshPort, kyv_bench::LinkShaper::kFar, what);
    return std::system(cmd.c_str()) == 0;
  }

  ~Box() {
    if (sink >= 0) ::shutdown(sink, SHUT_RDWR);
    if (sink_thread.joinable()) sink_thread.join();
    if (sink >= 0) ::close(sink);
    for (pid_t p : {agent, sshd}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Box& box() {
  static Box b;
  return b;
}

double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// One copy per repetition, so the repetitions of both roads interleave.
void rounds(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(7)->ComputeStatistics("min", min_of);
}

void BM_StageMtls(benchmark::State& state) {
  Box& b = box();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  b.shape(state.range(0) != 0);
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
BENCHMARK(BM_StageMtls)->ArgName("shaped")->Arg(0)->Arg(1)->Apply(rounds);

void BM_TcpPerChunk(benchmark::State& state) {
  Box& b = box();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  b.shape(state.range(0) != 0);
  for (auto _ : state) {
    if (!b.tcp_per_chunk()) return state.SkipWithError("the sink refused a chunk");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_TcpPerChunk)->ArgName("shaped")->Arg(0)->Arg(1)->Apply(rounds);

void BM_Scp(benchmark::State& state) {
  Box& b = box();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  b.shape(state.range(0) != 0);
  for (auto _ : state) {
    if (!b.scp("copy")) return state.SkipWithError("scp failed");
  }
  if (fs::file_size(b.dir / "kyv.scp") != kSize) return state.SkipWithError("scp copied something else");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Scp)->ArgName("shaped")->Arg(0)->Arg(1)->Apply(rounds);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  isolated = ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return kyv_bench::run_benchmarks(argc, argv, {"--benchmark_enable_random_interleaving=true"});
}
