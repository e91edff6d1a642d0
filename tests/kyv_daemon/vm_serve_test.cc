// An org's dedicated VM through `kyv serve`, end to end on the simulator:
// org_create with a vm placement boots "vm-acme" on the control plane's
// host, copies this build of kyv in, runs the real install script there as
// root through the VM's guest agent, and registers the VM once its agent
// (started by the guest's systemctl from the installed unit) answers with
// the certificate just issued; then the org is made on it. The VM's image
// carries the box stand-ins and files of `box_image.h`; its incusd is a second
// simulator, bound at /var/lib/incus by the kyv-system project's default
// profile. The control plane runs in the simulator's network namespace,
// where the VM's address is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "kyv_core/json_parse.h"
#include "box_image.h"
#include "serve_support.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BootstrappedVm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/kvm", F_OK) != 0) GTEST_SKIP() << "this machine has no /dev/kvm: dedicated VMs need it";
    const json files = daemon_test::box_files();
    const auto r = sim_.request("POST", "/sim/remote-images",
                                json{{"server", "images.linuxcontainers.org"},
                                     {"protocol", "simplestreams"},
                                     {"aliases", {"ubuntu/24.04"}},
                                     {"type", "virtual-machine"},
                                     {"files", files}}
                                    .dump());
    ASSERT_LT(r.status, 400) << r.body;
    // The VM's own incusd, which its agent (user kyv) reaches as
    // incus-admin would.
    ::chmod(vm_incus_.dir().c_str(), 0755);
    ::chmod(vm_incus_.socket().c_str(), 0666);
    vm_incus_.add_image({"base"});
    sim_.create_project("kyv-system", {{"features.images", "false"},
                                       {"features.networks", "false"},
                                       {"features.profiles", "true"},
                                       {"features.storage.volumes", "true"}});
    const auto p = sim_.request(
        "PATCH", "/1.0/profiles/default?project=kyv-system",
        json{{"devices",
              {{"incus", {{"type", "disk"}, {"source", vm_incus_.dir().string()}, {"path", "/var/lib/incus"}}}}}}
            .dump());
    ASSERT_LT(p.status, 400) << p.body;

    control_.wrapper = {"/usr/bin/nsenter", "--net=" + sim_.get("/sim/netns").at("path").get<std::string>()};
    ASSERT_TRUE(control_.start({}, false)) << control_.err();
  }

  std::pair<int, json> tool(const std::string& name, const json& args) {
    const auto r = control_.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    json j = kyv_core::json_parse::parse_or_discarded(r.body);
    if (j.is_object() && j.contains("result")) j = j["result"];
    return {r.status, j};
  }

  fs::path vm_root() const { return sim_.rootfs("vm-acme", "kyv-system"); }

  kyv_test::Sim sim_;
  kyv_test::Sim vm_incus_{"unix.socket"};
  daemon_test::Serve control_{sim_};
};

TEST_F(BootstrappedVm, AnOrgsDedicatedVmBecomesAServerAndHoldsTheOrg) {
  const auto [status, started] =
      tool("org_create", {{"org", "acme"}, {"wait", false}, {"placement", {{"vm", {{"memory", "2GiB"}}}}}});
  ASSERT_EQ(status, 200) << started.dump() << control_.err();
  ASSERT_EQ(started["provision"]["state"], "running") << started.dump();

  // Followed through its run, step by step, to its end.
  json view;
  std::vector<std::string> seen;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        view = tool("server_provision_get", {{"name", "vm-acme"}}).second;
        for (const auto& s : view.value("steps", json::array())) {
          if (s["state"] != "pending" && std::find(seen.begin(), seen.end(), s["id"]) == seen.end()) {
            seen.push_back(s["id"]);
          }
        }
        return view.value("state", "") != "running";
      },
      std::chrono::minutes(10), std::chrono::milliseconds(200)))
      << view.dump();
  ASSERT_EQ(view["state"], "done") << view.dump(2) << control_.err() << slurp(vm_root() / "var/log/kyv-standins.log");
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
  const fs::path usr_local = vm_root().parent_path() / "usr-local";
  EXPECT_EQ(kyv_test::run_command("cmp " + (usr_local / "bin/kyv").string() + " " + kyv_test::kyv_binary().string())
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
  const std::string standins = slurp(vm_root() / "var/log/kyv-standins.log");
  const auto rule = standins.find("ufw allow proto tcp from 10.122.0.1 to any port 7443\n");
  EXPECT_NE(rule, std::string::npos) << standins;
  EXPECT_LT(rule, standins.find("ufw --force enable")) << standins;
  EXPECT_EQ(standins.find("apt-get"), std::string::npos) << standins;
  EXPECT_FALSE(fs::exists(vm_root() / "root/kyv-agent.upload"));

  // The org lives on the VM's agent: its project is in the VM's incusd.
  EXPECT_EQ(vm_incus_.request("GET", "/1.0/projects/kyv-acme").status, 200)
      << vm_incus_.get("/1.0/projects?recursion=1").dump();

  // The agent's private key went only through the exec's input.
  for (const std::string& text : {view.dump(), control_.err(), standins}) {
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  }
}

}  // namespace
