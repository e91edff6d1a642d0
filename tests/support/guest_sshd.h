// What a guest needs for the daemon's SSH gateway to run OpenSSH's server
// in it: the config file and privilege-separation account the package
// would leave (a simulated guest's /usr is the host's).
#pragma once

#include <filesystem>
#include <fstream>

namespace kyv_test {

inline void prepare_guest_sshd(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "etc/ssh");
  std::ofstream(root / "etc/ssh/sshd_config") << "UsePAM no\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
  std::ofstream(root / "etc/passwd", std::ios::app) << "sshd:x:101:65534::/run/sshd:/usr/sbin/nologin\n";
}

}  // namespace kyv_test
