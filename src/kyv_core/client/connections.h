// Connections to incusd left open after a plain exchange, so that the next
// exchanges of a client and its copies skip the connect and incusd's accept.
// Only buffered request/answer exchanges (Client::raw_bytes) take and give
// them; streams, websockets, events and upgrades open their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/fd.h"

namespace kyv_core::client::connections {

// Idle connections by socket path: at most kPerSocket for each, the newest
// taken first, none taken once idle for kIdleFor (incusd may have closed
// it). Safe to share between threads; the lock is held only to move
// descriptors in and out, never while one is closed.
class Pool {
 public:
  static constexpr std::size_t kPerSocket = 4;
  static constexpr std::chrono::seconds kIdleFor{15};

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle connection to the socket, or an empty descriptor.
  fd::UniqueFd take(std::string_view socket);
  // Keeps a connection whose last answer left it ready for another
  // exchange; closed at once when the socket already has its share.
  void give(std::string_view socket, fd::UniqueFd fd);
  // Idle connections held, for every socket.
  std::size_t size() const;

 private:
  struct Idle {
    std::string socket;
    fd::UniqueFd fd;
    std::chrono::steady_clock::time_point since;
  };
  // Moves the connections idle past the bound into `out`.
  void expire(std::chrono::steady_clock::time_point now, std::vector<Idle>& out);

  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // oldest first
};

}  // namespace kyv_core::client::connections
