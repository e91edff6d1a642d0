// A monitor's live state: its status (pending until the first success, then
// up or down after runs of failures or successes), what users were last
// told, flapping (three outages within 30 minutes hold announcements until
// the status is stable for 30 minutes) and the never-up alarm.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kyv_core/record.h"

namespace kyv_apps::monitor::state {

inline constexpr std::uint64_t kWindowMs = 1800000;

enum class Status { Pending, Up, Down };
const kyv_core::record::WordList<Status>& word_list(Status);

enum class Event { None, Down, NeverUp, Up };

struct Observation {
  Event event = Event::None;
  bool flapping = false;
  std::uint64_t since = 0;
  std::uint64_t downtime_ms = 0;
  std::optional<Status> changed_to;
  bool pending = false;
  bool operator==(const Observation&) const = default;
};

struct State {
  Status status = Status::Pending;
  std::uint64_t since = 0;  // ms
  std::uint32_t fails = 0;
  std::uint32_t oks = 0;
  std::optional<std::uint64_t> failing_since;
  Status notified = Status::Pending;
  std::optional<std::uint64_t> down_since;
  std::vector<std::uint64_t> downs;
  bool flapping = false;
  std::optional<std::uint64_t> cert_warned;  // Unix seconds
  std::optional<std::uint64_t> first_check;
  bool never_up = false;
  bool operator==(const State&) const = default;
  static const kyv_core::record::Table<State>& table();

  // One check at `now` (its start, ms) with the monitor's failure and
  // recovery thresholds.
  Observation observe(bool ok, std::uint64_t now, std::uint32_t failures, std::uint32_t recoveries);
  // After an update of the monitor: the runs start again; the status and
  // what was announced stay.
  void reset_counts();
};

}  // namespace kyv_apps::monitor::state
