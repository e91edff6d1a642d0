// A bare box made a fleet server through `kyv serve`, for tests of what
// happens to a bootstrapped machine afterwards: the box is a guest of the
// simulator (its own /etc, accounts, systemctl and address on the bridge)
// from an image with the stand-ins of `box_image.h`, its sshd started by a
// unit at boot and root's key authorized; its incusd is a second simulator
// bound at /var/lib/incus. The control plane runs in the simulator's
// network namespace, where the box's address is, and is called as the
// local user.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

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

class BareBox : public ::testing::Test {
 protected:
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void SetUp() override {
    const auto keys = kyv_test::run_command(fmt::format(
        "ssh-keygen -q -t ed25519 -N '' -f {0}/id && ssh-keygen -q -t ed25519 -N '' -f {0}/host 2>&1",
        keys_.path().string()));
    ASSERT_EQ(keys.status, 0) << keys.out;
    netns_ = sim_.get("/sim/netns").at("path").get<std::string>();
    // The box's address, and its sshd answering there.
    address_ = start_box(sim_, box_incus_, ssh_box_files(slurp(keys_.path() / "id.pub"), slurp(keys_.path() / "host")),
                         [&](const std::string& a) {
                           return kyv_test::run_command(
                                      fmt::format("nsenter --net={} ssh -q -i {}/id -o BatchMode=yes -o "
                                                  "UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                                                  "root@{} true",
                                                  netns_, keys_.path().string(), a))
                                      .status == 0;
                         });
    ASSERT_FALSE(address_.empty());
    control_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
    ASSERT_TRUE(control_.start({}, false)) << control_.err();
  }

  // A tool call as the local user: its status and result.
  std::pair<int, nlohmann::json> tool(const std::string& name, const nlohmann::json& args) {
    const auto r = control_.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    nlohmann::json j = kyv_core::json_parse::parse_or_discarded(r.body);
    if (j.is_object() && j.contains("result")) j = j["result"];
    return {r.status, j};
  }

  // server_add of this build, as root with the key, in the background and
  // followed through its run to its end: the run's last view.
  nlohmann::json add() {
    const auto [status, started] = tool("server_add", {{"name", "box1"},
                                                       {"ssh", "root@" + address_},
                                                       {"key", (keys_.path() / "id").string()},
                                                       {"self_binary", true},
                                                       {"wait", false}});
    EXPECT_EQ(status, 200) << started.dump() << control_.err();
    nlohmann::json view;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          view = tool("server_provision_get", {{"name", "box1"}}).second;
          return view.value("state", "") != "running";
        },
        std::chrono::minutes(10), std::chrono::milliseconds(200)))
        << view.dump();
    return view;
  }

  fs::path box_root() const { return sim_.rootfs("box1"); }
  // The box's /usr/local, a directory of its own beside its root.
  fs::path usr_local() const { return box_root().parent_path() / "usr-local"; }
  std::string standins() const { return slurp(box_root() / "var/log/kyv-standins.log"); }

  kyv_test::Sim sim_;
  kyv_test::Sim box_incus_{"unix.socket"};
  kyv_test::TempDir keys_;
  Serve control_{sim_};
  std::string netns_;
  std::string address_;
};

}  // namespace daemon_test
