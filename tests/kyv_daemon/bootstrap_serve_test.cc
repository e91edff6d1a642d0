// A bare box becomes a fleet server in one server_add through `kyv serve`:
// the control plane's own ssh client reaches the box's sshd as root with a
// key, checks it, uploads this build of kyv, runs the real install script,
// and registers the box once its agent answers with the certificate just
// issued. The box is a guest of the simulator (its own /etc, accounts,
// systemctl and address on the bridge) made from an image with the
// stand-ins and files of `box_image.h`, sshd started by a unit at boot; its
// incusd is a second simulator bound at /var/lib/incus. The control plane
// runs in the simulator's network namespace, where the box's address is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "box_image.h"
#include "kyv_core/json_parse.h"
#include "kyv_server/servers/bootstrap.h"
#include "serve_support.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using daemon_test::image_file;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BootstrappedBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto keys = kyv_test::run_command(fmt::format(
        "ssh-keygen -q -t ed25519 -N '' -f {0}/id && ssh-keygen -q -t ed25519 -N '' -f {0}/host 2>&1",
        keys_.path().string()));
    ASSERT_EQ(keys.status, 0) << keys.out;
    json files = daemon_test::box_files("sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n");
    for (const json& f : json::array({
             json{{"path", "/root/.ssh"}, {"type", "directory"}, {"mode", "0700"}},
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
             json{{"path", "/etc/systemd/system/multi-user.target.wants/box-sshd.service"},
                  {"type", "symlink"},
                  {"target", "/etc/systemd/system/box-sshd.service"}},
         })) {
      files.push_back(f);
    }
    const auto img = sim_.request(
        "POST", "/sim/images", json{{"aliases", {"bare"}}, {"type", "container"}, {"files", files}}.dump());
    ASSERT_LT(img.status, 400) << img.body;
    ::chmod(box_incus_.dir().c_str(), 0755);
    ::chmod(box_incus_.socket().c_str(), 0666);
    const auto made = sim_.request(
        "POST", "/1.0/instances",
        json{{"name", "box1"},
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
          const json state = sim_.get("/1.0/instances/box1/state");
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

  std::pair<int, json> tool(const std::string& name, const json& args) {
    const auto r = control_.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    json j = kyv_core::json_parse::parse_or_discarded(r.body);
    if (j.is_object() && j.contains("result")) j = j["result"];
    return {r.status, j};
  }

  // server_add in the background, followed through its run to its end:
  // the run's last view and the steps in the order they started.
  std::pair<json, std::vector<std::string>> add() {
    const auto [status, started] = tool("server_add", {{"name", "box1"},
                                                       {"ssh", "root@" + address_},
                                                       {"key", (keys_.path() / "id").string()},
                                                       {"self_binary", true},
                                                       {"allow_from", {"10.122.0.1", "10.99.0.0/24"}},
                                                       {"wait", false}});
    EXPECT_EQ(status, 200) << started.dump() << control_.err();
    json view;
    std::vector<std::string> seen;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          view = tool("server_provision_get", {{"name", "box1"}}).second;
          for (const auto& s : view.value("steps", json::array())) {
            if (s["state"] != "pending" && std::find(seen.begin(), seen.end(), s["id"]) == seen.end()) {
              seen.push_back(s["id"]);
            }
          }
          return view.value("state", "") != "running";
        },
        std::chrono::minutes(10), std::chrono::milliseconds(200)))
        << view.dump();
    return {view, seen};
  }

  fs::path box_root() const { return sim_.rootfs("box1"); }

  kyv_test::Sim sim_;
  kyv_test::Sim box_incus_{"unix.socket"};
  kyv_test::TempDir keys_;
  daemon_test::Serve control_{sim_};
  std::string netns_;
  std::string address_;
};

