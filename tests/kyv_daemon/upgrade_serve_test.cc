// server_upgrade through the control plane's `kyv serve`, against an agent
// on a stand-in box: a private mount namespace whose /usr/local, /var/lib,
// /etc/systemd/system and account files are this test's, where a small
// shell plays systemd (the agent's unit restarts it, the helper's path
// unit runs the real root helper when "request" appears) and systemctl is
// a stand-in that stops the agent for its restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/poll.h"
#include "support/tun_link.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
using kyv_core::error::Error;
using nlohmann::json;

constexpr unsigned kKyvUid = 64990;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_exe(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0755);
}

class UpgradeServe : public ::testing::Test {
 protected:
  void SetUp() override {
    fleet_ = servers::Servers::open(control_.state());
    port_ = static_cast<std::uint16_t>(kyv_test::free_port());
    const fs::path b = box_.path();
    for (const char* d : {"usr_local/bin", "usr_local/sbin", "usr_local/lib/kyv", "var_lib/kyv/state/upgrade",
                          "systemd", "tls"}) {
      fs::create_directories(b / d);
    }
    for (const char* d : {"usr_local", "usr_local/bin", "usr_local/sbin", "usr_local/lib", "usr_local/lib/kyv",
                          "var_lib", "systemd"}) {
      ::chmod((b / d).c_str(), 0755);
    }
    std::ofstream(b / "passwd") << slurp("/etc/passwd")
                                << fmt::format("kyv:x:{0}:{0}::/var/lib/kyv:/usr/sbin/nologin\n", kKyvUid);
    std::ofstream(b / "group") << slurp("/etc/group") << fmt::format("kyv:x:{}:\n", kKyvUid);
    std::ofstream(b / "systemd/kyv-agent-upgrade.path") << "[Path]\n";
    write_exe(b / "usr_local/lib/kyv/agent-upgrade", servers::upgrade::helper_script());
    install_agent_binary();
    write_exe(b / "usr_local/sbin/systemctl",
              "#!/bin/sh\necho \"$*\" >> /var/lib/kyv/systemctl.log\n"
              "[ \"$*\" = 'restart kyv-agent.service' ] && kill -TERM \"$(cat /var/lib/kyv/agent.pid)\"\nexit 0\n");
    write_exe(b / "usr_local/lib/kyv/systemd",
              fmt::format("#!/bin/bash\nset -u\nexec >>/var/lib/kyv/systemd.log 2>&1\nd=/var/lib/kyv/state/upgrade\n"
                          // The agent's unit: Restart=always.
                          "( while [ ! -e /var/lib/kyv/stop ]; do\n"
                          "    /usr/local/bin/kyv serve --agent --agent-listen {}:{} --agent-tls {} "
                          "--state-dir /var/lib/kyv/state --serve-socket /var/lib/kyv/serve.sock "
                          ">> /var/lib/kyv/agent.err 2>&1 &\n"
                          "    echo $! > /var/lib/kyv/agent.pid\n    wait $!\n"
                          "    echo exited >> /var/lib/kyv/agent.err\n"
                          "    [ -e /var/lib/kyv/stop ] || sleep 1\n  done ) &\n"
                          // The helper's path unit, with its window shortened.
                          "while [ ! -e /var/lib/kyv/stop ]; do\n"
                          "  [ -e $d/request ] && KYV_UPGRADE_WINDOW={} /usr/local/lib/kyv/agent-upgrade "
                          ">> /var/lib/kyv/helper.log 2>&1\n  sleep 0.2\ndone\nwait\n",
                          address_, port_, (b / "tls").string(), window_));
    // The agent runs as root here (its socket's directory is root's); the
    // staging directory is the agent's user's, as the helper expects.
    ::chown((b / "var_lib/kyv/state/upgrade").c_str(), kKyvUid, kKyvUid);
    ::chmod((b / "var_lib/kyv/state/upgrade").c_str(), 0700);

    const auto [cert, key] = fleet_->ca().issue_server("box1", address_);
    std::ofstream(b / "tls/ca.crt") << fleet_->ca().cert_pem();
    std::ofstream(b / "tls/tls.crt") << cert;
    std::ofstream(b / "tls/tls.key") << key;
    servers::ServerRecord r;
    r.name = "box1";
    r.address = address_;
    r.port = port_;
    r.ssh = "root@127.0.0.1";
    r.fingerprint = servers::pki::fingerprint_pem(cert);
    r.kyv_version = "1.8.0";
    fleet_->add_record(r);
    {
      auto store = kyv_server::auth::AuthStore::open_with(control_.state() / "kyv.db", {});
      auto a = store->create_user("ops@example.com", "ops", std::nullopt, true);
      admin_ = store->create_api_token_scoped(a.id, std::nullopt, "fleet", std::nullopt, {}).secret;
    }
    start_box();
    ASSERT_TRUE(kyv_test::eventually([&] { return beat().is_object(); }, std::chrono::seconds(60)))
        << slurp(b / "var_lib/kyv/agent.err");
  }

