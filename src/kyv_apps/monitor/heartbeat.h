// The daemon's dead man's switch: a GET of the operator's URL every
// interval while the monitors run, logged only when its outcome changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "kyv_core/clock.h"
#include "kyv_core/net.h"

namespace kyv_apps::monitor::service {
class Monitors;
}

namespace kyv_apps::monitor::heartbeat {

struct Heartbeat {
  std::string url;  // already checked by kyv serve's options
  std::chrono::nanoseconds interval{std::chrono::seconds(60)};
  kyv_core::net::TlsConfigPtr tls;  // null: operator_tls()
  kyv_core::net::Dialer dialer;

  // One GET: the status of a 2xx/3xx answer, else why it failed.
  std::expected<std::uint16_t, std::string> ping() const;
  // The cycles until `stop`: a ping at once, then one per interval.
  void run(const kyv_core::clock::Cancel& stop, kyv_core::clock::Clock& clock) const;
  // Logs the start and runs the cycles on the monitors' "kyv-heartbeat".
  void start(service::Monitors& monitors) const;
};

}  // namespace kyv_apps::monitor::heartbeat
