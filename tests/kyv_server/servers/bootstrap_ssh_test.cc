// The bootstrap over real openssh: a loopback sshd with a throwaway host
// key and an authorized key, in a private mount namespace whose
// /usr/local holds stand-ins (uname, mktemp, bash) that record what they
// were given, so nothing is installed on this host.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "kyv_core/error.h"
#include "kyv_daemon/serve_support.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

namespace b = kyv_server::servers::bootstrap;
namespace p = kyv_server::servers::provision;
namespace fs = std::filesystem;
using kyv_core::error::Error;

std::string slurp(const fs::path& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_exe(const fs::path& f, const std::string& text) {
  std::ofstream(f, std::ios::binary) << text;
  ::chmod(f.c_str(), 0755);
}

class LoopbackSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/sshd";
    fs::create_directories(dir_.path() / "local/bin");
    fs::create_directories(dir_.path() / "run/sshd");
    ::chmod((dir_.path() / "local").c_str(), 0755);
    ::chmod((dir_.path() / "local/bin").c_str(), 0755);
    ::chmod((dir_.path() / "run").c_str(), 0755);
    port_ = static_cast<std::uint16_t>(kyv_test::free_port());
    const auto keys = kyv_test::run_command(fmt::format(
        "ssh-keygen -q -t ed25519 -N '' -f {0}/id && ssh-keygen -q -t ed25519 -N '' -f {0}/host && "
        "cp {0}/id.pub {0}/authorized_keys 2>&1",
        dir_.path().string()));
    ASSERT_EQ(keys.status, 0) << keys.out;
    std::string small(4096, '\0');
    small.replace(0, 4, "\x7f" "ELF");
    small[18] = std::string(kyv_server::servers::upgrade::own_arch()) == "x86_64" ? 62 : static_cast<char>(183);
    std::ofstream(dir_.path() / "small-kyv", std::ios::binary) << small;
    start_sshd();
  }

  void TearDown() override { stop_sshd(); }

  void start_sshd() {
    const fs::path d = dir_.path();
    std::ofstream(d / "sshd_config") << fmt::format(
        "ListenAddress 127.0.0.1:{}\nHostKey {}/host\nAuthorizedKeysFile {}/authorized_keys\n"
        "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
        "UsePAM no\nStrictModes no\nPidFile none\nAcceptEnv none\n",
        port_, d.string(), d.string());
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

  void stop_sshd() {
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      int st = 0;
      ::waitpid(sshd_, &st, 0);
      sshd_ = -1;
    }
  }

  b::Ssh ssh(const std::string& user = "root") const {
    return b::Ssh::make(user + "@127.0.0.1", port_, (dir_.path() / "id").string(),
                        (dir_.path() / "known_hosts").string());
  }

  b::AddOptions options() const {
    b::AddOptions o;
    o.name = "box1";
    o.ssh = "root@127.0.0.1";
    o.ssh_port = port_;
    o.key = (dir_.path() / "id").string();
    o.kyv_binary = dir_.path() / "small-kyv";
    o.allow_from = {"10.0.0.0/8"};
    return o;
  }

  p::Provision run_of() const {
    return p::Provision::make("box1", p::Kind::Ssh, std::nullopt, nullptr, {}, [](const std::string&) {});
  }

  std::string bootstrap_error(const b::AddOptions& o, const p::Provision& run, const b::Limits& limits = {}) {
    try {
      b::run(o, ssh(), "CA\n", {"CERT\n", "KEY-SECRET-7f1c\n"}, dir_.path(), run, limits);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }

  fs::path local() const { return dir_.path() / "local/bin"; }
  std::string running_step(const p::Provision& run) const {
    for (const auto& s : run.view().steps) {
      if (s.state == p::StepState::Running) return s.id;
    }
    return "";
  }

  kyv_test::TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t sshd_ = -1;
};

