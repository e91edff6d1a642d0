// scp of 64 MiB into a workspace through `kyv workspace ssh` (ssh's
// ProxyCommand: the daemon's SSH websocket to the guest's `sshd -i`) beside
// scp of the same file straight to a listening sshd started in the same
// guest, over the simulator's bridge; and the connect time (`ssh ... true`)
// of each. kyv serve runs in the simulator's host-side namespace, where the
// org bridges live, as the workspace tests run it.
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
#include "support/run.h"
#include "support/sim.h"

namespace {

using kyv_bench::capture;
using kyv_bench::shell_quote;

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t k64MiB = 64 * 1024 * 1024;

struct Running {
  kyv_bench::Sim sim{"kyv-bench-ws-ssh"};
  fs::path state;
  std::string netns;
  std::string address;  // the guest's address on the org's bridge
  pid_t pid = -1;
  bool ok = false;
  std::string failed = "the simulator did not start";  // the step that did not, for the report

  fs::path socket() const { return state / "serve.sock"; }
  fs::path guest() const { return sim.dir() / "state/instances/kyv-default/w/rootfs"; }
  std::pair<std::string, bool> tool(const std::string& name, const json& args) const {
    return capture(fmt::format("curl -s --fail-with-body --unix-socket {} -H 'Content-Type: application/json' "
                               "--data-binary {} http://localhost/api/v1/tools/{}",
                               shell_quote(socket().string()), shell_quote(args.dump()), name));
  }
  std::string env() const {
    return "env -u KYV_URL -u KYV_TOKEN -u KYV_ORG KYV_SERVE_SOCKET=" + shell_quote(socket().string());
  }
  // ssh's options: the bench key, no host key kept; the command runs in
  // the simulator's namespace, where the bridge is.
  std::string ssh_opts(const std::string& extra) const {
    return fmt::format(
        "-F /dev/null -i {} -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR {}",
        shell_quote((state / "id").string()), extra);
  }
  std::string in_netns(const std::string& cmd) const {
    return fmt::format("{} nsenter --net={} sh -c {} </dev/null", env(), shell_quote(netns), shell_quote(cmd));
  }
  std::string via_kyv() const {
    return "-o ProxyCommand=" +
           shell_quote(fmt::format("{} workspace ssh --name w --as bench@example.com", KYV_BINARY));
  }
  std::string direct() const { return "-p 2222"; }
  std::string host(bool through_kyv) const { return through_kyv ? "dev@w" : "dev@" + address; }
  std::string scp(bool through_kyv) const {
    return in_netns(fmt::format("scp -q {} {} {}:f64", ssh_opts(through_kyv ? via_kyv() : "-P 2222"),
                                shell_quote((state / "f64").string()), host(through_kyv)));
  }
  std::string connect(bool through_kyv) const {
    return in_netns(
        fmt::format("ssh {} {} true", ssh_opts(through_kyv ? via_kyv() : direct()), host(through_kyv)));
  }

