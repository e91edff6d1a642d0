// An org's dedicated VM made a fleet server through `kyv serve`, for tests
// of the VM and of what happens to it afterwards: the VM's image carries the
// box stand-ins and files of `box_image.h`; its incusd is a second
// simulator, bound at /var/lib/incus by the kyv-system project's default
// profile. The control plane runs in the simulator's network namespace,
// where the VM's address is, and is called as the local user. Skipped on a
// machine without /dev/kvm, where kyv refuses dedicated VMs.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "box_image.h"
#include "kyv_core/json_parse.h"
#include "serve_support.h"
#include "support/poll.h"

namespace daemon_test {

class DedicatedVm : public ::testing::Test {
 protected:
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void SetUp() override {
    if (::access("/dev/kvm", F_OK) != 0) GTEST_SKIP() << "this machine has no /dev/kvm: dedicated VMs need it";
    const nlohmann::json files = box_files();
    const auto r = sim_.request("POST", "/sim/remote-images",
                                nlohmann::json{{"server", "images.linuxcontainers.org"},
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
        nlohmann::json{
            {"devices",
             {{"incus", {{"type", "disk"}, {"source", vm_incus_.dir().string()}, {"path", "/var/lib/incus"}}}}}}
            .dump());
    ASSERT_LT(p.status, 400) << p.body;

    control_.wrapper = {"/usr/bin/nsenter", "--net=" + sim_.get("/sim/netns").at("path").get<std::string>()};
    ASSERT_TRUE(control_.start({}, false)) << control_.err();
  }

  // A tool call as the local user: its status and result.
  std::pair<int, nlohmann::json> tool(const std::string& name, const nlohmann::json& args) {
    const auto r = control_.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    nlohmann::json j = kyv_core::json_parse::parse_or_discarded(r.body);
    if (j.is_object() && j.contains("result")) j = j["result"];
    return {r.status, j};
  }

  // org_create of acme in its own VM, in the background and followed
  // through its run to its end: the run's last view; `seen` gets the steps
  // in the order they started.
  nlohmann::json add(std::vector<std::string>* seen = nullptr) {
    const auto [status, started] =
        tool("org_create", {{"org", "acme"}, {"wait", false}, {"placement", {{"vm", {{"memory", "2GiB"}}}}}});
    EXPECT_EQ(status, 200) << started.dump() << control_.err();
    EXPECT_EQ(started["provision"]["state"], "running") << started.dump();
    nlohmann::json view;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          view = tool("server_provision_get", {{"name", "vm-acme"}}).second;
          for (const auto& s : view.value("steps", nlohmann::json::array())) {
            if (seen && s["state"] != "pending" && std::find(seen->begin(), seen->end(), s["id"]) == seen->end()) {
              seen->push_back(s["id"]);
            }
          }
          return view.value("state", "") != "running";
        },
        std::chrono::minutes(10), std::chrono::milliseconds(200)))
        << view.dump();
    return view;
  }

  fs::path vm_root() const { return sim_.rootfs("vm-acme", "kyv-system"); }
  // The VM's /usr/local, a directory of its own beside its root.
  fs::path usr_local() const { return vm_root().parent_path() / "usr-local"; }
  std::string standins() const { return slurp(vm_root() / "var/log/kyv-standins.log"); }

  kyv_test::Sim sim_;
  kyv_test::Sim vm_incus_{"unix.socket"};
  Serve control_{sim_};
};

}  // namespace daemon_test
