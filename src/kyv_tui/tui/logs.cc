#include "kyv_tui/tui/logs.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kyv_core/text.h"
#include "kyv_tui/tui/widgets.h"

namespace kyv_tui::tui::logs {

namespace {

LogLine parse(std::string_view line, std::uint32_t slot) {
  auto b1 = line.find(' ');
  auto b2 = b1 == std::string_view::npos ? b1 : line.find(' ', b1 + 1);
  if (b2 != std::string_view::npos && b1 >= 19 && line.size() > 10 && line[10] == 'T') {
    std::string_view rest = line.substr(b2 + 1);
    auto colon = rest.find(": ");
    std::string_view text = colon == std::string_view::npos ? rest : rest.substr(colon + 2);
    return LogLine{std::string(line.substr(0, b1)), std::string(text), slot};
  }
  return LogLine{"", std::string(line), slot};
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
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return false;
  }
  return true;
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

std::vector<LogLine> merge_logs(const std::vector<std::pair<std::string, std::string>>& chunks,
                                const SlotOf& slot_of) {
  std::vector<LogLine> out;
  for (const auto& [instance, text] : chunks) {
    std::uint32_t slot = slot_of(instance);
    std::string_view rest = text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.starts_with("-- ")) continue;
      LogLine l = parse(line, slot);
      l.time = clean_text(l.time);
      l.text = clean_text(l.text);
      out.push_back(std::move(l));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const LogLine& a, const LogLine& b) { return a.time < b.time; });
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
