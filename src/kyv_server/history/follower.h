// The incus event follower: incusd's lifecycle events of every project
// become history records, the noisiest repeats folded into one summary an
// hour, and every time the stream was lost is marked as a gap.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_server/history.h"
#include "kyv_server/history/recorder.h"

namespace kyv_server::history {

// The org an incus project belongs to: "kyv-<org>" for a valid org name
// other than "system"; nothing otherwise.
std::optional<std::string> project_org(std::string_view project);
// One lifecycle event as a history record; nothing for anything else.
std::optional<NewRecord> from_incus(const Json& event, std::int64_t now);

// The fold state of repeated exec, file, log and metrics reads.
class Repeats {
 public:
  static constexpr std::int64_t kWindow = 3'600'000;
  // Keys kept at most; a new key at the cap writes out the oldest entry.
  static constexpr std::size_t kMaxKeys = 10'000;

  // The record to write now, or nothing when it was absorbed.
  std::optional<NewRecord> admit(NewRecord r);
  // The summaries due (all of them with `all`), with those of entries the
  // cap pushed out first.
  std::vector<NewRecord> flush(std::int64_t now, bool all);
  std::size_t size() const { return map_.size(); }

 private:
  struct Fold {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::uint64_t count = 0;
    NewRecord record;
    std::list<std::string>::iterator order;
  };
  static std::optional<NewRecord> summary(const Fold& f);
  void erase(std::unordered_map<std::string, Fold>::iterator it);

  std::unordered_map<std::string, Fold> map_;
  std::list<std::string> order_;  // keys, oldest first
  std::vector<NewRecord> evicted_;
};

// Ends a follower's wait on its event stream at once: its stopper sets
// the stop flag, then wakes it.
class Waker {
 public:
  void wake();
  // The stream being read; woken already, it is shut down at once.
  void attach(int fd);
  // Called before the stream is closed, so a late wake never touches a
  // descriptor that was reused.
  void detach();

 private:
  std::mutex mu_;
  int fd_ = -1;
  bool woken_ = false;
};

// Follows incusd's events into the recorder until `stop` is set (`waker`,
// when given, ends a read in progress then). Pauses between connections
// sleep through `clk`.
void watch_incus(const kyv_core::client::Client& client, const std::shared_ptr<Recorder>& recorder,
                 const std::shared_ptr<std::atomic<bool>>& stop,
                 kyv_core::clock::Clock& clk = kyv_core::clock::system(), std::shared_ptr<Waker> waker = nullptr);

}  // namespace kyv_server::history
