// What a bare Debian or Ubuntu machine that becomes a fleet server has, as
// files of a simulator image: stand-ins in /usr/local for what must not run
// for real here (incus, ufw, sysctl and apt-get, each appending its name and
// arguments to /var/log/kyv-standins.log), the incus-admin group incus's
// package adds, and what an Ubuntu image has and the simulator's guests
// lack (this host's account rules, so useradd makes user groups, and the
// PAM services of runuser and sudo, with sudo's own rules; sudo itself is
// the host's, in the guest's /usr).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/poll.h"
#include "support/sim.h"

namespace daemon_test {

inline std::string host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline nlohmann::json image_file(const std::string& path, const std::string& content, const char* mode = "0755") {
  return {{"path", path}, {"type", "file"}, {"content", content}, {"mode", mode}};
}

inline std::string standin(const std::string& name, const std::string& body) {
  return "#!/bin/sh\necho \"" + name + " $*\" >> /var/log/kyv-standins.log\n" + body;
}

// `extra_passwd`, `extra_group`: account and group lines after the
// simulator's own.
inline nlohmann::json box_files(const std::string& extra_passwd = "", const std::string& extra_group = "") {
  nlohmann::json files = nlohmann::json::array({
      image_file("/usr/local/bin/incus",
                 standin("incus", "case \"$1\" in\n"
                                  "  version) echo 'Client version: 6.0.3'; echo 'Server version: 6.0.3' ;;\n"
                                  "  storage) echo 'default,dir,,CREATED,1' ;;\n"
                                  "esac\n")),
      image_file("/usr/local/sbin/ufw", standin("ufw", "[ \"$1\" = status ] && echo 'Status: inactive'\nexit 0\n")),
      image_file("/usr/local/sbin/sysctl", standin("sysctl", "exit 0\n")),
      image_file("/usr/local/bin/apt-get",
                 standin("apt-get", "echo \"apt-get $*: not on this machine\" >&2\nexit 100\n")),
      image_file("/etc/login.defs", host_file("/etc/login.defs"), "0644"),
      image_file("/etc/pam.d/runuser", host_file("/etc/pam.d/runuser"), "0644"),
      image_file("/etc/pam.d/sudo", host_file("/etc/pam.d/sudo"), "0644"),
      image_file("/etc/pam.d/common-auth", host_file("/etc/pam.d/common-auth"), "0644"),
      image_file("/etc/pam.d/common-account", host_file("/etc/pam.d/common-account"), "0644"),
      image_file("/etc/pam.d/common-session-noninteractive",
                 host_file("/etc/pam.d/common-session-noninteractive"), "0644"),
      image_file("/etc/sudoers", host_file("/etc/sudoers"), "0440"),
      {{"path", "/etc/sudoers.d"}, {"type", "directory"}, {"mode", "0755"}},
      image_file("/etc/security/limits.conf", "", "0644"),
      // The simulator's accounts, and the group incus's package adds.
      image_file("/etc/group",
                 "root:x:0:\ndaemon:x:1:\nwww-data:x:33:\nnogroup:x:65534:\ndebian:x:1000:\nusers:x:100:\n"
                 "incus-admin:x:990:\n" + extra_group,
                 "0644"),
  });
  // The simulator's accounts, and the shadow entries a real system keeps
  // beside them: sudo's account check (pam_unix) refuses an account that
  // has none. No password is set, and none is locked.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
      "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
      "debian:x:1000:1000:Debian:/home/debian:/bin/bash\n" +
      extra_passwd;
  std::string shadow;
  for (std::size_t at = 0; at < passwd.size();) {
    const std::size_t end = passwd.find('\n', at);
    shadow += passwd.substr(at, passwd.find(':', at) - at) + ":*:19000:0:99999:7:::\n";
    at = end == std::string::npos ? passwd.size() : end + 1;
  }
  if (!extra_passwd.empty()) files.push_back(image_file("/etc/passwd", passwd, "0644"));
  files.push_back(image_file("/etc/shadow", shadow, "0640"));
  return files;
}

// The same box reached over SSH: root logs in with the public key `root_key`
// and sshd, on the private host key `host_key`, is started by a unit at boot.
inline nlohmann::json ssh_box_files(const std::string& root_key, const std::string& host_key,
                                    const std::string& extra_passwd = "", const std::string& extra_group = "") {
  nlohmann::json files = box_files("sshd:x:105:65534::/run/sshd:/usr/sbin/nologin\n" + extra_passwd, extra_group);
  for (const nlohmann::json& f : nlohmann::json::array({
           nlohmann::json{{"path", "/root/.ssh"}, {"type", "directory"}, {"mode", "0700"}},
           image_file("/root/.ssh/authorized_keys", root_key, "0600"),
           image_file("/etc/kyv-box/host", host_key, "0600"),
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
  return files;
}

// Starts "box1" from an image of `files`, the box's own incusd `box_incus`
// bound at its /var/lib/incus, and waits until it has an IPv4 address and
// `answers(address)` holds: that address.
template <class Answers>
std::string start_box(kyv_test::Sim& sim, const kyv_test::Sim& box_incus, const nlohmann::json& files,
                      Answers answers) {
  const auto img = sim.request(
      "POST", "/sim/images", nlohmann::json{{"aliases", {"bare"}}, {"type", "container"}, {"files", files}}.dump());
  EXPECT_LT(img.status, 400) << img.body;
  ::chmod(box_incus.dir().c_str(), 0755);
  ::chmod(box_incus.socket().c_str(), 0666);
  const auto made = sim.request(
      "POST", "/1.0/instances",
      nlohmann::json{
          {"name", "box1"},
          {"source", {{"type", "image"}, {"alias", "bare"}}},
          {"devices",
           {{"incus", {{"type", "disk"}, {"source", box_incus.dir().string()}, {"path", "/var/lib/incus"}}}}},
          {"start", true}}
          .dump());
  EXPECT_EQ(made.status, 202) << made.body;
  if (made.status != 202) return "";
  EXPECT_EQ(sim.wait(made.json().at("operation")).value("status_code", 0), 200);
  std::string address;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        const nlohmann::json state = sim.get("/1.0/instances/box1/state");
        for (const auto& a : state["network"]["eth0"]["addresses"]) {
          if (a["family"] == "inet") address = a["address"];
        }
        return !address.empty() && answers(address);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << address;
  return address;
}

}  // namespace daemon_test
