// Whole writes for the guest side's descriptors: pipes, terminals and the
// sockets of proxies and bridges.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace incusd_sim::guest {

// Writes all n bytes, retrying interrupted writes; false once a write fails
// or makes no progress. Sockets are written without SIGPIPE.
inline bool write_all(int fd, const char* p, std::size_t n, bool socket = false) {
  while (n > 0) {
    ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace incusd_sim::guest
