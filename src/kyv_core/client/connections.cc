/*
 * Idle descriptors sit in one vector, appended as they are given back, so expiry cuts off a prefix
 * while reuse searches from the end. Both taking and giving expire first, under the mutex, and
 * collect what they drop in a local vector declared before the lock, whose destructor then closes
 * the descriptors.
 */
#include "kyv_core/client/connections.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kyv_core::client::connections {

void Pool::expire(std::chrono::steady_clock::time_point now, std::vector<Idle>& out) {
  // The comparison is strict, so a connection idle for exactly kIdleFor is already stale.
  auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return now - i.since < kIdleFor; });
  std::move(idle_.begin(), fresh, std::back_inserter(out));
  idle_.erase(idle_.begin(), fresh);
}

fd::UniqueFd Pool::take(std::string_view socket) {
  std::vector<Idle> stale;
  fd::UniqueFd out;
  {
    std::lock_guard l(mu_);
    expire(std::chrono::steady_clock::now(), stale);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->socket != socket) continue;
      out = std::move(it->fd);
      // base() of a reverse iterator points one past its element, hence the step before
      // converting.
      idle_.erase(std::next(it).base());
      break;
    }
  }
  return out;  // the stale ones close here, outside the lock
}

void Pool::give(std::string_view socket, fd::UniqueFd fd) {
  std::vector<Idle> stale;  // destroyed after the lock is released
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(mu_);
  expire(now, stale);
  const auto held = std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.socket == socket; });
  if (static_cast<std::size_t>(held) >= kPerSocket) {
    stale.push_back(Idle{std::string(socket), std::move(fd), now});
  } else {
    idle_.push_back(Idle{std::string(socket), std::move(fd), now});
  }
}

std::size_t Pool::size() const {
  std::lock_guard l(mu_);
  return idle_.size();
}

}  // namespace kyv_core::client::connections
