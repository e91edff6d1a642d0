// scp of 100 MiB to a guest through `kyv ssh-proxy` (the daemon's SSH
// websocket to the guest's `sshd -i`) beside scp to a listening sshd in the
// same guest, published on host loopback by a proxy device and reached
// through socat; and `kyv cp` of 2 MiB beside scp of it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_server/auth/store.h"
#include "support/main.h"
#include "support/port.h"
#include "support/run.h"
#include "support/sim.h"

namespace {

using kyv_bench::capture;
using kyv_bench::shell_quote;

namespace fs = std::filesystem;
using nlohmann::json;

// Serves both as the size of the file written and as the byte count reported for each copy.
constexpr std::int64_t k100MiB = 100 * 1024 * 1024;
constexpr std::int64_t k2MiB = 2 * 1024 * 1024;

// The setup the four benchmarks share. The constructor returns at the first step that fails,
// leaving `ok` false and `failed` naming that step; the benchmarks pass both on through copy().
struct Running {
  // Declared first, so it is destroyed last: the destructor body stops the daemon while the
  // simulator it talks to still exists.
  kyv_bench::Sim sim{"kyv-bench-ssh-proxy"};
  fs::path state;
  pid_t pid = -1;
  int port = 0;
  bool ok = false;
  std::string failed = "the simulator did not start";  // the step that did not, for the report

  fs::path socket() const { return state / "serve.sock"; }
  // The guest's root directory as seen from the host, which lets the constructor put files into
  // the guest without running a command there.
  fs::path guest() const { return sim.dir() / "state/instances/kyv-default/web/rootfs"; }
  // Calls one daemon tool and returns its output and whether it succeeded. --fail-with-body turns
  // an HTTP error into a failing exit status but still prints the answer, which the constructor
  // adds to `failed`.
  std::pair<std::string, bool> tool(const std::string& name, const json& args) const {
    return capture(fmt::format("curl -s --fail-with-body --unix-socket {} -H 'Content-Type: application/json' "
                               "--data-binary {} http://localhost/api/v1/tools/{}",
                               shell_quote(socket().string()), shell_quote(args.dump()), name));
  }
  // Drops the caller's own kyv settings so that the client talks to this daemon.
  std::string env() const {
    return "env -u KYV_URL -u KYV_TOKEN -u KYV_ORG KYV_SERVE_SOCKET=" + shell_quote(socket().string());
  }
  // scp's options with ProxyCommand `proxy`: the bench key, no host key kept.
  std::string scp(const std::string& proxy, const std::string& from, const std::string& to) const {
    // `from` and `to` go into the shell line as they are, so the caller quotes them. -F /dev/null
    // keeps the user's ssh configuration out, and BatchMode makes a prompt fail instead of waiting
    // for input.
    return fmt::format(
        "{} scp -q -F /dev/null -i {} -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ProxyCommand={} {} {} </dev/null",
        env(), shell_quote((state / "id").string()), shell_quote(proxy), from, to);
  }
  std::string kyv_proxy() const { return fmt::format("{} ssh-proxy --as bench@example.com web", KYV_BINARY); }
  // Reads `port`, so it is usable only once the constructor has picked one.
  std::string socat_proxy() const { return fmt::format("socat - TCP:127.0.0.1:{}", port); }

