// The one writer of the history: producers hand it finished records, which
// a bounded queue holds until the "kyv-history" thread appends them. A
// producer never waits; a record that finds the queue full is counted, and
// the writer records how many were lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kyv_core/threads.h"
#include "kyv_server/audit.h"
#include "kyv_server/history.h"

namespace kyv_core::stack::controller {
struct Event;
}

namespace kyv_server::history {

inline constexpr std::size_t kQueueSize = 10000;
// How long shutdown lets the writer drain the queue.
inline constexpr std::chrono::seconds kDrainDeadline{10};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  struct Channel;

  static std::shared_ptr<Recorder> start(std::shared_ptr<audit::AuditLog> log);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Queues the record without waiting; a full queue or a recorder shut
  // down counts it as dropped.
  void record(NewRecord r);
  // Closes the queue, lets the writer append what was queued (within the
  // drain deadline; the rest counts as dropped and is reported on standard
  // error) and joins it within `limit`; false, the writer named on
  // standard error, past it. The writer holds only what it shares with the
  // recorder, so one that overstays is left to end by itself.
  bool shutdown(std::chrono::milliseconds limit = kDrainDeadline + std::chrono::seconds(5));
  // The callable the controller calls for every event.
  std::function<void(const kyv_core::stack::controller::Event&)> controller_sink();

  // Records waiting in the queue, and records lost since the writer last
  // looked.
  std::size_t queued() const;
  std::uint64_t dropped() const { return dropped_->load(); }

 private:
  Recorder() = default;

  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  mutable std::mutex sender_mu_;
  std::shared_ptr<Channel> sender_;
  std::shared_ptr<Channel> channel_;
  std::mutex writer_mu_;
  std::unique_ptr<kyv_core::threads::OwnedThread> writer_;
};

}  // namespace kyv_server::history
