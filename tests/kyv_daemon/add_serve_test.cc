// server_add through the control plane's `kyv serve`, over a loopback sshd
// whose /usr/local holds a stand-in bash: it keeps the install script it
// is handed, takes the agent's certificate pair out of it and starts
// `kyv serve --agent` with them, as the script's unit would. Everything
// before that (the box's checks, the upload, the script) and after it (the
// wait for the agent with the issued certificate, the record) is real.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "kyv_core/json_parse.h"
#include "kyv_server/servers/pki.h"
#include "kyv_server/servers/upgrade.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_exe(const fs::path& f, const std::string& text) {
  std::ofstream(f, std::ios::binary) << text;
  ::chmod(f.c_str(), 0755);
}

class AddServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/sshd";
    const fs::path d = dir_.path();
    for (const char* sub : {"local/bin", "run/sshd", "agent"}) fs::create_directories(d / sub);
    for (const char* sub : {"local", "local/bin", "run"}) ::chmod((d / sub).c_str(), 0755);
    ssh_port_ = static_cast<std::uint16_t>(kyv_test::free_port());
    agent_port_ = static_cast<std::uint16_t>(kyv_test::free_port());
    const auto keys = kyv_test::run_command(fmt::format(
        "ssh-keygen -q -t ed25519 -N '' -f {0}/id && ssh-keygen -q -t ed25519 -N '' -f {0}/host && "
        "ssh-keygen -q -t ed25519 -N '' -f {0}/stranger && cp {0}/id.pub {0}/authorized_keys 2>&1",
        d.string()));
    ASSERT_EQ(keys.status, 0) << keys.out;
    std::string small(4096, '\0');
    small.replace(0, 4, "\x7f" "ELF");
    small[18] = std::string(kyv_server::servers::upgrade::own_arch()) == "x86_64" ? 62 : static_cast<char>(183);
    std::ofstream(d / "small-kyv", std::ios::binary) << small;
    // The install: waits for "go" (or gives up at "abort") when the test
    // holds it, keeps the
    // script, starts the agent with the pair it carries.
    write_exe(d / "local/bin/bash",
              fmt::format("#!/bin/sh\n[ \"$*\" = -s ] || exec /bin/bash \"$@\"\nd={0}\ncat > $d/script\n"
                          "while [ -e $d/hold ] && [ ! -e $d/go ]; do [ -e $d/abort ] && exit 1; sleep 0.1; done\n"
                          "awk -v dir=$d/agent '"
                          "/^cat > \\/etc\\/kyv-agent\\/ca.crt / {{f=dir \"/ca.crt\"; next}} "
                          "/^cat > \\/etc\\/kyv-agent\\/tls.crt.new / {{f=dir \"/tls.crt\"; next}} "
                          "/^cat > \\/etc\\/kyv-agent\\/tls.key.new / {{f=dir \"/tls.key\"; next}} "
                          "/^KYV_EOF$/ {{f=\"\"; next}} f != \"\" {{print > f}}' $d/script\n"
                          "rm -f /tmp/kyv-agent.*\n"
                          "INCUS_SOCKET={1} setsid {2} serve --agent --agent-listen 127.0.0.1:{3} --agent-tls $d/agent "
                          "--state-dir $d/agent/state --serve-socket $d/agent/serve.sock "
                          "</dev/null >>$d/agent.err 2>&1 &\necho $! > $d/agent.pid\necho 'incus 6.0.1'\n",
                          d.string(), sim_.socket().string(), kyv_test::kyv_binary().string(), agent_port_));
    std::ofstream(d / "sshd_config") << fmt::format(
        "ListenAddress 127.0.0.1:{}\nHostKey {}/host\nAuthorizedKeysFile {}/authorized_keys\n"
        "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "UsePAM no\nStrictModes no\nPidFile none\nAcceptEnv none\n",
        ssh_port_, d.string(), d.string());
    const std::string inner = fmt::format(
        "mount --bind {0}/local /usr/local && mount --bind {0}/run /run && exec /usr/sbin/sshd -D -e -f "
        "{0}/sshd_config 2>>{0}/sshd.log",
        d.string());
    std::vector<std::string> args = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", inner};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&sshd_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(kyv_test::eventually(
        [&] { return slurp(d / "sshd.log").find("Server listening") != std::string::npos; },
        std::chrono::seconds(30)))
        << slurp(d / "sshd.log");
  }

  void TearDown() override {
    std::ofstream(dir_.path() / "abort") << "";
    const std::string pid = slurp(dir_.path() / "agent.pid");
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      int st = 0;
      ::waitpid(sshd_, &st, 0);
    }
  }

  json add_args(const std::string& key_file = "id") const {
    return {{"name", "box1"},
            {"ssh", "root@127.0.0.1"},
            {"ssh_port", ssh_port_},
            {"agent_port", agent_port_},
            {"ssh_key", slurp(dir_.path() / key_file)},
            {"kyv_binary", (dir_.path() / "small-kyv").string()}};
  }

  // As the local user: the test's binary is a path on this host.
  std::pair<int, json> tool(const std::string& name, const json& args) {
    const auto r = control_.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    json j = kyv_core::json_parse::parse_or_discarded(r.body);
    if (j.is_object() && j.contains("result")) j = j["result"];
    return {r.status, j};
  }

  std::vector<std::string> key_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(control_.state() / "servers", ec)) {
      const auto n = e.path().filename().string();
      if (n.starts_with("bootstrap-key-")) out.push_back(n);
    }
    return out;
  }

  bool has_thread(const std::string& name) const {
    const auto t = control_.threads();
    return std::find(t.begin(), t.end(), name) != t.end();
  }

  kyv_test::Sim sim_;
  daemon_test::Serve control_{sim_};
  kyv_test::TempDir dir_;
  std::uint16_t ssh_port_ = 0, agent_port_ = 0;
  pid_t sshd_ = -1;
};

