// The event streams' one fan-out: once a stream's head is out its socket
// leaves the connection threads and is served here. One thread waits on the
// event log and serialises each event once; a few writer threads own the
// followers' sockets over epoll (each its share) and write each batch to
// them without blocking, keeping a bounded queue per follower. A follower whose queue stays full
// is closed, as any stream ends, and never delays the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kyv_daemon/hooks.h"
#include "kyv_server/server/handoff.h"

namespace kyv_daemon::daemon {

class OwnedThread;

class EventFanout {
 public:
  struct Options {
    // A follower that had nothing for this long gets a keep-alive (and its
    // caller is read again).
    std::chrono::milliseconds keepalive{15000};
    // Bytes queued for one follower beyond what its socket took; past them
    // the follower is closed.
    std::size_t queue_limit = std::size_t{4} << 20;
    // Writer threads, each owning a share of the followers: waking a
    // thousand readers is most of the cost of an event, and one thread
    // alone falls behind.
    std::size_t writers = 4;
    // How long the first event of a batch waits for the next ones: each
    // follower is woken once per batch, not once per event.
    std::chrono::milliseconds linger{15};
  };

  // Starts the threads ("kyv-events", "kyv-fanout-<n>"); std::system_error
  // when one cannot be started.
  static std::shared_ptr<EventFanout> start(std::shared_ptr<const EventSource> source, Options options);
  static std::shared_ptr<EventFanout> start(std::shared_ptr<const EventSource> source) {
    return start(std::move(source), Options{});
  }
  EventFanout(const EventFanout&) = delete;
  EventFanout& operator=(const EventFanout&) = delete;
  ~EventFanout();

  // Serves a stream from here on: the events after `cursor` that `visible`
  // admits (by stack), a keep-alive when idle, and the end as soon as one of
  // the socket's checks fails at a flush. A fan-out that has stopped closes
  // the socket at once.
  void add(kyv_server::server::handoff::Handoff socket, std::function<bool(const std::string& stack)> visible,
           std::uint64_t cursor);

  // Ends every stream and joins both threads within `limit`; false when one
  // is still running.
  bool stop(std::chrono::milliseconds limit);

  // Streams served now.
  std::size_t followers() const;

  struct State;

 private:
  EventFanout() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<OwnedThread> hub_;
  std::vector<std::unique_ptr<OwnedThread>> writers_;
};

}  // namespace kyv_daemon::daemon
