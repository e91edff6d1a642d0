// A stand-in root for the agent's host: shell commands run in a private
// mount namespace in which /usr/local, /var/lib, /etc/systemd/system and
// the account files are directories and copies of this test's own, so that
// root-run install steps and the upgrade helper act on them and never on
// the real host. The account files name a user and group kyv; systemctl
// is a stand-in that records its arguments.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "support/paths.h"

namespace kyv_test {

class StandinRoot {
 public:
  static constexpr unsigned kUid = 64990;

  StandinRoot() {
    namespace fs = std::filesystem;
    for (const char* d : {"usr_local/bin", "usr_local/sbin", "usr_local/lib/kyv", "var_lib/kyv/state/upgrade",
                          "systemd"}) {
      fs::create_directories(root() / d);
    }
    for (const char* d : {"usr_local", "usr_local/bin", "usr_local/sbin", "usr_local/lib", "usr_local/lib/kyv",
                          "var_lib", "systemd"}) {
      ::chmod((root() / d).c_str(), 0755);
    }
    copy_with("/etc/passwd", "passwd", fmt::format("kyv:x:{0}:{0}::/var/lib/kyv:/usr/sbin/nologin\n", kUid));
    copy_with("/etc/group", "group", fmt::format("kyv:x:{}:\n", kUid));
    std::ofstream(root() / "shadow") << "root:SECRET-SHADOW-HASH:19000:0:99999:7:::\n";
    ::chmod((root() / "shadow").c_str(), 0640);
    std::ofstream(root() / "usr_local/sbin/systemctl")
        << "#!/bin/sh\necho \"$*\" >> /usr/local/systemctl.log\n";
    ::chmod((root() / "usr_local/sbin/systemctl").c_str(), 0755);
    // The agent's home and staging directory are the agent's user's.
    run(fmt::format("chown -R {0}:{0} /var/lib/kyv && chmod 0700 /var/lib/kyv/state/upgrade", kUid));
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path usr_local() const { return root() / "usr_local"; }
  std::filesystem::path staging() const { return root() / "var_lib/kyv/state/upgrade"; }
  std::filesystem::path units() const { return root() / "systemd"; }
  std::string shadow() const { return slurp(root() / "shadow"); }
  std::string systemctl_log() const { return slurp(usr_local() / "systemctl.log"); }

  // Runs a shell command as root inside the stand-in; output and status.
  CommandResult run(const std::string& command) const {
    const std::string r = root().string();
    const std::string setup = fmt::format(
        "mount --bind {0}/usr_local /usr/local && mount --bind {0}/var_lib /var/lib && "
        "mount --bind {0}/systemd /etc/systemd/system && mount --bind {0}/passwd /etc/passwd && "
        "mount --bind {0}/group /etc/group && mount --bind {0}/shadow /etc/shadow && "
        "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin && ",
        r);
    return run_command(fmt::format("unshare -m --propagation private sh -c {} 2>&1", quote(setup + command)));
  }

  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void copy_with(const char* from, const char* to, const std::string& extra) {
    std::ofstream(root() / to) << slurp(from) << extra;
    ::chmod((root() / to).c_str(), 0644);
  }

  TempDir dir_;
};

}  // namespace kyv_test
