#include "kyv_tui/tui/logs.h"

#include <algorithm>
#include <deque>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kyv_core/text.h"
#include "kyv_tui/tui/widgets.h"

namespace kyv_tui::tui::logs {

namespace {

// The stamp word and the message of a journal line (short-iso: stamp,
// host, then "unit[pid]: " before the message); no stamp, the whole line.
std::pair<std::string_view, std::string_view> split(std::string_view line) {
  auto b1 = line.find(' ');
  auto b2 = b1 == std::string_view::npos ? b1 : line.find(' ', b1 + 1);
  if (b2 != std::string_view::npos && b1 >= 19 && line.size() > 10 && line[10] == 'T') {
    std::string_view rest = line.substr(b2 + 1);
    auto colon = rest.find(": ");
    return {line.substr(0, b1), colon == std::string_view::npos ? rest : rest.substr(colon + 2)};
  }
  return {std::string_view(), line};
}

bool has_upper(std::string_view s) {
  std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0 && u_isupper(c)) return true;
  }
  return false;
}

bool plain(std::string_view s) {
  // No early exit: the loop stays one the compiler runs many bytes a step.
  bool odd = false;
  for (char c : s) odd |= static_cast<unsigned char>(static_cast<unsigned char>(c) - 0x20) >= 0x5F;
  return !odd;
}

}  // namespace

std::string clean_text(std::string_view text) {
  if (plain(text)) return std::string(text);
  std::string valid = kyv_core::text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t col = 0;
  std::int32_t i = 0, n = static_cast<std::int32_t>(valid.size());
  while (i < n) {
    std::int32_t at = i;
    UChar32 c;
    U8_NEXT(valid.data(), i, n, c);
    if (c == U'\t') {
      std::size_t to = (col / 8 + 1) * 8;
      out.append(to - col, ' ');
      col = to;
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out += "\xEF\xBF\xBD";
      col += 1;
      continue;
    }
    std::string_view ch(valid.data() + at, static_cast<std::size_t>(i - at));
    out += ch;
    col += widgets::width(ch);
  }
  return out;
}

std::vector<const LogLine*> LogView::shown() const {
  std::vector<const LogLine*> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    if (!replica || l.slot == *replica) out.push_back(&l);
  }
  return out;
}

void LogView::clamp_scroll() {
  const std::size_t n = shown().size();
  scroll = std::min<std::uint64_t>(scroll, n ? n - 1 : 0);
}

bool LogView::seek(bool older, bool inclusive) {
  auto s = shown();
  std::size_t n = s.size();
  if (n == 0 || query.empty()) return false;
  std::size_t c = scroll >= n - 1 ? 0 : n - 1 - scroll;
  auto hit = [&](std::size_t i) {
    if (find_matches(s[i]->text, query).empty()) return false;
    follow = false;
    scroll = n - 1 - i;
    return true;
  };
  if (older) {
    if (!inclusive && c == 0) return false;
    for (std::size_t i = inclusive ? c + 1 : c; i-- > 0;) {
      if (hit(i)) return true;
    }
  } else {
    std::size_t from = inclusive ? c : c + 1;
    for (std::size_t i = from; i < n; ++i) {
      if (hit(i)) return true;
    }
  }
  return false;
}

namespace {

bool earlier(const LogLine& a, const LogLine& b) { return a.time < b.time; }

// Each journal comes in time order, so the lines are a few sorted runs
// (one an instance, as a rule): merged pairwise, stably, they take far
// fewer comparisons and moves than a general sort of every line. Many
// short runs (journals out of order) take the general sort.
void sort_by_time(std::vector<LogLine>& lines) {
  constexpr std::size_t kMostRuns = 64;
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!earlier(lines[i], lines[i - 1])) continue;
    if (starts.size() == kMostRuns) {
      std::stable_sort(lines.begin(), lines.end(), earlier);
      return;
    }
    starts.push_back(i);
  }
  starts.push_back(lines.size());
  while (starts.size() > 2) {
    std::vector<std::size_t> next;
    std::size_t k = 0;
    for (; k + 2 < starts.size(); k += 2) {
      auto at = [&](std::size_t i) { return lines.begin() + static_cast<std::ptrdiff_t>(starts[i]); };
      std::inplace_merge(at(k), at(k + 1), at(k + 2), earlier);
      next.push_back(starts[k]);
    }
    for (; k < starts.size(); ++k) next.push_back(starts[k]);
    starts = std::move(next);
  }
}

