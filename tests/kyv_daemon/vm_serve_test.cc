// An org's dedicated VM through `kyv serve`, end to end on the simulator:
// org_create with a vm placement boots "vm-acme" on the control plane's
// host, copies this build of kyv in, runs the real install script there as
// root through the VM's guest agent, and registers the VM once its agent
// (started by the guest's systemctl from the installed unit) answers with
// the certificate just issued; then the org is made on it (the VM and its
// incusd as `bootstrapped_vm.h` sets them up).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "bootstrapped_vm.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using BootstrappedVm = daemon_test::DedicatedVm;

TEST_F(BootstrappedVm, AnOrgsDedicatedVmBecomesAServerAndHoldsTheOrg) {
  std::vector<std::string> seen;
  const json view = add(&seen);
  ASSERT_EQ(view["state"], "done") << view.dump(2) << control_.err() << standins();
  EXPECT_EQ(seen, (std::vector<std::string>{"support", "vm", "boot", "upload", "install", "agent", "org"}));
  const std::vector<std::string> log = view["log"];
  auto has = [&](const std::string& prefix) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  for (const char* line : {"creating VM vm-acme in project kyv-system", "VM vm-acme is up at 10.122.0.",
                           "copying kyv into the VM (", "waiting for the agent on 10.122.0.", "server vm-acme is up",
                           "org acme runs in its own VM"}) {
    EXPECT_TRUE(has(line)) << line << "\n" << view.dump(2);
  }

  // The server's record: the VM's pinned address, the bridge as the only
  // source let through, the issued certificate, the agent's version.
  const auto [shown_status, shown] = tool("server_show", {{"name", "vm-acme"}});
  ASSERT_EQ(shown_status, 200) << shown.dump();
  const json inst = sim_.get("/1.0/instances/vm-acme?project=kyv-system");
  EXPECT_EQ(shown["address"], inst["devices"]["eth0"]["ipv4.address"]) << shown.dump(2);
  EXPECT_EQ(shown["allow_from"], json::array({"10.122.0.1"})) << shown.dump(2);
  EXPECT_EQ(shown["kyv_version"], "1.8.0") << shown.dump(2);
  EXPECT_EQ(shown["kind"], "vm");
  EXPECT_EQ(shown["orgs"], json::array({"acme"})) << shown.dump(2);

  // In the VM: this build installed, the agent's user, its files and unit,
  // the firewall rules before ufw's enable, and the agent serving.
  EXPECT_EQ(kyv_test::run_command("cmp " + (usr_local() / "bin/kyv").string() + " " + kyv_test::kyv_binary().string())
                .status,
            0);
  EXPECT_NE(slurp(vm_root() / "etc/passwd").find("\nkyv:"), std::string::npos) << slurp(vm_root() / "etc/passwd");
  const std::string groups = slurp(vm_root() / "etc/group");
  EXPECT_NE(groups.find("\nkyv:"), std::string::npos) << groups;
  EXPECT_NE(groups.find("\nincus-admin:x:990:kyv\n"), std::string::npos) << groups;
  for (const char* f : {"etc/subuid", "etc/subgid"}) {
    const std::string text = slurp(vm_root() / f);
    EXPECT_EQ(text.find("root:1000000:1000000000\n"), text.rfind("root:1000000:1000000000\n")) << text;
    EXPECT_NE(text.find("root:1000000:1000000000\n"), std::string::npos) << text;
  }
  struct stat st {};
  ASSERT_EQ(::stat((vm_root() / "etc/kyv-agent/ca.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((vm_root() / "etc/kyv-agent/tls.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(st.st_uid, 0u);
  const std::string unit = slurp(vm_root() / "etc/systemd/system/kyv-agent.service");
  EXPECT_NE(unit.find("ExecStart=/usr/local/bin/kyv serve --agent --agent-listen 0.0.0.0:7443 "), std::string::npos)
      << unit;
  EXPECT_TRUE(fs::exists(vm_root() / "etc/systemd/system/kyv-agent-upgrade.path"));
  const std::string log_of_standins = standins();
  const auto rule = log_of_standins.find("ufw allow proto tcp from 10.122.0.1 to any port 7443\n");
  EXPECT_NE(rule, std::string::npos) << log_of_standins;
  EXPECT_LT(rule, log_of_standins.find("ufw --force enable")) << log_of_standins;
  EXPECT_EQ(log_of_standins.find("apt-get"), std::string::npos) << log_of_standins;
  EXPECT_FALSE(fs::exists(vm_root() / "root/kyv-agent.upload"));

  // The org lives on the VM's agent: its project is in the VM's incusd.
  EXPECT_EQ(vm_incus_.request("GET", "/1.0/projects/kyv-acme").status, 200)
      << vm_incus_.get("/1.0/projects?recursion=1").dump();

  // The agent's private key went only through the exec's input.
  for (const std::string& text : {view.dump(), control_.err(), log_of_standins}) {
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
