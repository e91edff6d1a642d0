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
    nlohmann::json files = box_files("sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n");
    for (const nlohmann::json& f : nlohmann::json::array({
             nlohmann::json{{"path", "/root/.ssh"}, {"type", "directory"}, {"mode", "0700"}},
             image_file("/root/.ssh/authorized_keys", slurp(keys_.path() / "id.pub"), "0600"),
             image_file("/etc/kyv-box/host", slurp(keys_.path() / "host"), "0600"),
             image_file("/etc/kyv-box/sshd_config",
                        "Port 22\nHostKey /etc/kyv-box/host\nPermitRootLogin prohibit-password\n"
                        "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                        "Subsystem sftp internal-sftp\n",
                        "0644"),
             image_file("/etc/systemd/system/box-sshd.service",
                        "[Unit]\nDescription=OpenSSH server\n[Service]\nExecStartPre=/bin/mkdir -p -m 0755 /run/sshd\n"
                        "ExecStart=/usr/sbin/sshd -D -e -f /etc/kyv-box/sshd_config\nRestart=always\n"
                        "[Install]\nWantedBy=multi-user.target\n",
                        "0644"),
             nlohmann::json{{"path", "/etc/systemd/system/multi-user.target.wants/box-sshd.service"},
                            {"type", "symlink"},
                            {"target", "/etc/systemd/system/box-sshd.service"}},
         })) {
      files.push_back(f);
    }
    const nlohmann::json image = {{"aliases", {"bare"}}, {"type", "container"}, {"files", files}};
    const auto img = sim_.request("POST", "/sim/images", image.dump());
    ASSERT_LT(img.status, 400) << img.body;
    ::chmod(box_incus_.dir().c_str(), 0755);
    ::chmod(box_incus_.socket().c_str(), 0666);
    const auto made = sim_.request(
        "POST", "/1.0/instances",
        nlohmann::json{
            {"name", "box1"},
            {"source", {{"type", "image"}, {"alias", "bare"}}},
            {"devices",
             {{"incus", {{"type", "disk"}, {"source", box_incus_.dir().string()}, {"path", "/var/lib/incus"}}}}},
            {"start", true}}
            .dump());
    ASSERT_EQ(made.status, 202) << made.body;
    ASSERT_EQ(sim_.wait(made.json().at("operation")).value("status_code", 0), 200);

    netns_ = sim_.get("/sim/netns").at("path").get<std::string>();
    // The box's address, and its sshd answering there.
    ASSERT_TRUE(kyv_test::eventually(
        [&] {
          const nlohmann::json state = sim_.get("/1.0/instances/box1/state");
          for (const auto& a : state["network"]["eth0"]["addresses"]) {
            if (a["family"] == "inet") address_ = a["address"];
          }
          return !address_.empty() &&
                 kyv_test::run_command(fmt::format("nsenter --net={} ssh -q -i {}/id -o BatchMode=yes -o "
                                                   "UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                                                   "root@{} true",
                                                   netns_, keys_.path().string(), address_))
                         .status == 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(200)))
        << address_;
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