TEST_F(LoopbackSsh, RunFeedsInputAndReportsExitsAndLimits) {
  const std::string input(5000000, 'x');
  EXPECT_EQ(ssh().run("count", "wc -c", input, std::chrono::seconds(60)), "5000000\n");
  // The host key was learned on first contact.
  EXPECT_NE(slurp(dir_.path() / "known_hosts").find("ssh-ed25519"), std::string::npos);

  try {
    ssh().run("noisy", "for i in $(seq 1 20); do echo line $i >&2; done; exit 3", {}, std::chrono::seconds(60));
    ADD_FAILURE();
  } catch (const Error& e) {
    std::string want = "noisy failed: exit 3: ";
    for (int i = 6; i <= 20; ++i) want += fmt::format("line {}{}", i, i < 20 ? "\n" : "");
    EXPECT_EQ(e.message(), want);
  }

  const auto started = std::chrono::steady_clock::now();
  try {
    ssh().run("check the box", "sleep 60", {}, std::chrono::milliseconds(1500));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "check the box failed: timed out after 1.5s");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(LoopbackSsh, BootstrapUploadsAndHandsTheScriptToBash) {
  // A stand-in bash keeps the script it was given and answers as the
  // install would.
  write_exe(local() / "bash", fmt::format("#!/bin/sh\n[ \"$*\" = -s ] || exec /bin/bash \"$@\"\n"
                                          "echo \"$*\" > {0}/bash.args\ncat > {0}/script\n"
                                          "echo installing\necho 'incus 6.0.1'\n",
                                          dir_.path().string()));
  auto run = run_of();
  const std::string last = b::run(options(), ssh(), "CA\n", {"CERT\n", "KEY-SECRET-7f1c\n"}, dir_.path(), run);
  EXPECT_EQ(last, "incus 6.0.1");
  EXPECT_EQ(slurp(dir_.path() / "bash.args"), "-s\n");
  const std::string script = slurp(dir_.path() / "script");
  const std::string own = slurp(dir_.path() / "small-kyv");
  const std::string digest = b::sha256_hex(own);
  // The upload lies where the script's check looks for it, whole.
  const auto at = script.find(digest + "  /tmp/kyv-agent.");
  ASSERT_NE(at, std::string::npos);
  const std::string path = script.substr(at + 66, script.find('\'', at) - at - 66);
  EXPECT_EQ(b::sha256_hex(slurp(path)), digest) << path;
  fs::remove(path);
  EXPECT_NE(script.find("KEY-SECRET-7f1c\nKYV_EOF\n"), std::string::npos);
  EXPECT_NE(script.find(fmt::format("ufw allow {}/tcp\n", port_)), std::string::npos);

  const auto v = run.view();
  std::vector<std::string> log = v.log;
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], fmt::format("checking the box: ssh root@127.0.0.1:{}", port_));
  EXPECT_EQ(log[1], std::string("Linux ") + kyv_server::servers::upgrade::own_arch());
  EXPECT_EQ(log[3].rfind(fmt::format("uploading kyv ({} MiB, sha256 {})", own.size() / 1048576, digest.substr(0, 16)), 0),
            0u);
  for (const auto& line : log) EXPECT_EQ(line.find("KEY-SECRET"), std::string::npos) << line;
  EXPECT_EQ(running_step(run), "install");
}