// Calls `each(line)` for every line of a journal that becomes a log line:
// split at LF (a CR before it dropped), the "-- " markers left out.
template <class F>
void each_line(std::string_view text, F&& each) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("-- ")) each(line);
  }
}

LogLine parsed(std::string_view line, std::uint32_t slot) {
  auto [time, message] = split(line);
  return LogLine{clean_text(time), clean_text(message), slot};
}

}  // namespace

std::vector<LogLine> merge_logs(const std::vector<std::pair<std::string, std::string>>& chunks,
                                const SlotOf& slot_of) {
  std::size_t count = 0;
  for (const auto& [_, text] : chunks) count += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  std::vector<LogLine> out;
  out.reserve(count + chunks.size());
  for (const auto& [instance, text] : chunks) {
    std::uint32_t slot = slot_of(instance);
    each_line(text, [&](std::string_view line) { out.push_back(parsed(line, slot)); });
  }
  sort_by_time(out);
  return out;
}

std::vector<LogLine> newest_logs(const std::vector<std::pair<std::string, std::string>>& chunks,
                                 const SlotOf& slot_of, std::size_t count, std::optional<std::uint32_t> slot) {
  // A line's place in the merge: its stamp as cleaned, then its place in
  // the chunks (the merge's sort is stable).
  struct Entry {
    std::string_view time, line;
    std::uint32_t slot;
    std::size_t seq;
  };
  std::vector<Entry> all;
  std::deque<std::string> cleaned;  // the rare stamps that cleaning changes
  std::size_t seq = 0;
  for (const auto& [instance, text] : chunks) {
    std::uint32_t s = slot_of(instance);
    if (slot && s != *slot) continue;
    const std::size_t from = all.size();
    bool sorted = true;
    each_line(text, [&](std::string_view line) {
      std::string_view time = split(line).first;
      if (!plain(time)) time = cleaned.emplace_back(clean_text(time));
      sorted = sorted && (all.size() == from || !(time < all.back().time));
      all.push_back(Entry{time, line, s, seq++});
    });
    // A journal in time order can give the newest only its own last lines.
    if (sorted && all.size() - from > count) {
      all.erase(all.begin() + static_cast<std::ptrdiff_t>(from),
                all.end() - static_cast<std::ptrdiff_t>(count));
    }
  }
  auto before = [](const Entry& a, const Entry& b) { return a.time < b.time || (a.time == b.time && a.seq < b.seq); };
  auto first = all.begin() + static_cast<std::ptrdiff_t>(all.size() - std::min(count, all.size()));
  std::nth_element(all.begin(), first, all.end(), before);
  std::sort(first, all.end(), before);
  std::vector<LogLine> out;
  out.reserve(static_cast<std::size_t>(all.end() - first));
  for (auto it = first; it != all.end(); ++it) out.push_back(parsed(it->line, it->slot));
  return out;
}

std::vector<std::size_t> find_matches(std::string_view haystack, std::string_view query) {
  std::vector<std::size_t> out;
  if (query.empty()) return out;
  // Folded while comparing, so a search over every line of a view copies
  // none of them (a query without capitals is already lower-case).
  bool fold = !has_upper(query);
  auto same = [fold](char h, char q) {
    return (fold && h >= 'A' && h <= 'Z' ? static_cast<char>(h - 'A' + 'a') : h) == q;
  };
  for (auto it = haystack.begin();;) {
    it = std::search(it, haystack.end(), query.begin(), query.end(), same);
    if (it == haystack.end()) break;
    out.push_back(static_cast<std::size_t>(it - haystack.begin()));
    it += static_cast<std::ptrdiff_t>(query.size());
  }
  return out;
}

}  // namespace kyv_tui::tui::logs
