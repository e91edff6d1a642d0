// Plain OpenSSH as a user runs it after `kyv ssh-config`: the real binary
// against kyv serve on the simulator, the guest's own sshd behind the
// daemon's SSH gateway, and nothing on ssh's command line but the written
// file and the alias.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_daemon/serve_support.h"
#include "kyv_server/auth/store.h"
#include "support/guest_sshd.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

class SshEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_image({"debian/12"});
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto org = kyv_core::org::OrgId::default_org();
      store->ensure_org(org);
      auto member = store->create_user("member@example.com", "member", std::nullopt, false);
      store->set_member(org, member.id, kyv_server::auth::Role::Member);
      auto token = store->create_api_token_scoped(member.id, org, "m", std::nullopt, {});
      std::ofstream(dir_.path() / "token") << token.secret << "\n";
    }
    ASSERT_TRUE(serve_.start()) << serve_.err();
    auto gen = kyv_test::run_command("ssh-keygen -q -t ed25519 -N '' -C laptop -f " +
                                     shell_quote((dir_.path() / "id").string()) + " </dev/null 2>&1");
    ASSERT_EQ(gen.status, 0) << gen.out;
    auto added = kyv("key add id.pub --user member@example.com --state-dir " + shell_quote(serve_.state().string()));
    ASSERT_EQ(added.status, 0) << added.err;
    auto c = serve_.curl_unix("POST", "/api/v1/tools/sandbox_create",
                              json{{"spec", {{"container_name", "web"}, {"image", "debian/12"}}}}.dump());
    ASSERT_EQ(c.status, 200) << c.body;
    kyv_test::prepare_guest_sshd(guest());
  }

  fs::path guest() const { return sim_.rootfs("web", "kyv-default"); }
  // ssh and the ProxyCommand it starts see the daemon's socket and no URL.
  std::string env() const {
    return "cd " + shell_quote(dir_.path().string()) + " && env -u KYV_ORG -u KYV_URL -u KYV_TOKEN KYV_SERVE_SOCKET=" +
           shell_quote(serve_.socket().string());
  }
  KyvRun kyv(const std::string& args) const { return kyv_test::run_kyv(env(), args + " </dev/null"); }
  kyv_test::CommandResult sh(const std::string& command) const {
    return kyv_test::run_command(env() + " sh -c " + shell_quote("{ " + command + "; } </dev/null 2>&1"));
  }
  std::string ssh_g(const std::string& key) const {
    return sh("ssh -G -F cfg web.default.kyv 2>/dev/null | grep -i '^" + key + " '").out;
  }
  // The written file, the alias, and no prompt to wait on.
  kyv_test::CommandResult ssh(const std::string& remote) const {
    return sh("ssh -F cfg -o BatchMode=yes web.default.kyv " + shell_quote(remote));
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  kyv_test::TempDir dir_;
};

