// A loopback TCP port the kernel picked and nobody holds, for a peer a
// benchmark starts next.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "kyv_core/fd.h"

namespace kyv_bench {

inline std::uint16_t free_port() {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

}  // namespace kyv_bench