TEST_F(BootstrappedBox, ABareBoxBecomesAServerAndASecondBootstrapReplacesItsCertificate) {
  const auto [view, seen] = add();
  ASSERT_EQ(view["state"], "done") << view.dump(2) << control_.err()
                                   << slurp(box_root() / "var/log/kyv-standins.log");
  EXPECT_EQ(seen, (std::vector<std::string>{"check", "binary", "upload", "install", "agent"}));
  const std::vector<std::string> log = view["log"];
  auto at = [&](const std::string& prefix) {
    return std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(*at("checking the box"), "checking the box: ssh root@" + address_ + ":22");
  EXPECT_LT(at("waiting for the agent on " + address_ + ":7443"), at("server box1 is up")) << view.dump(2);
  EXPECT_NE(at("server box1 is up"), log.end()) << view.dump(2);

  // The record: the issued certificate, the agent's version, the sources
  // let through.
  const auto [shown_status, shown] = tool("server_show", {{"name", "box1"}});
  ASSERT_EQ(shown_status, 200) << shown.dump();
  EXPECT_EQ(shown["kind"], "ssh");
  EXPECT_EQ(shown["address"], address_);
  EXPECT_EQ(shown["kyv_version"], "1.8.0");
  EXPECT_EQ(shown["allow_from"], json::array({"10.122.0.1", "10.99.0.0/24"}));
  const std::string fingerprint = shown["fingerprint"];
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_FALSE(fs::exists(control_.state() / "servers" / "tmp-box1"));

  // On the box.
  const fs::path usr_local = box_root().parent_path() / "usr-local";
  EXPECT_EQ(kyv_test::run_command("cmp " + (usr_local / "bin/kyv").string() + " " + kyv_test::kyv_binary().string())
                .status,
            0);
  const std::string passwd = slurp(box_root() / "etc/passwd");
  const auto line = passwd.find("\nkyv:");
  ASSERT_NE(line, std::string::npos) << passwd;
  const std::string uid = passwd.substr(passwd.find(':', passwd.find(':', line + 1) + 1) + 1, 3);
  for (const char* f : {"etc/subuid", "etc/subgid"}) {
    EXPECT_EQ(slurp(box_root() / f), "root:1000000:1000000000\nroot:" + uid + ":1\n") << f;
  }
  struct stat st {};
  ASSERT_EQ(::stat((box_root() / "etc/kyv-agent/ca.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const char* f : {"etc/kyv-agent/tls.crt", "etc/kyv-agent/tls.key"}) {
    ASSERT_EQ(::stat((box_root() / f).c_str(), &st), 0);
    EXPECT_EQ(std::to_string(st.st_uid), uid) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  EXPECT_EQ(slurp(box_root() / "etc/systemd/system/kyv-agent.service"),
            kyv_server::servers::bootstrap::render_unit(7443, false));
  std::vector<std::string> ufw;
  {
    std::istringstream in(slurp(box_root() / "var/log/kyv-standins.log"));
    for (std::string l; std::getline(in, l);) {
      if (l.starts_with("ufw ") && l != "ufw status") ufw.push_back(l);
    }
  }
  EXPECT_EQ(ufw, (std::vector<std::string>{"ufw allow 22/tcp", "ufw allow proto tcp from 10.122.0.1 to any port 7443",
                                           "ufw allow proto tcp from 10.99.0.0/24 to any port 7443",
                                           "ufw --force enable"}));
  for (const std::string& text : {view.dump(), control_.err(), slurp(box_root() / "var/log/kyv-standins.log")}) {
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  }

  // Again, after the record is gone: a new certificate, and the agent
  // restarted to answer with it.
  const auto removed = tool("server_remove", {{"name", "box1"}});
  ASSERT_EQ(removed.first, 200) << removed.second.dump();
  const auto [again, again_seen] = add();
  ASSERT_EQ(again["state"], "done") << again.dump(2) << control_.err();
  const auto [now_status, now] = tool("server_show", {{"name", "box1"}});
  ASSERT_EQ(now_status, 200);
  EXPECT_NE(now["fingerprint"], fingerprint);
  EXPECT_EQ(slurp(box_root() / "etc/subuid"), "root:1000000:1000000000\nroot:" + uid + ":1\n");
}

}  // namespace
