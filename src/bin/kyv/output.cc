#include "kyv/output.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv {

namespace {

// Characters (scalar values) of UTF-8 text: every byte but continuation bytes.
std::size_t width_of(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string clean(std::string_view text) {
  std::string valid = kyv_core::text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      // U+0080..U+009F, the C1 controls (CSI among them).
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string clean_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    out += clean(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string s(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json& member(const nlohmann::json& v, std::string_view key) {
  static const nlohmann::json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(std::string(key));
  return it == v.end() ? kNull : *it;
}

const nlohmann::json& list_of(const nlohmann::json& v, std::string_view key) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  const auto& m = member(v, key);
  return m.is_array() ? m : kEmpty;
}

std::optional<std::uint64_t> unsigned_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string note_line(std::string_view line) {
  std::string text = clean(line);
  text += '\n';
  return text;
}

void note(std::string_view line) {
  std::string text = note_line(line);
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void print_json(const nlohmann::ordered_json& value) { write_out(json_text(value)); }

void print_json(const nlohmann::json& value) {
  write_out(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::string table_text(const std::vector<std::vector<std::string>>& raw) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(raw.size());
  for (const auto& r : raw) {
    std::vector<std::string> row;
    row.reserve(r.size());
    for (const auto& cell : r) row.push_back(clean(cell));
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width_of(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - width_of(row[i]), ' ');
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

void table(const std::vector<std::vector<std::string>>& rows) { write_out(table_text(rows)); }

std::string fmt_time(std::uint64_t seconds) {
  std::uint64_t days = seconds / 86400;
  std::uint64_t sod = seconds % 86400;
  // Days to civil date, counted from 0000-03-01 in 400-year eras.
  std::uint64_t z = days + 719468;
  std::uint64_t era = z / 146097;
  std::uint64_t doe = z - era * 146097;
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::uint64_t y = yoe + era * 400;
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::uint64_t mp = (5 * doy + 2) / 153;
  std::uint64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::uint64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", y, m, d, sod / 3600, sod % 3600 / 60, sod % 60);
}

}  // namespace kyv
