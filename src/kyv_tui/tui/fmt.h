// The dashboard's small text formatters: ages, byte sizes, gauges,
// sparklines, truncation, and the local time offset of event times.
// (Inside kyv_tui::tui, the fmt library is ::fmt.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_tui::tui::fmt {

// "-" for since 0, else the age in one unit: 59s, 1m, 23h, 2d.
std::string age(std::uint64_t since, std::uint64_t now);
// K below 2^20, M below 2^30, G with one decimal below 10 G, then whole G.
std::string bytes(std::uint64_t n);
// A gauge of exactly max(width, 2) cells framed by thin ends.
std::string bar(unsigned width, double fraction);
// The last `width` values as block glyphs, right-aligned.
std::string spark(const std::vector<float>& values, unsigned width, std::optional<float> max);
// At most max characters, the last one "…" when cut.
std::string trunc(std::string_view text, unsigned max);

// The offset of `date +%z` output in seconds east of UTC; 0 when it does
// not read.
std::int64_t parse_offset(std::string_view output);
// The local offset, from one run of `date +%z` (found on PATH, no shell,
// standard input and error on /dev/null); cached for the process.
std::int64_t local_offset();

}  // namespace kyv_tui::tui::fmt
