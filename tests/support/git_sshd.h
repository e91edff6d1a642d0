// A real sshd on loopback serving bare git repositories (by their absolute
// paths, as root) to the holders of the keys in its authorized_keys. It has
// two host keys; started again with the other one, it is a server whose
// host key changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/process.h"
#include "support/paths.h"

namespace kyv_test {

class GitSshd {
 public:
  // Why this host cannot run one (no openssh-server), or nothing.
  static std::optional<std::string> missing();

  // Makes the host keys "host_a" and "host_b" and an empty authorized_keys;
  // throws when ssh-keygen fails.
  GitSshd();
  ~GitSshd();
  GitSshd(const GitSshd&) = delete;
  GitSshd& operator=(const GitSshd&) = delete;

  // Starts sshd with that host key and waits until it accepts connections.
  [[nodiscard]] bool start(std::string_view host_key);
  void stop();
  // Lets the holder of `public_key` in from the next connection on.
  void authorize(const std::string& public_key);
  // "ssh://root@127.0.0.1:PORT/ABSOLUTE/PATH" of a bare repository.
  std::string url(const std::filesystem::path& bare_repo) const;
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  kyv_core::process::Piped sshd_;
};

}  // namespace kyv_test