  Running() {
    char tmpl[] = "/tmp/kyv-bench-ws-ssh-state-XXXXXX";
    state = ::mkdtemp(tmpl);
    if (!sim.ready()) return;
    failed = "the simulator has no network namespace";
    {
      auto r = sim.request("GET", "/sim/netns");
      json j = json::parse(r.body, nullptr, false);
      if (j.is_object() && j.contains("metadata")) j = j["metadata"];
      if (!j.is_object() || !j.contains("path")) {
        failed += ": " + r.body;
        return;
      }
      netns = j["path"].get<std::string>();
    }
    failed = "ssh-keygen failed";
    const std::string id = (state / "id").string();
    if (kyv_bench::run_quietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", id}) != 0) return;
    std::string key;
    {
      std::ifstream pub(state / "id.pub");
      std::getline(pub, key);
      auto store = kyv_server::auth::AuthStore::open_with(state / "kyv.db", {});
      auto org = kyv_core::org::OrgId::default_org();
      store->ensure_org(org);
      auto u = store->create_user("bench@example.com", "bench", std::nullopt, false);
      store->set_member(org, u.id, kyv_server::auth::Role::Admin);
      store->add_ssh_key(u.id, key, std::string("bench"));
    }
    fs::create_directories(state / "dns");
    std::vector<std::string> args = {"/usr/bin/nsenter", "--net=" + netns, KYV_BINARY, "serve", "--state-dir",
                                     state.string(), "--serve-socket", socket().string()};
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(),
                                    "KYV_DNS_DIR=" + (state / "dns").string(),
                                    "KYV_SECRETS_CONFIG=" + (state / "secrets.toml").string(),
                                    "XDG_RUNTIME_DIR=" + state.string(), "HOME=" + state.string(),
                                    "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    pid = kyv_bench::spawn_with(std::move(args), std::move(env), {}, (state / "serve.err").string());
    if (pid < 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && !tool("sandbox_list", json::object()).second) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failed = "kyv serve or the workspace did not start";
    auto [made, created] = tool("workspace_create", {{"name", "w"}, {"image", "debian/12"}});
    if (!created) {
      failed += ": " + made;
      return;
    }
    // What the openssh-server package leaves in a guest, and an account
    // sshd without PAM does not take for a locked one.
    fs::create_directories(guest() / "etc/ssh");
    std::ofstream(guest() / "etc/ssh/sshd_config") << "UsePAM no\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
    std::ofstream(guest() / "etc/passwd", std::ios::app) << "sshd:x:101:65534::/run/sshd:/usr/sbin/nologin\n";
    tool("instance_exec", {{"name", "w"}, {"user", "root"}, {"argv", {"sed", "-i", "s/^dev:!:/dev:*:/", "/etc/passwd"}}});
    std::ofstream(state / "f64") << std::string(static_cast<std::size_t>(k64MiB), 'x');
    failed = "ssh through kyv workspace ssh failed";
    // The first connection makes the guest's host keys.
    if (auto [said, reached] = capture(connect(true) + " 2>&1"); !reached) {
      failed += ": " + said;
      return;
    }
    failed = "the guest's listening sshd did not start";
    const std::string listen =
        "mkdir -p /run/sshd && printf '%s\\n' \"$0\" > /etc/ssh/bench_keys && /usr/sbin/sshd -p 2222 "
        "-E /tmp/sshd.log -o AuthorizedKeysFile=/etc/ssh/bench_keys </dev/null >/dev/null 2>&1";
    if (!tool("instance_exec", {{"name", "w"}, {"user", "root"}, {"argv", {"sh", "-c", listen, key}}}).second) return;
    failed = "the guest has no address on the org's bridge";
    auto st = sim.request("GET", "/1.0/instances/w/state?project=kyv-default");
    json j = json::parse(st.body, nullptr, false);
    if (j.is_object() && j.contains("metadata")) j = j["metadata"];
    const json nets = j.is_object() && j.contains("network") && j["network"].is_object() ? j["network"] : json::object();
    for (const auto& [nic, n] : nets.items()) {
      if (nic == "lo" || !n.is_object() || !n.contains("addresses") || !n["addresses"].is_array()) continue;
      for (const auto& a : n["addresses"]) {
        if (a.is_object() && a.value("family", "") == "inet") address = a.value("address", "");
      }
    }
    if (address.empty()) {
      failed += ": " + st.body;
      return;
    }
    failed = "ssh straight to the guest's sshd failed";
    auto [said, reached] = capture(connect(false) + " 2>&1");
    ok = reached;
    if (!ok) failed += ": " + said;
  }
  ~Running() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(state, ec);
  }
};

Running& running() {
  static Running r;
  return r;
}

void repeat(benchmark::State& state, const std::string& cmd, std::int64_t bytes) {
  kyv_bench::each_iteration(state, running().ok, running().failed, cmd, bytes);
}

void BM_Scp64MiBThroughKyvWorkspaceSsh(benchmark::State& s) { repeat(s, running().scp(true), k64MiB); }
void BM_Scp64MiBStraightToTheGuestsSshd(benchmark::State& s) { repeat(s, running().scp(false), k64MiB); }
void BM_ConnectThroughKyvWorkspaceSsh(benchmark::State& s) { repeat(s, running().connect(true), 0); }
void BM_ConnectStraightToTheGuestsSshd(benchmark::State& s) { repeat(s, running().connect(false), 0); }
BENCHMARK(BM_Scp64MiBThroughKyvWorkspaceSsh)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Scp64MiBStraightToTheGuestsSshd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ConnectThroughKyvWorkspaceSsh)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_ConnectStraightToTheGuestsSshd)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()
