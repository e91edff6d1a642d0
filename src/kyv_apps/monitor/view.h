// The read side of the monitors: summaries, details, histories and an
// org's overview, built as sorted-key maps by the service's view methods
// (`Monitors::summary`, `detail`, `history`, `overview`).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kyv_apps/monitor/store.h"

namespace kyv_apps::monitor::view {

inline constexpr std::uint64_t kDay = 86400000;

// (span, bucket width) in ms; Invalid "range: 1h, 24h, 7d, 30d or 90d".
std::pair<std::uint64_t, std::uint64_t> range(std::string_view text);
// {"24h", "30d", "7d"}: percentages or null.
nlohmann::json uptimes(store::Db& db, const std::string& monitor, std::uint64_t now);

}  // namespace kyv_apps::monitor::view
