/*
 * Turns raw numbers and strings into the short texts the dashboard prints. The formatters are
 * pure: their results depend on the arguments alone, and input such as a future time, NaN or a
 * zero width still gives a string. Only the local offset keeps state, computed once per process by
 * running `date` and passing its output to parse_offset.
 */
#include "kyv_tui/tui/fmt.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "kyv_core/process.h"
#include "kyv_core/text.h"

namespace kyv_tui::tui::fmt {

std::string age(std::uint64_t since, std::uint64_t now) {
  if (since == 0) return "-";
  // A start time later than now counts as age 0, since the unsigned subtraction would wrap.
  std::uint64_t d = now < since ? 0 : now - since;
  if (d < 60) return ::fmt::format("{}s", d);
  if (d < 3600) return ::fmt::format("{}m", d / 60);
  if (d < 86400) return ::fmt::format("{}h", d / 3600);
  return ::fmt::format("{}d", d / 86400);
}

std::string bytes(std::uint64_t n) {
  // std::nearbyint under the default rounding mode: halves go to even.
  auto whole = [](double v) { return ::fmt::format("{:.0f}", std::nearbyint(v)); };
  const double d = static_cast<double>(n);
  if (n < (1ull << 20)) return whole(d / 1024) + "K";
  if (n < (1ull << 30)) return whole(d / (1ull << 20)) + "M";
  // Rounds in tenths before printing: 1.25 G becomes 12.5, goes to the even 12 and shows as 1.2G.
  if (n < 10 * (1ull << 30)) return ::fmt::format("{:.1f}G", std::nearbyint(d / (1ull << 30) * 10) / 10);
  return whole(d / (1ull << 30)) + "G";
}

std::string bar(unsigned width, double fraction) {
  unsigned inner = width < 2 ? 0 : width - 2;
  double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  // Counts the fill in eighths of a cell. Width 10 at 0.3 has 8 inner cells: 19.2 rounds to 19, so
  // 2 full cells, the 3/8 glyph and 5 light ones.
  auto e = static_cast<unsigned>(std::lround(f * inner * 8));
  unsigned full = e / 8;
  static const char* const kParts[] = {"░", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  std::string out = "▕";
  for (unsigned i = 0; i < full; ++i) out += "█";
  if (full < inner) {
    out += kParts[e % 8];
    for (unsigned i = 0; i + full + 1 < inner; ++i) out += "░";
  }
  out += "▏";
  return out;
}

std::string spark(const std::vector<float>& values, unsigned width, std::optional<float> max) {
  if (width == 0) return "";
  std::size_t n = std::min<std::size_t>(width, values.size());
  auto first = values.end() - static_cast<std::ptrdiff_t>(n);
  std::string out(width - n, ' ');
  float top = 0.0f;
  if (max) {
    top = *max;
  } else {
    // Without a given maximum the tallest value in the visible window sets the scale, so older
    // values don't flatten it.
    for (auto it = first; it != values.end(); ++it) {
      if (!std::isnan(*it)) top = std::max(top, *it);
    }
  }
  // Keeps the divisor above zero when the window is empty or all zeros.
  top = std::max(top, std::numeric_limits<float>::epsilon());
  static const char* const kLevels[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  for (auto it = first; it != values.end(); ++it) {
    float r = std::isnan(*it) ? 0.0f : std::clamp(*it / top, 0.0f, 1.0f);
    out += kLevels[std::lround(r * 7.0f)];
  }
  return out;
}

std::string trunc(std::string_view text, unsigned max) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  if (count <= max) return std::string(text);
  if (max == 0) return "";
  std::size_t kept = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Stops only at a byte that starts a character, so a UTF-8 sequence is never split; "abcdef"
    // with max 4 gives "abc…".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (kept == max - 1) break;
      ++kept;
    }
  }
  return std::string(text.substr(0, i)) + "…";
}

std::int64_t parse_offset(std::string_view output) {
  std::string_view s = kyv_core::text::trim(output);
  bool negative = s.starts_with('-');
  while (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return 0;
    v = v * 10 + (c - '0');
  }
  // The digits read as hhmm: "-0330" gives 330, then 3 * 3600 + 30 * 60 = 12600, negated at the
  // end.
  std::int64_t off = (v / 100) * 3600 + (v % 100) * 60;
  return negative ? -off : off;
}

std::int64_t local_offset() {
  static std::once_flag once;
  static std::int64_t offset = 0;
  // A failed run is cached too: the offset stays 0 and is not tried again, nor does a later clock
  // change alter it.
  std::call_once(once, [] {
    auto done = kyv_core::process::run_collected({"date", "+%z"});
    if (!done) return;
    if (kyv_core::text::lossy_utf8(done->out) != done->out) return;
    offset = parse_offset(done->out);
  });
  return offset;
}

}  // namespace kyv_tui::tui::fmt