TEST_F(AddServe, WaitedAddRegistersTheServerAndLeavesNoKey) {
  ASSERT_TRUE(control_.start()) << control_.err();
  auto [status, view] = tool("server_add", add_args());
  ASSERT_EQ(status, 200) << view << control_.err() << slurp(dir_.path() / "agent.err");
  EXPECT_EQ(view["name"], "box1");
  ASSERT_TRUE(view["log"].is_array()) << view;
  EXPECT_EQ(view["log"].back(),
            fmt::format("the agent port {} is open to any address (mTLS still required); pass allow_from to "
                        "firewall it",
                        agent_port_));
  const std::string log = view["log"].dump();
  EXPECT_NE(log.find("server box1 is up"), std::string::npos) << log;
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(control_.err().find("PRIVATE KEY"), std::string::npos);
  EXPECT_TRUE(key_files().empty());
  // The agent holds the certificate the record names.
  const std::string cert = slurp(dir_.path() / "agent/tls.crt");
  EXPECT_EQ(view.dump().find(kyv_server::servers::pki::fingerprint_pem(cert)) != std::string::npos, true) << view;
  auto [listed_status, listed] = tool("server_list", json::object());
  ASSERT_EQ(listed_status, 200) << listed;
  ASSERT_EQ(listed["servers"].size(), 1u);
  ASSERT_EQ(listed["provisions"].size(), 1u);
  EXPECT_EQ(listed["provisions"][0]["state"], "done");
  // The same name again is the fleet's refusal, before any run.
  auto [again, refusal] = tool("server_add", add_args());
  EXPECT_EQ(again, 409) << refusal;
  EXPECT_EQ(control_.stop(), 0) << control_.err();
}