  // The box's processes (its systemd, the agent, a helper) form one
  // process group.
  void TearDown() override {
    if (box_pid_ <= 0) return;
    ::kill(-box_pid_, SIGKILL);
    int st = 0;
    ::waitpid(box_pid_, &st, 0);
  }

  // The agent's binary: this build, linked rather than copied.
  virtual void install_agent_binary() {
    fs::create_hard_link(kyv_test::kyv_binary(), box_.path() / "usr_local/bin/kyv");
  }

  void start_box() {
    const std::string b = box_.path().string();
    const std::string inner = fmt::format(
        "mount --bind {0}/usr_local /usr/local && mount --bind {0}/var_lib /var/lib && "
        "mount --bind {0}/systemd /etc/systemd/system && mount --bind {0}/passwd /etc/passwd && "
        "mount --bind {0}/group /etc/group && exec /bin/bash /usr/local/lib/kyv/systemd",
        b);
    std::vector<std::string> args = link_ ? link_->enter(kyv_test::TunLink::Side::Far) : std::vector<std::string>{};
    for (std::string a : {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c"}) args.push_back(a);
    args.push_back(inner);
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim_.socket().string(), "HOME=/var/lib/kyv",
                                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    if (const char* a = ::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + a);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawn(&box_pid_, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0);
  }

  // The agent's heartbeat as this process's fleet client sees it; null
  // while it does not answer.
  json beat() const {
    json hb;
    auto get = [&] {
      try {
        hb = fleet_->client("box1").internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(5));
      } catch (const Error&) {
      }
    };
    if (link_) {
      link_->run_in(kyv_test::TunLink::Side::Near, get);
    } else {
      get();
    }
    return hb;
  }

  fs::path staging() const { return box_.path() / "var_lib/kyv/state/upgrade"; }
  std::string agent_err() const { return slurp(box_.path() / "var_lib/kyv/agent.err"); }
  std::string helper_log() const { return slurp(box_.path() / "var_lib/kyv/helper.log"); }

  // A tool call with the platform admin's token, or as the local user.
  std::pair<int, json> tool(const std::string& name, const json& args, bool local = false) {
    const auto r = local ? control_.curl_unix("POST", "/api/v1/tools/" + name, args.dump())
                         : control_.curl_tcp("POST", "/api/v1/tools/" + name,
                                             {"Authorization: Bearer " + admin_, "Content-Type: application/json"},
                                             args.dump());
    json j = kyv_core::json_parse::parse_or_discarded(r.body);
    if (j.is_object() && j.contains("result")) j = j["result"];
    return {r.status, j};
  }

  kyv_test::Sim sim_;
  daemon_test::Serve control_{sim_};
  kyv_test::TempDir box_;
  // Set before SetUp: the box behind a link of its own, at its far end.
  std::unique_ptr<kyv_test::TunLink> link_;
  std::string address_ = "127.0.0.1";
  std::uint16_t port_ = 0;
  pid_t box_pid_ = -1;
  // The helper's confirmation window, in seconds.
  int window_ = 4;
  std::shared_ptr<servers::Servers> fleet_;
  std::string admin_;
};

TEST_F(UpgradeServe, SameBuildAllAndRefusedReleases) {
  servers::ServerRecord gone;
  gone.name = "box2";
  gone.address = "127.0.0.1";
  gone.port = static_cast<std::uint16_t>(kyv_test::free_port());
  fleet_->add_record(gone);
  ASSERT_TRUE(control_.start()) << control_.err();
  const std::string build = beat()["build"];

  // The control plane's own build is what the agent runs: nothing staged.
  auto [same_status, same] = tool("server_upgrade", {{"name", "box1"}});
  ASSERT_EQ(same_status, 200) << same << control_.err();
  EXPECT_EQ(same, json({{"name", "box1"},
                        {"upgraded", false},
                        {"from", {{"kyv", "1.8.0"}, {"build", build}}},
                        {"to", {{"kyv", "1.8.0"}, {"build", build}}},
                        {"note", "already runs this build"}}));

  // Every server in turn: the one nobody answers for fails alone.
  auto [all_status, all] = tool("server_upgrade", {{"all", true}});
  ASSERT_EQ(all_status, 200) << all;
  ASSERT_EQ(all["servers"].size(), 2u) << all;
  EXPECT_EQ(all["servers"][0], same);
  EXPECT_EQ(all["servers"][1]["name"], "box2");
  EXPECT_EQ(all["servers"][1]["upgraded"], false);
  EXPECT_TRUE(all["servers"][1]["error"].get<std::string>().starts_with("server box2 does not answer ("))
      << all;
  EXPECT_EQ(all["failed"], 1);

  // A release of this build (which has no release site) is refused the
  // same way with or without its "v"; nothing reaches the staging routes.
  auto [release_status, release] = tool("server_upgrade", {{"name", "box1"}, {"version", "1.8.0"}});
  EXPECT_EQ(release_status, 400) << release;
  EXPECT_NE(release.dump().find("this kyv was built without a release site"), std::string::npos) << release;
  const std::string refusal = release.dump();
  EXPECT_EQ(tool("server_upgrade", {{"name", "box1"}, {"version", "vv1.8.0"}}).second.dump(), refusal);
  EXPECT_EQ(agent_err().find("staged an upgrade"), std::string::npos) << agent_err();
  EXPECT_FALSE(fs::exists(staging() / "kyv.new.part"));

  // A path on the control plane's host is for the local user only.
  auto [path_status, path] = tool("server_upgrade", {{"name", "box1"}, {"kyv_binary", "/bin/true"}});
  EXPECT_EQ(path_status, 403) << path;
  EXPECT_EQ(control_.stop(), 0) << control_.err();
}

TEST_F(UpgradeServe, TheHelperRefusesOrRollsBackWithoutTheControlPlane) {
  ASSERT_TRUE(control_.start()) << control_.err();
  const std::string old = beat()["build"];
  kyv_test::TempDir files;
  // An executable that fails `--version`: the helper refuses it and the
  // tool says so without waiting for a rollback.
  fs::copy_file("/bin/false", files.path() / "false");
  auto [refused_status, refused] = tool("server_upgrade", {{"name", "box1"}, {"kyv_binary", (files.path() / "false").string()}}, true);
  EXPECT_NE(refused_status, 200);
  EXPECT_NE(refused.dump().find(
                "upgrade server box1 failed: the server's upgrade helper refused it: the staged binary does not run"),
            std::string::npos)
      << refused << helper_log();
  EXPECT_NE(agent_err().find("kyv serve: staged an upgrade to build " +
                             servers::bootstrap::sha256_hex(slurp("/bin/false"))),
            std::string::npos);
  EXPECT_EQ(beat()["build"], old);

  // One that runs `--version` but is no agent: installed, the agent
  // restarted on it, and with the control plane gone the helper's window
  // passes unconfirmed and the previous binary comes back.
  fs::copy_file("/bin/true", files.path() / "true");
  const std::string sha = servers::bootstrap::sha256_hex(slurp("/bin/true"));
  std::thread call([&] { tool("server_upgrade", {{"name", "box1"}, {"kyv_binary", (files.path() / "true").string()}}, true); });
  const bool restarting = kyv_test::eventually(
      [&] { return helper_log().find("kyv-agent-upgrade: restarting") != std::string::npos; },
      std::chrono::seconds(120));
  control_.stop(SIGKILL);
  call.join();
  ASSERT_TRUE(restarting) << helper_log() << agent_err();
  json hb;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        hb = beat();
        return hb.is_object() && hb["upgrade"]["last"].is_object() &&
               hb["upgrade"]["last"]["state"] == "rolled_back";
      },
      std::chrono::seconds(120)))
      << helper_log() << agent_err();
  EXPECT_EQ(hb["build"], old);
  EXPECT_EQ(hb["upgrade"]["last"]["sha256"], sha);
  EXPECT_EQ(hb["upgrade"]["last"]["message"], "the new agent was not confirmed within 4 s: the previous binary is back");
  EXPECT_EQ(fs::file_size(box_.path() / "usr_local/bin/kyv"), fs::file_size(kyv_test::kyv_binary()));
  EXPECT_EQ(slurp(box_.path() / "var_lib/kyv/systemctl.log"),
            "reset-failed kyv-agent.service\nrestart kyv-agent.service\n"
            "reset-failed kyv-agent.service\nrestart kyv-agent.service\n");

  // The restarted control plane sees the rollback in the server's health.
  ASSERT_TRUE(control_.start()) << control_.err();
  json shown;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        shown = tool("server_show", {{"name", "box1"}}).second;
        return shown.dump().find("rolled_back") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << shown;
  EXPECT_EQ(control_.stop(), 0) << control_.err();
}

