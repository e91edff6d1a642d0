#include "support/git_sshd.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "kyv_core/net.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace kyv_test {

namespace fs = std::filesystem;

std::optional<std::string> GitSshd::missing() {
  if (!fs::exists("/usr/sbin/sshd")) return "openssh-server is not installed (scripts/install-deps)";
  return std::nullopt;
}

GitSshd::GitSshd() {
  // sshd's privilege separation directory, which nothing else makes on a
  // host where sshd never ran as a service.
  fs::create_directories("/run/sshd");
  std::ofstream(dir_.path() / "authorized_keys");
  port_ = free_port();
  for (const char* name : {"host_a", "host_b"}) {
    auto made = kyv_core::process::run_collected(
        {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_.path() / name).string()});
    if (!made || made->status != 0) throw std::runtime_error("ssh-keygen could not make a host key");
  }
}

GitSshd::~GitSshd() { stop(); }

bool GitSshd::start(std::string_view host_key) {
  stop();
  const fs::path conf = dir_.path() / "sshd_config";
  std::ofstream(conf) << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey "
                      << (dir_.path() / host_key).string() << "\nAuthorizedKeysFile "
                      << (dir_.path() / "authorized_keys").string()
                      << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n";
  auto started = kyv_core::process::spawn_piped({"/usr/sbin/sshd", "-D", "-e", "-f", conf.string()});
  if (!started) return false;
  sshd_ = std::move(*started);
  return eventually([&] {
    return kyv_core::net::connect("127.0.0.1", static_cast<std::uint16_t>(port_), true).has_value();
  });
}

void GitSshd::stop() {
  if (sshd_.pid > 0) {
    ::kill(sshd_.pid, SIGTERM);
    ::waitpid(sshd_.pid, nullptr, 0);
    sshd_.pid = -1;
  }
}

void GitSshd::authorize(const std::string& public_key) {
  std::ofstream(dir_.path() / "authorized_keys", std::ios::app) << public_key << "\n";
}

std::string GitSshd::url(const fs::path& bare_repo) const {
  return "ssh://root@127.0.0.1:" + std::to_string(port_) + bare_repo.string();
}

}  // namespace kyv_test