TEST_F(AddServe, BackgroundRunOnItsOwnThreadAndAWrongKey) {
  ASSERT_TRUE(control_.start()) << control_.err();
  std::ofstream(dir_.path() / "hold") << "";
  json args = add_args();
  args["wait"] = false;
  auto [status, started] = tool("server_add", args);
  ASSERT_EQ(status, 200) << started;
  EXPECT_EQ(started["provision"]["name"], "box1");
  EXPECT_EQ(started["provision"]["state"], "running");
  // Held in the install: the run's thread, its key and a second call.
  ASSERT_TRUE(kyv_test::eventually([&] { return fs::exists(dir_.path() / "script"); }, std::chrono::seconds(60)))
      << control_.err();
  // The kernel keeps 15 bytes of a thread's name.
  EXPECT_TRUE(has_thread(std::string("kyv-provision-box1").substr(0, 15)));
  EXPECT_EQ(key_files(), std::vector<std::string>{"bootstrap-key-box1"});
  auto [running_status, running] = tool("server_provision_get", {{"name", "box1"}});
  ASSERT_EQ(running_status, 200) << running;
  EXPECT_EQ(running["state"], "running");
  auto [twice, refusal] = tool("server_add", args);
  EXPECT_EQ(twice, 409) << refusal;
  EXPECT_NE(refusal.dump().find("server box1 is being added already"), std::string::npos) << refusal;

  std::ofstream(dir_.path() / "go") << "";
  json done;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        done = tool("server_provision_get", {{"name", "box1"}}).second;
        return done["state"] != "running";
      },
      std::chrono::seconds(120)))
      << done;
  EXPECT_EQ(done["state"], "done") << done;
  EXPECT_EQ(done["result"]["name"], "box1") << done;
  EXPECT_TRUE(key_files().empty());
  ASSERT_TRUE(kyv_test::eventually([&] { return !has_thread(std::string("kyv-provision-box1").substr(0, 15)); }));

  // A key the box does not accept: the bootstrap's error, the run failed
  // and still listed, no key left.
  json wrong = add_args("stranger");
  wrong["name"] = "box2";
  auto [failed_status, failed] = tool("server_add", wrong);
  EXPECT_NE(failed_status, 200);
  EXPECT_NE(failed.dump().find("check the box failed: exit 255"), std::string::npos) << failed;
  auto [listed_status, listed] = tool("server_list", json::object());
  ASSERT_EQ(listed_status, 200) << listed;
  ASSERT_EQ(listed["provisions"].size(), 2u) << listed;
  EXPECT_EQ(listed["provisions"][1]["name"], "box2");
  EXPECT_EQ(listed["provisions"][1]["state"], "failed");
  EXPECT_TRUE(key_files().empty());
  EXPECT_EQ(control_.stop(), 0) << control_.err();
}

// A daemon killed mid-run leaves its run's key; the next start removes it
// and knows nothing of the run. A clean stop during a run ends it within
// its bound and names the thread it left.
TEST_F(AddServe, AKilledOrStoppedDaemonDuringARun) {
  std::ofstream(dir_.path() / "hold") << "";
  json args = add_args();
  args["wait"] = false;
  ASSERT_TRUE(control_.start()) << control_.err();
  ASSERT_EQ(tool("server_add", args).first, 200);
  ASSERT_TRUE(kyv_test::eventually([&] { return fs::exists(dir_.path() / "script"); }, std::chrono::seconds(60)));
  EXPECT_EQ(key_files(), std::vector<std::string>{"bootstrap-key-box1"});
  control_.stop(SIGKILL);
  EXPECT_EQ(key_files(), std::vector<std::string>{"bootstrap-key-box1"});
  ASSERT_TRUE(control_.start()) << control_.err();
  EXPECT_TRUE(key_files().empty());
  auto [gone, why] = tool("server_provision_get", {{"name", "box1"}});
  EXPECT_EQ(gone, 404) << why;
  struct stat st {};
  ASSERT_EQ(::stat((control_.state() / "servers").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The held install from before still blocks its ssh; a new run is held
  // the same way and the daemon stops around it.
  fs::remove(dir_.path() / "script");
  ASSERT_EQ(tool("server_add", args).first, 200);
  ASSERT_TRUE(kyv_test::eventually([&] { return fs::exists(dir_.path() / "script"); }, std::chrono::seconds(60)));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(control_.stop(), 0) << control_.err();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_NE(control_.err().find("provisioning thread kyv-provision-box1 still running"), std::string::npos)
      << control_.err();
}

}  // namespace
