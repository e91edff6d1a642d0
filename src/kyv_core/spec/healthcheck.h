// docker compose's `healthcheck:` block and the probe made of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/record.h"

namespace kyv_core::spec {

// What the engine runs: every default filled in, durations parsed.
struct HealthProbe {
  std::vector<std::string> argv;
  std::chrono::nanoseconds interval{};
  std::chrono::nanoseconds timeout{};
  std::chrono::nanoseconds start_period{};
  std::chrono::nanoseconds start_interval{};
  // How long a replica that has never passed is given before its failures
  // count.
  std::chrono::nanoseconds grace{};
  std::uint32_t retries = 3;

  bool operator==(const HealthProbe&) const = default;

  // 2 x interval x retries, at least 60 s and at most 300 s.
  static std::chrono::nanoseconds default_grace(std::chrono::nanoseconds interval, std::uint32_t retries);
};

// The block as written: durations kept as text, checked only by `probe`.
struct Healthcheck {
  std::vector<std::string> test;
  std::optional<std::string> interval;
  std::optional<std::string> timeout;
  std::optional<std::uint32_t> retries;
  std::optional<std::string> start_period;
  std::optional<std::string> start_interval;
  bool disable = false;

  bool operator==(const Healthcheck&) const = default;
  static const record::Table<Healthcheck>& table();

  // The runnable probe; nothing when the check is turned off; the message
  // of the first fault otherwise.
  std::expected<std::optional<HealthProbe>, std::string> probe() const;
};

// The `test` value: a shell line as ["CMD-SHELL", line], or each word of a
// list as text.
std::vector<std::string> health_test(const record::Node& n, record::Reader& r);

}  // namespace kyv_core::spec
