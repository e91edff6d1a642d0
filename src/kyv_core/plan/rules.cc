#include "kyv_core/plan/rules.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::plan {

namespace {

using text::quote;

// One code point from a UTF-8 text at `i` (advanced past it); a byte that
// starts no valid sequence is returned as itself, so nothing is skipped.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b < 0x80) {
    ++i;
    return b;
  }
  if ((b & 0xE0) == 0xC0 && cont(1)) {
    char32_t c = (static_cast<char32_t>(b & 0x1F) << 6) | byte(1);
    i += 2;
    return c;
  }
  if ((b & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    i += 3;
    return c;
  }
  if ((b & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (static_cast<char32_t>(b & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    i += 4;
    return c;
  }
  ++i;
  return 0xFFFD;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// An optional "+" and decimal digits whose value is at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::uint32_t fnv1a(std::string_view s) { return text::fnv1a32(s); }

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (is_space(next_code_point(s, i))) return true;
  }
  return false;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!is_space(next_code_point(s, j))) break;
    begin = j;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    bool space = is_space(next_code_point(s, i));
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

void validate_instance_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 63 && is_lower(name.front()) && name.back() != '-';
  for (char c : name) ok = ok && (is_lower(c) || is_digit(c) || c == '-');
  if (!ok) {
    throw error::Error::invalid(
        fmt::format("invalid sandbox name {}: use at most 63 of [a-z0-9-], starting with a letter", quote(name)));
  }
}

std::expected<std::string, std::string> memory_limit(std::string_view input) {
  std::string_view t = trim_white_space(input);
  std::size_t n = 0;
  while (n < t.size() && (is_digit(t[n]) || t[n] == '.')) ++n;
  std::string_view number = t.substr(0, n);
  std::string_view unit = trim_white_space(t.substr(n));
  bool whole = !number.empty() && number.find('.') == std::string_view::npos &&
               parse_number(number, UINT64_MAX).has_value() && number[0] != '+';
  if (!whole) return std::unexpected(fmt::format("{} is not a whole size (e.g. 512m, 8g, 8GiB)", quote(input)));
  std::string u = text::to_lower_ascii(unit);
  std::string digits(number);
  if (u.empty() || u == "b") return digits;
  if (u == "k" || u == "kb") return digits + "KiB";
  if (u == "m" || u == "mb") return digits + "MiB";
  if (u == "g" || u == "gb") return digits + "GiB";
  if (u == "t" || u == "tb") return digits + "TiB";
  if (u == "kib" || u == "mib" || u == "gib" || u == "tib" || u == "%") return std::string(t);
  return std::unexpected(fmt::format("{}: unknown unit {} (b, k, m, g, t, KiB, MiB, GiB, TiB or %)", quote(input),
                                     quote(unit)));
}

std::string device_name_for_path(std::string_view path) {
  std::string name;
  for (std::size_t i = 0; i < path.size();) {
    char32_t c = next_code_point(path, i);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
    } else if (name.empty() || name.back() != '-') {
      name += '-';
    }
  }
  std::size_t b = name.find_first_not_of('-');
  if (b == std::string::npos) return "mount";
  name = name.substr(b, name.find_last_not_of('-') - b + 1);
  if (name.size() <= 48) return name;
  std::string tail = name.substr(name.size() - 39);
  tail.erase(0, tail.find_first_not_of('-'));
  return fmt::format("{}-{:08x}", tail, fnv1a(path));
}

std::string resolve_host_path(std::string_view source, const std::filesystem::path& base) {
  std::string path(source);
  if (source == "~" || source.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home && text::is_utf8(home)) path = std::string(trim_trailing_slashes(home)) + std::string(source.substr(1));
  }
  std::filesystem::path p = path.starts_with("/") ? std::filesystem::path(path) : base / path;
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) {
    int err = errno;
    throw error::Error::invalid(fmt::format("bind source {} does not exist: {}", text::lossy_utf8(p.string()),
                                            std::strerror(err)));
  }
  return text::lossy_utf8(buf);
}

}  // namespace kyv_core::plan