TEST_F(LoopbackSsh, BootstrapFailures) {
  const std::string foreign_arch =
      std::string(kyv_server::servers::upgrade::own_arch()) == "x86_64" ? "aarch64" : "x86_64";
  std::string foreign(64, '\0');
  foreign.replace(0, 4, "\x7f" "ELF");
  foreign[18] = foreign_arch == "x86_64" ? 62 : static_cast<char>(183);
  std::ofstream(dir_.path() / "foreign", std::ios::binary) << foreign;

  struct Case {
    std::string name;
    std::map<std::string, std::string> standins;  // /usr/local/bin name → script
    std::function<void(b::AddOptions&)> edit;
    std::string error;
    std::string step;
    // Only the hanging install runs into its limit; the others get room for
    // a loaded machine, where ssh alone can take seconds.
    std::chrono::seconds install = std::chrono::seconds(60);
  };
  const std::string log = dir_.path().string() + "/calls";
  const std::vector<Case> cases = {
      {"darwin", {{"uname", "#!/bin/sh\necho Darwin arm64\n"}}, nullptr,
       "server box1: kyv agents run on Linux x86_64 or aarch64, not Darwin arm64", "check"},
      {"three words", {{"uname", "#!/bin/sh\necho Linux x86_64 extra\n"}}, nullptr,
       "server box1: kyv agents run on Linux x86_64 or aarch64, not Linux x86_64 extra", "check"},
      {"foreign release",
       {{"mktemp", "#!/bin/sh\necho mktemp >> " + log + "\nexit 1\n"}},
       [&](b::AddOptions& o) {
         o.kyv_binary = dir_.path() / "foreign";
       },
       fmt::format("the kyv binary is for {}; the box is {}", foreign_arch, kyv_server::servers::upgrade::own_arch()),
       "binary"},
      {"odd upload path", {{"mktemp", "#!/bin/sh\necho /tmp/kyv-agent.ab\\$c\n"}}, nullptr,
       "upload kyv: unexpected path \"/tmp/kyv-agent.ab$c\"", "upload"},
      {"install fails",
       {{"bash", "#!/bin/sh\n[ \"$*\" = -s ] || exec /bin/bash \"$@\"\ncat >/dev/null\nfor i in 1 2 3; do echo step $i >&2; done\nexit 1\n"}}, nullptr,
       "install the agent failed: exit 1: step 1\nstep 2\nstep 3", "install"},
      {"install hangs", {{"bash", "#!/bin/sh\n[ \"$*\" = -s ] || exec /bin/bash \"$@\"\ncat >/dev/null\nexec sleep 30\n"}}, nullptr,
       "install the agent failed: timed out after 2s", "install", std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(local())) fs::remove(e.path());
    fs::remove(log);
    for (const auto& [name, text] : c.standins) write_exe(local() / name, text);
    auto o = options();
    if (c.edit) c.edit(o);
    auto run = run_of();
    b::Limits limits;
    limits.install = c.install;
    EXPECT_EQ(bootstrap_error(o, run, limits), c.error);
    EXPECT_EQ(running_step(run), c.step);
    if (c.name == "foreign release") {
      // The refusal comes before any upload. (The box's own session set-up
      // may run mktemp too, so the stand-in's log cannot tell.)
      for (const auto& line : run.view().log) EXPECT_FALSE(line.starts_with("uploading kyv")) << line;
    }
  }
  fs::remove("/tmp/kyv-agent.ab$c");

  // A box whose host key changes is refused from then on.
  for (const auto& e : fs::directory_iterator(local())) fs::remove(e.path());
  EXPECT_EQ(ssh().run("check the box", "true", {}, std::chrono::seconds(60)), "");
  stop_sshd();
  ASSERT_EQ(kyv_test::run_command(fmt::format("rm -f {0}/host {0}/host.pub && ssh-keygen -q -t ed25519 -N '' -f {0}/host",
                                              dir_.path().string()))
                .status,
            0);
  fs::remove(dir_.path() / "sshd.log");
  start_sshd();
  auto run = run_of();
  const std::string err = bootstrap_error(options(), run);
  EXPECT_EQ(err.rfind("check the box failed: exit 255: ", 0), 0u) << err;
  EXPECT_NE(err.find("Host key verification failed."), std::string::npos) << err;
}