TEST_F(SshEndToEnd, ConfigPinsTheRealHostKeysForSshAndScp) {
  const std::string config = "ssh-config default/web --as member@example.com --identity id --known-hosts kh -o cfg";
  auto first = kyv(config);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("default/web has no SSH host keys yet"), std::string::npos) << first.err;
  EXPECT_EQ(ssh_g("stricthostkeychecking"), "stricthostkeychecking accept-new\n");
  EXPECT_EQ(ssh_g("user"), "user debian\n");
  auto hi = ssh("echo hi from $(id -un)");
  ASSERT_EQ(hi.status, 0) << hi.out << serve_.err();
  EXPECT_NE(hi.out.find("hi from debian"), std::string::npos) << hi.out;

  // The first connection made the keys: a second run pins them, keeping
  // what else kyv's known_hosts holds.
  std::ofstream(dir_.path() / "kh", std::ios::app)
      << "other.host ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"
      << std::flush;
  auto second = kyv(config);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("no SSH host keys"), std::string::npos) << second.err;
  EXPECT_EQ(ssh_g("stricthostkeychecking"), "stricthostkeychecking true\n");
  EXPECT_EQ(sh("ssh-keygen -F web.default.kyv -f kh").status, 0);
  // Every key sshd offers is pinned, as ssh itself would have recorded it.
  auto fp = sh("ssh-keygen -lf " + shell_quote((guest() / "etc/ssh/ssh_host_ed25519_key.pub").string()) +
               " | cut -d' ' -f2");
  EXPECT_NE(sh("ssh-keygen -lf kh").out.find(fp.out.substr(0, fp.out.size() - 1)), std::string::npos) << fp.out;
  EXPECT_NE(sh("cat kh").out.find("other.host ssh-ed25519"), std::string::npos);
  auto pinned = ssh("true");
  EXPECT_EQ(pinned.status, 0) << pinned.out;

  ASSERT_EQ(sh("head -c 1048576 /dev/urandom > f").status, 0);
  auto copied = sh("scp -q -F cfg -o BatchMode=yes f web.default.kyv:f && scp -q -F cfg -o BatchMode=yes "
                   "web.default.kyv:f back && cmp f back");
  EXPECT_EQ(copied.status, 0) << copied.out;

  // New host keys in the guest (the gateway makes them again when missing):
  // ssh refuses the instance now.
  for (const auto& e : fs::directory_iterator(guest() / "etc/ssh")) {
    if (e.path().filename().string().starts_with("ssh_host_")) fs::remove(e.path());
  }
  auto changed = ssh("echo got in");
  EXPECT_EQ(changed.status, 255) << changed.out;
  EXPECT_EQ(changed.out.find("got in"), std::string::npos) << changed.out;
  EXPECT_NE(changed.out.find("Host key verification failed"), std::string::npos) << changed.out;
  EXPECT_TRUE(fs::exists(guest() / "etc/ssh/ssh_host_ed25519_key.pub"));
}

// Through the daemon's URL with a token file: the account's own keys, and
// none once `kyv key rm` has taken the one it had.
TEST_F(SshEndToEnd, ThroughTheUrlWithATokenFileUntilTheKeyIsRemoved) {
  const std::string remote = fmt::format(" --url http://127.0.0.1:{} --token-file token", serve_.port());
  auto cfg = kyv("ssh-config default/web --identity id --known-hosts kh -o cfg" + remote);
  ASSERT_EQ(cfg.status, 0) << cfg.err;
  EXPECT_EQ(cfg.err.find("KYV_TOKEN"), std::string::npos) << cfg.err;
  EXPECT_NE(ssh_g("proxycommand").find("--token-file " + (dir_.path() / "token").string()), std::string::npos)
      << ssh_g("proxycommand");
  // ssh runs where no daemon socket is: the URL is the only way in.
  auto in = kyv_test::run_command("cd " + shell_quote(dir_.path().string()) +
                                  " && env -u KYV_ORG -u KYV_URL -u KYV_TOKEN KYV_SERVE_SOCKET=/nonexistent "
                                  "ssh -F cfg -o BatchMode=yes web.default.kyv 'echo via-url; exit 4' </dev/null 2>&1");
  EXPECT_EQ(in.status, 4) << in.out << serve_.err();
  EXPECT_NE(in.out.find("via-url"), std::string::npos) << in.out;

  auto listed = kyv("key ls --json" + remote);
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto keys = json::parse(listed.out)["ssh_keys"];
  ASSERT_EQ(keys.size(), 1u) << listed.out;
  auto removed = kyv("key rm " + keys[0]["id"].dump() + remote);
  ASSERT_EQ(removed.status, 0) << removed.err;
  auto refused = ssh("echo got in");
  EXPECT_EQ(refused.status, 255) << refused.out;
  EXPECT_EQ(refused.out.find("got in"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("has no SSH keys"), std::string::npos) << refused.out;
}

}  // namespace