// The agent starts on this build; a kyv of this tree small enough to stage
// (built without the sanitizers, so another build id) replaces it, the new
// agent answers and is confirmed.
class UpgradeServeToOwnBuild : public UpgradeServe {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kyv_test::stageable_kyv_binary()))
        << "no " << kyv_test::stageable_kyv_binary() << ": build the target kyv_stageable";
    // Room for the old agent's stop and the new one's start.
    window_ = 120;
    UpgradeServe::SetUp();
  }
};

TEST_F(UpgradeServeToOwnBuild, StagesRestartsAndConfirms) {
  ASSERT_TRUE(control_.start()) << control_.err();
  const std::string before = beat()["build"];
  const std::string own = servers::upgrade::file_sha256(kyv_test::stageable_kyv_binary());
  ASSERT_NE(before, own);
  // A path on the control plane's host: the local user's to give.
  auto [status, answer] =
      tool("server_upgrade", {{"name", "box1"}, {"kyv_binary", kyv_test::stageable_kyv_binary().string()}}, true);
  ASSERT_EQ(status, 200) << answer << helper_log() << agent_err();
  EXPECT_EQ(answer, json({{"name", "box1"},
                          {"upgraded", true},
                          {"from", {{"kyv", "1.8.0"}, {"build", before}}},
                          {"to", {{"kyv", "1.8.0"}, {"build", own}}}}));
  ASSERT_TRUE(kyv_test::eventually([&] {
    const json hb = beat();
    return hb.is_object() && hb["upgrade"]["last"].is_object() && hb["upgrade"]["last"]["state"] == "done";
  })) << helper_log();
  EXPECT_EQ(beat()["build"], own);
  EXPECT_NE(agent_err().find("kyv serve: the control plane confirmed build " + own), std::string::npos);
  EXPECT_EQ(control_.stop(), 0) << control_.err();
}

}  // namespace

