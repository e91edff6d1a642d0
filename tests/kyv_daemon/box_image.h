// What a bare Debian or Ubuntu machine that becomes a fleet server has, as
// files of a simulator image: stand-ins in /usr/local for what must not run
// for real here (incus, ufw, sysctl and apt-get, each appending its name and
// arguments to /var/log/kyv-standins.log), the incus-admin group incus's
// package adds, and what an Ubuntu image has and the simulator's guests
// lack (this host's account rules, so useradd makes user groups, and the
// PAM services of runuser and sudo, with sudo's own rules; sudo itself is
// the host's, in the guest's /usr).
#pragma once

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace daemon_test
