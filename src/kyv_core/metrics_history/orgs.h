// What the controller's sampling thread hands the metrics history: the
// instance samples with the orgs they may be kept for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/metrics.h"
#include "kyv_core/org.h"

namespace kyv_core::metrics_history::orgs {

struct Sample {
  std::vector<metrics::InstanceSample> instances;
  // The orgs as last read from incusd, nothing before a first read.
  std::optional<std::vector<org::OrgId>> orgs;
  // When that list was read (ms since the epoch): a list read before an
  // org was forgotten cannot bring its metrics back.
  std::uint64_t orgs_read_ms = 0;
  std::uint64_t time_ms = 0;  // when the sample was taken
};

// The cached list of orgs, owned by one sampling thread.
class OrgSet {
 public:
  explicit OrgSet(clock::Clock& clock = clock::system()) : clock_(&clock) {}

  // The orgs, read again when never read, after 30 s, or after 10 s when a
  // sample's project is an org's the list lacks. A failed read keeps the
  // old list; nothing until one read succeeded.
  std::optional<std::vector<org::OrgId>> current(const client::Client& base,
                                                 const std::vector<metrics::InstanceSample>& instances);
  // When the list was read (ms since the epoch), 0 before.
  std::uint64_t read_ms() const { return read_ms_; }

 private:
  clock::Clock* clock_;
  std::optional<std::vector<org::OrgId>> orgs_;
  std::optional<clock::TimePoint> read_at_;
  std::uint64_t read_ms_ = 0;
};

}  // namespace kyv_core::metrics_history::orgs
