// Staging a dedicated VM's upgrade through incusd, on a VM of the
// simulator: the binary pushed into the VM, the helper and its units
// refreshed, and the binary handed to the helper as the agent's apply
// would; a digest that does not match hands nothing over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
namespace upgrade = kyv_server::servers::upgrade;
using kyv_core::error::Error;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StageVm, HandsTheBinaryToTheVmsHelperThroughIncusd) {
  kyv_test::Sim sim;
  kyv_core::client::Client c;
  c.socket = sim.socket();
  sim.create_project("kyv-system");
  sim.add_instance("vm-acme", "kyv-system", "Running", "virtual-machine",
                   {{"config", {{"user.kyv.dedicated-vm", "acme"}}}});
  const fs::path root = sim.rootfs("vm-acme", "kyv-system");
  // The agent's account, as the VM's install made it.
  std::ofstream(root / "etc/passwd", std::ios::app) << "kyv:x:991:991::/var/lib/kyv:/usr/sbin/nologin\n";
  std::ofstream(root / "etc/group", std::ios::app) << "kyv:x:991:\n";
  const fs::path staging = root / "var/lib/kyv/state/upgrade";
  fs::create_directories(staging);
  // What the agent's user could leave in its directory for root to write
  // through.
  std::ofstream(root / "etc/victim") << "kept\n";
  fs::create_symlink("/etc/victim", staging / "sha256");
  fs::create_symlink("/etc/victim", staging / "request");

  std::string binary(1 << 20, '\0');
  binary.replace(0, 4, "\x7f" "ELF");
  binary[18] = 62;
  for (std::size_t i = 64; i < binary.size(); ++i) binary[i] = static_cast<char>(i % 251);
  const std::string sha = kyv_server::servers::bootstrap::sha256_hex(binary);
  const kyv_server::servers::store::VmRecord vm{kyv_core::org::OrgId::parse("acme"), "kyv-system", "vm-acme", 2,
                                                "4GiB", "40GiB"};

  // Another digest: the check in the VM fails and nothing is handed over.
  const std::string other(64, 'a');
  try {
    upgrade::stage_vm(c, vm, binary, other);
    ADD_FAILURE() << "staged";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("stage the upgrade in VM vm-acme failed: exit 1: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find("FAILED"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(fs::exists(staging / "kyv.new"));
  EXPECT_TRUE(fs::is_symlink(staging / "sha256"));

  upgrade::stage_vm(c, vm, binary, sha);
  struct stat st {};
  ASSERT_EQ(::lstat((staging / "kyv.new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 991u);
  EXPECT_EQ(slurp(staging / "kyv.new"), binary);
  ASSERT_EQ(::lstat((staging / "sha256").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 991u);
  EXPECT_EQ(slurp(staging / "sha256"), sha + "\n");
  EXPECT_EQ(slurp(root / "etc/victim"), "kept\n");
  EXPECT_FALSE(fs::exists(root / "root/kyv-agent.upgrade"));
  // The helper and its units are this build's.
  const fs::path usr_local = root.parent_path() / "usr-local";
  EXPECT_EQ(slurp(usr_local / "lib/kyv/agent-upgrade"), upgrade::helper_script());
  EXPECT_TRUE(fs::exists(root / "etc/systemd/system/kyv-agent-upgrade.path"));
  EXPECT_TRUE(fs::exists(root / "etc/systemd/system/kyv-agent-upgrade.service"));
  // The request started it: it took the binary (which does not run here)
  // and reported on this digest.
  json result;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        result = kyv_core::json_parse::parse_or_discarded(slurp(staging / "result"));
        return result.is_object() && result.value("sha256", "") == sha;
      },
      std::chrono::seconds(60)))
      << result;
  EXPECT_FALSE(fs::exists(staging / "request"));

  // A digest that is not lower-case hex never reaches the VM's shell.
  sim.clear_log();
  try {
    upgrade::stage_vm(c, vm, binary, "'; reboot; '");
    ADD_FAILURE() << "staged";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "sha256 \"'; reboot; '\": 64 lower-case hex digits");
  }
  EXPECT_TRUE(sim.log().empty());
}

}  // namespace