  Running() {
    char tmpl[] = "/tmp/kyv-bench-ssh-proxy-state-XXXXXX";
    state = ::mkdtemp(tmpl);
    if (!sim.ready()) return;
    failed = "ssh-keygen failed";
    const std::string id = (state / "id").string();
    if (kyv_bench::run_quietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", id}) != 0) return;
    std::string key;
    {
      // The block closes the store before the daemon starts on the same state directory. The key
      // is tied to the user that kyv_proxy() names with --as.
      std::ifstream pub(state / "id.pub");
      std::getline(pub, key);
      auto store = kyv_server::auth::AuthStore::open_with(state / "kyv.db", {});
      auto org = kyv_core::org::OrgId::default_org();
      store->ensure_org(org);
      auto u = store->create_user("bench@example.com", "bench", std::nullopt, false);
      store->set_member(org, u.id, kyv_server::auth::Role::Member);
      store->add_ssh_key(u.id, key, std::string("bench"));
    }
    std::vector<std::string> args = {KYV_BINARY, "serve", "--state-dir", state.string(), "--serve-socket",
                                     socket().string()};
    // Keeps the daemon's DNS, secrets, runtime and home paths inside the state directory, which
    // the destructor removes.
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(),
                                    "KYV_DNS_DIR=" + (state / "dns").string(),
                                    "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(),
                                    "XDG_RUNTIME_DIR=" + state.string(), "HOME=" + state.string(),
                                    "PATH=/usr/bin:/bin"};
    pid = kyv_bench::spawn_with(std::move(args), std::move(env), {}, "/dev/null");
    if (pid < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls with a real tool call every 20 ms, so it ends when the daemon answers and not merely
    // when the socket exists. A daemon still down after 60 seconds shows up as a failed
    // sandbox_create.
    while (std::chrono::steady_clock::now() < deadline && !tool("sandbox_list", json::object()).second) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failed = "kyv serve or the sandbox did not start";
    if (!tool("sandbox_create", {{"spec", {{"container_name", "web"}, {"image", "debian/12"}}}}).second) return;
    // What the openssh-server package leaves in a guest.
    fs::create_directories(guest() / "etc/ssh");
    std::ofstream(guest() / "etc/ssh/sshd_config") << "UsePAM no\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
    // Appends, so the guest's existing users stay. sshd needs this account for privilege
    // separation.
    std::ofstream(guest() / "etc/passwd", std::ios::app) << "sshd:x:101:65534::/run/sshd:/usr/sbin/nologin\n";
    std::ofstream(state / "f100") << std::string(static_cast<std::size_t>(k100MiB), 'x');
    std::ofstream(state / "f2") << std::string(static_cast<std::size_t>(k2MiB), 'y');
    failed = "scp through kyv ssh-proxy failed";
    // The first connection makes the guest's host keys.
    if (!capture(scp(kyv_proxy(), shell_quote((state / "f2").string()), "debian@web:warm")).second) return;
    failed = "the guest's listening sshd did not start";
    // A listening sshd in the same guest, published on host loopback.
    const std::string listen =
        "mkdir -p /run/sshd && printf '%s\\n' \"$0\" > /etc/ssh/bench_keys && /usr/sbin/sshd -p 2222 "
        "-E /tmp/sshd.log -o AuthorizedKeysFile=/etc/ssh/bench_keys </dev/null >/dev/null 2>&1";
    // With `sh -c`, the argument after the script becomes $0, so the public key reaches printf
    // without being quoted into the script. sshd puts itself in the background, which lets the
    // call return.
    if (!tool("sandbox_exec", {{"name", "web"}, {"argv", {"sh", "-c", listen, key}}}).second) return;
    failed = "the proxy device was refused";
    port = kyv_bench::free_port();
    // The daemon's own port publishing, as `kyv port add` asks for it, in
    // a project whose operator lets it publish ports.
    sim.request("PATCH", "/1.0/projects/kyv-default", R"({"config": {"restricted.devices.proxy": "allow"}})");
    // The spec is host port, then guest port: with 40123 free it reads "40123:2222", and
    // socat_proxy() connects to the first number.
    auto [published, added] = tool("sandbox_port_add", {{"name", "web"}, {"spec", fmt::format("{}:2222", port)}});
    if (!added) {
      failed += ": " + published;
      return;
    }
    failed = "scp through socat failed";
    auto [said, copied] =
        capture(scp(socat_proxy(), shell_quote((state / "f2").string()), "debian@web:warm") + " 2>&1");
    // The only place `ok` can become true, after one copy has worked over each of the two ssh
    // paths.
    ok = copied;
    // Adds scp's own output and the guest's sshd log, since either side may hold the reason.
    if (!ok) failed += ": " + said + tool("sandbox_exec", {{"name", "web"}, {"argv", {"cat", "/tmp/sshd.log"}}}).first;
  }
  ~Running() {
    // `pid` is still -1 if setup stopped before the spawn. Waiting for the exit keeps the state
    // directory in place until the daemon is done with it.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(state, ec);
  }
};

// Built by the first benchmark that runs, so its setup is outside the timed loops, and destroyed
// at process exit.
Running& running() {
  static Running r;
  return r;
}

void copy(benchmark::State& state, const std::string& cmd, std::int64_t bytes) {
  kyv_bench::each_iteration(state, running().ok, running().failed, cmd, bytes);
}

// Each pass writes the same remote name, so copies replace one another instead of piling up.
void BM_Scp100MiBThroughKyvSshProxy(benchmark::State& s) {
  Running& r = running();
  copy(s, r.scp(r.kyv_proxy(), shell_quote((r.state / "f100").string()), "debian@web:f100"), k100MiB);
}
void BM_Scp100MiBThroughSocat(benchmark::State& s) {
  Running& r = running();
  copy(s, r.scp(r.socat_proxy(), shell_quote((r.state / "f100").string()), "debian@web:f100"), k100MiB);
}
void BM_Scp2MiBThroughKyvSshProxy(benchmark::State& s) {
  Running& r = running();
  copy(s, r.scp(r.kyv_proxy(), shell_quote((r.state / "f2").string()), "debian@web:f2"), k2MiB);
}
void BM_KyvCp2MiB(benchmark::State& s) {
  Running& r = running();
  const std::string local = shell_quote((r.state / "f2").string());
  copy(s, fmt::format("{} {} cp {} web:/tmp/f2 </dev/null >/dev/null 2>&1", r.env(), KYV_BINARY, local), k2MiB);
}
// Real time is used because the work happens in child processes, whose CPU time this process's own
// clock does not count.
BENCHMARK(BM_Scp100MiBThroughKyvSshProxy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Scp100MiBThroughSocat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Scp2MiBThroughKyvSshProxy)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_KyvCp2MiB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()
