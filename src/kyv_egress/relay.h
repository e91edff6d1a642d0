// The relay of admitted connections: a few event-loop threads, each with
// its own epoll, own the pairs of sockets between them. Each direction of
// a pair moves socket -> pipe -> socket with non-blocking splices driven by
// readiness (or through a buffer of this process when no pipe can be had).
// A direction that ends shuts the sending half of the side it fed; a pair
// is closed when both directions have ended, and at once when either side
// fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "kyv_core/fd.h"

namespace kyv_egress::relay {

// A relay thread moves about a gigabyte a second through the kernel; past
// eight of them, the connections' own ends are what limits a relay.
inline constexpr unsigned kMaxWorkers = 8;

struct Options {
  // 0: one per CPU this process may run on, at most kMaxWorkers. Threads
  // start as pairs arrive, never more than there are pairs.
  unsigned workers = 0;
  // A direction that waited this long for bytes ends, as its end of stream.
  std::chrono::nanoseconds idle = std::chrono::seconds(600);
  // False copies through a buffer, as when the process has no pipe to spare.
  bool pipes = true;
};

class Relay {
 public:
  explicit Relay(Options options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Relays between two connected stream sockets from now on; `keep` is held
  // until the pair is closed. False when the relay has stopped (or cannot
  // start a thread): both are closed and `keep` dropped at once.
  bool add(kyv_core::fd::UniqueFd a, kyv_core::fd::UniqueFd b, std::shared_ptr<void> keep = {});

  // Closes every pair and lets the threads go, without waiting for them.
  void stop();
  // Waits up to `limit` for the threads after stop() (each ends as soon as
  // it wakes); false, those still running named on standard error, past it.
  // A thread holds its own share of what it works on.
  bool join(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Pairs being relayed.
  std::size_t pairs() const;
  // Threads started.
  std::size_t threads() const;

  struct Worker;

 private:
  Options options_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Worker>> workers_;
};

}  // namespace kyv_egress::relay
