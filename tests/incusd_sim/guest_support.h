// What the guest tests share: the environment a guest command runs with,
// and reading a descriptor to its end.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kyv_test {

inline const std::vector<std::string> kGuestEnv = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "HOME=/root",
    "USER=root"};

inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EOF, or EIO from a terminal whose other side closed
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kyv_test