namespace {

// 40 MiB through stage_mtls over a link with 20 ms of delay toward the box
// and 1% of its packets lost: every chunk's connection, handshake and
// request cross it whole, and the upgrade goes to its end. The new build is
// a kyv an agent can stage with bytes appended (to 40 MiB at least), and
// is confirmed.
class UpgradeServeOverASlowLink : public UpgradeServe {
 protected:
  static constexpr std::uintmax_t kSize = 40 * 1048576;

  void SetUp() override {
    const fs::path small = kyv_test::stageable_kyv_binary();
    ASSERT_TRUE(fs::is_regular_file(small)) << "no " << small << ": build the target kyv_stageable";
    link_ = std::make_unique<kyv_test::TunLink>();
    ASSERT_TRUE(link_->ok()) << link_->error();
    address_ = kyv_test::TunLink::kFar;
    fs::copy_file(small, files_.path() / "kyv");
    std::string pad(std::max(kSize, fs::file_size(small) + 1) - fs::file_size(small), '\0');
    std::mt19937 rng(72);
    for (char& c : pad) c = static_cast<char>(rng());
    std::ofstream(files_.path() / "kyv", std::ios::binary | std::ios::app) << pad;
    window_ = 120;
    UpgradeServe::SetUp();
    link_->shape(std::chrono::milliseconds(20), 10);
  }

  kyv_test::TempDir files_;
};

TEST_F(UpgradeServeOverASlowLink, A40MiBUpgradeCompletes) {
  const fs::path next = files_.path() / "kyv";
  const std::string sha = servers::upgrade::file_sha256(next);
  const std::string before = beat()["build"];
  json answer;
  std::string error;
  link_->run_in(kyv_test::TunLink::Side::Near, [&] {
    try {
      answer = fleet_->upgrade(kyv_core::client::Client{}, "box1", servers::upgrade::Binary{next});
    } catch (const Error& e) {
      error = e.message();
    }
  });
  EXPECT_GT(link_->dropped(), 0u);
  ASSERT_EQ(error, "") << helper_log() << agent_err();
  EXPECT_EQ(answer, json({{"name", "box1"},
                          {"upgraded", true},
                          {"from", {{"kyv", "1.8.0"}, {"build", before}}},
                          {"to", {{"kyv", "1.8.0"}, {"build", sha}}}}));
  EXPECT_EQ(fleet_->record("box1").kyv_version, "1.8.0");
  EXPECT_NE(agent_err().find("kyv serve: staged an upgrade to build " + sha), std::string::npos) << agent_err();
}

}  // namespace