TEST_F(LoopbackSsh, AddChecksTheRequestAndLeavesNothingWhenTheBootstrapFails) {
  kyv_test::TempDir state;
  auto fleet = kyv_server::servers::Servers::open(state.path());
  kyv_server::servers::ServerRecord taken;
  taken.name = "taken";
  taken.address = "10.0.0.9";
  fleet->add_record(taken);
  struct Case {
    std::function<void(b::AddOptions&)> edit;
    std::string result;  // the address, or the refusal
  };
  const std::vector<Case> cases = {
      {nullptr, "127.0.0.1"},
      {[](b::AddOptions& o) { o.address = "agent.example"; }, "agent.example"},
      {[](b::AddOptions& o) { o.name = "taken"; }, "server taken already exists"},
      {[](b::AddOptions& o) { o.name = "local"; },
       R"(server name "local": [a-z0-9-], starting with a letter, at most 40 characters, not "local")"},
      {[](b::AddOptions& o) { o.allow_from = {"10.0.0.0/8", "nope"}; }, R"(--allow-from "nope": an address or CIDR)"},
      {[](b::AddOptions& o) { o.address = "a_b"; }, R"(--address "a_b": a host name or an IP address)"},
      {[](b::AddOptions& o) { o.version = "1.0;x"; }, R"(version "1.0;x": a release number such as 1.8.0)"},
  };
  for (const auto& c : cases) {
    auto o = options();
    if (c.edit) c.edit(o);
    std::string got;
    try {
      got = fleet->check_add(o);
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.result);
  }

  write_exe(local() / "bash", "#!/bin/sh\n[ \"$*\" = -s ] || exec /bin/bash \"$@\"\ncat >/dev/null\necho broken >&2\nexit 1\n");
  std::vector<std::string> echoed;
  auto run = p::Provision::make("box1", p::Kind::Ssh, std::nullopt, nullptr, {},
                                [&](const std::string& l) { echoed.push_back(l); });
  try {
    fleet->add(options(), false, run);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "install the agent failed: exit 1: broken");
  }
  EXPECT_THROW(fleet->record("box1"), Error);
  EXPECT_FALSE(fs::exists(state.path() / "servers" / "tmp-box1"));
  // The host key went into the fleet's own known-hosts file.
  EXPECT_NE(slurp(state.path() / "servers" / "known_hosts").find("ssh-ed25519"), std::string::npos);
  for (const auto& l : echoed) EXPECT_EQ(l.find("PRIVATE KEY"), std::string::npos) << l;
}

// `kyv server add` as an admin types it, against `kyv serve`: the daemon
// bootstraps the loopback box over ssh in the background, and the command
// shows each step and log line until the install fails there.
TEST_F(LoopbackSsh, TheServerCommandFollowsTheBootstrapToItsEnd) {
  write_exe(local() / "bash",
            "#!/bin/sh\n[ \"$*\" = -s ] || exec /bin/bash \"$@\"\ncat >/dev/null\necho broken >&2\nexit 1\n");
  kyv_test::Sim sim;
  daemon_test::Serve control{sim};
  ASSERT_TRUE(control.start({}, false)) << control.err();
  auto kyv = [&](const std::string& args) {
    return kyv_test::run_kyv("cd " + daemon_test::shell_quote(dir_.path().string()) +
                                 " && env -u KYV_URL -u KYV_TOKEN -u KYV_ORG KYV_SERVE_SOCKET=" +
                                 daemon_test::shell_quote(control.socket().string()),
                             args + " </dev/null");
  };
  const std::string add =
      fmt::format("server add box1 --ssh root@127.0.0.1 --port {} --key ./id --kyv-binary ./small-kyv "
                  "--allow-from 10.0.0.0/8",
                  port_);
  const std::string failed =
      "kyv: add server box1 failed: install the agent failed: exit 1: broken (every step is idempotent: run the "
      "same command again to retry)\n";
  auto r = kyv(add);
  EXPECT_EQ(r.status, 1) << r.err << control.err();
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("bootstrapping box1 (a few minutes on a fresh box)\n==> Check the box over SSH\n"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with(failed)) << r.err;
  // Each step that started is announced once, in order, the heartbeat's never.
  std::vector<std::string> titles;
  std::istringstream lines(r.err);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("==> ")) titles.push_back(l.substr(4));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Check the box over SSH", "Get the kyv binary", "Upload kyv",
                                              "Install incus, the agent and its unit"}))
      << r.err;
  // Nothing of it was kept: the same command runs from the start again.
  EXPECT_EQ(kyv("server ls").out, "SERVER  KIND  ADDRESS  STATE  KYV  CPU  MEMORY  ORGS\n");
  auto again = kyv(add);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.ends_with(failed)) << again.err;
  EXPECT_EQ(control.stop(), 0) << control.err();
}

}  // namespace
