/*
 * Pings one URL through the monitors' HTTP client and turns the answers into a few lines on
 * stderr. start copies the settings into a thread owned by Monitors; run loops there, calling
 * ping, comparing the outcome with the previous one and sleeping in short slices until the
 * interval is over or the stop flag is raised.
 */
#include "kyv_apps/monitor/heartbeat.h"

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "kyv_apps/monitor/probe.h"
#include "kyv_apps/monitor/service.h"

namespace kyv_apps::monitor::heartbeat {

namespace {

// The host only: the path may carry the check's token.
std::string host_of(const std::string& url) {
  auto t = kyv_core::net::parse_url(url);
  return t ? t->host : std::string();
}

void line(const std::string& text) {
  std::string out = text + "\n";
  std::cerr << out << std::flush;
}

}  // namespace

std::expected<std::uint16_t, std::string> Heartbeat::ping() const {
  probe::HttpProbe p;
  p.url = url;
  p.method = "GET";
  // A ping gets half the interval, at most 10 s, so it gives up before the next is due: 60 s gives
  // min(60, 20) / 2 = 10 s, 8 s gives 4 s.
  auto capped = std::min<std::chrono::nanoseconds>(interval, std::chrono::seconds(20));
  p.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(capped / 2);
  p.tls = tls ? tls : kyv_core::net::operator_tls();
  p.follow = true;
  p.allow_private = true;
  p.dialer = dialer;
  auto a = probe::http(p);
  if (!a) return std::unexpected(a.error());
  if (a->status >= 200 && a->status <= 399) return a->status;
  return std::unexpected(fmt::format("HTTP {}", a->status));
}

void Heartbeat::run(const kyv_core::clock::Cancel& stop, kyv_core::clock::Clock& clock) const {
  if (stop.raised()) return;
  // Empty differs from both true and false, so the first outcome is logged whichever it is.
  std::optional<bool> previous;
  for (;;) {
    auto began = clock.now();
    auto r = ping();
    if (r && previous != true) {
      line(fmt::format("kyv serve: heartbeat to {}: ok (HTTP {})", host_of(url), *r));
    } else if (!r && previous != false) {
      line(fmt::format("kyv serve: heartbeat to {}: failing: {}", host_of(url), r.error()));
    }
    previous = r.has_value();
    // Counted from before the ping, so a slow answer does not stretch the period.
    while (clock.now() - began < interval) {
      if (stop.raised()) return;
      if (clock.sleep_unless(std::chrono::milliseconds(250), stop)) return;
    }
    if (stop.raised()) return;
  }
}

void Heartbeat::start(service::Monitors& monitors) const {
  line(fmt::format("kyv serve: heartbeat to {} every {}s", host_of(url),
                   std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
  // The thread works on its own copy, so this object may go first.
  auto copy = *this;
  auto stop = monitors.stop_flag();
  auto* clock = &monitors.clock();
  monitors.spawn("kyv-heartbeat", [copy, stop, clock] { copy.run(*stop, *clock); });
}

}  // namespace kyv_apps::monitor::heartbeat
