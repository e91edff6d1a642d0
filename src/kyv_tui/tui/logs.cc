#include "kyv_tui/tui/logs.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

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
      out.push_back(parse(line, slot));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const LogLine& a, const LogLine& b) { return a.time < b.time; });
  return out;
}

std::vector<std::size_t> find_matches(std::string_view haystack, std::string_view query) {
  std::vector<std::size_t> out;
  if (query.empty()) return out;
  std::string h, q;
  if (has_upper(query)) {
    h = haystack;
    q = query;
  } else {
    h = ascii_lower(haystack);
    q = ascii_lower(query);
  }
  for (std::size_t at = h.find(q); at != std::string::npos; at = h.find(q, at + q.size())) out.push_back(at);
  return out;
}

}  // namespace kyv_tui::tui::logs
