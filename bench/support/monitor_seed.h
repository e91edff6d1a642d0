// An org's monitors with a long history, written into a state root before
// kyv serve starts, through the monitor service's own records: monitors.json
// as the tools write it, and each check passed through the monitor's state
// (pending, up, down, incidents) into monitors.db the way a worker records
// it, a day at a time, each day rolled up as the daemon's hourly rollup does,
// so the history ends as a daemon that ran all along leaves it: the last 7
// days raw, the rest hourly.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/monitor.h"
#include "kyv_apps/monitor/service.h"
#include "kyv_apps/monitor/state.h"
#include "kyv_apps/monitor/store.h"
#include "kyv_core/org.h"
#include "kyv_core/sqlite.h"

namespace kyv_bench {

struct MonitorSeed {
  std::size_t monitors = 50;
  std::uint64_t days = 30;
  std::uint64_t interval_s = 30;
  std::string url;  // what every monitor checks from the daemon on
  // Every `outage_every` checks of a monitor, `outage_checks` failed ones
  // in a row (a down incident, then up again).
  std::uint64_t outage_every = 5760;
  std::uint64_t outage_checks = 10;
};

// The monitors' names: m00, m01, ...
inline std::string seeded_name(std::size_t i) { return fmt::format("m{:02}", i); }

// Writes the default org's monitors and their checks under `root`, ending
// now; answers how many checks went through.
inline std::uint64_t seed_monitors(const std::filesystem::path& root, const MonitorSeed& s) {
  namespace mon = kyv_apps::monitor;
  namespace store = mon::store;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const std::uint64_t step = s.interval_s * 1000;
  const std::uint64_t now =
      static_cast<std::uint64_t>(duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::uint64_t end = now / step * step;
  const std::uint64_t start = (end - s.days * 86400000) / store::kHour * store::kHour;
  const auto dir = mon::dir(root, kyv_core::org::OrgId::default_org());

  std::vector<mon::Monitor> monitors;
  for (std::size_t i = 0; i < s.monitors; ++i) {
    auto m = mon::Monitor::make(seeded_name(i), mon::Kind::Http);
    m.url = s.url;
    m.interval = s.interval_s;
    m.created_at = m.updated_at = start / 1000;
    m.validate();
    monitors.push_back(std::move(m));
  }
  std::filesystem::create_directories(dir);
  mon::write_json(dir / "monitors.json", monitors);

  auto db = store::Db::open(dir / "monitors.db");
  std::vector<mon::service::Stored> stored(s.monitors);
  std::vector<std::uint64_t> seq(s.monitors, 0);
  std::uint64_t total = 0;
  // A response time that wanders between 20 and 220 ms, its own per
  // monitor.
  auto latency = [](std::size_t i, std::uint64_t k) {
    std::uint64_t h = (k + 1) * 0x9e3779b97f4a7c15ULL ^ (i + 1) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
    return 20 + (h % 120) + (k / 120 + i) % 100;
  };
  for (std::uint64_t day = start; day < end; day += 86400000) {
    const std::uint64_t until = std::min(end, day + 86400000);
    {
      kyv_core::sqlite::Transaction tx(db.raw());
      for (std::size_t i = 0; i < s.monitors; ++i) {
        const auto& m = monitors[i];
        auto& st = stored[i];
        // Each monitor's checks are spread over the interval.
        const std::uint64_t offset = (i * step) / s.monitors;
        for (std::uint64_t at = day + offset; at < until; at += step, ++seq[i], ++total) {
          const std::uint64_t k = seq[i];
          const bool ok = (k + i * 97) % s.outage_every >= s.outage_checks;
          mon::target::Outcome o;
          o.at = at;
          o.ok = ok;
          o.url = s.url;
          if (ok) {
            o.latency_ms = latency(i, k);
            o.status = 200;
          } else {
            o.error = "connection refused";
          }
          auto obs = st.state.observe(ok, at, m.failure_threshold, m.recovery_threshold);
          db.insert(m.name, store::Check{o.at, o.ok, o.latency_ms, o.status, o.error, obs.pending});
          if (obs.changed_to == mon::state::Status::Down) {
            db.open_incident(m.name, st.state.failing_since.value_or(at), o.error);
          } else if (obs.changed_to == mon::state::Status::Up) {
            db.close_incident(m.name, at);
          }
          st.last = std::move(o);
        }
      }
      tx.commit();
    }
    db.rollup(until + store::kRollDelay);
  }
  db.rollup(now);
  for (std::size_t i = 0; i < s.monitors; ++i) db.save_state(monitors[i].name, stored[i]);
  return total;
}

}  // namespace kyv_bench
