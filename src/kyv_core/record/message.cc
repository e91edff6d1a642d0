#include "kyv_core/record/message.h"

#include <cstdint>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_core::record::message {

std::string expected_list(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
  if (keys.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, expected_list(keys));
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string unknown_variant(std::string_view word, const std::vector<std::string_view>& words) {
  if (words.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  return fmt::format("unknown variant `{}`, expected {}", word, expected_list(words));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

std::string untagged(std::string_view choice) {
  return fmt::format("data did not match any variant of untagged enum {}", choice);
}

std::string duplicate_entry(std::string_view shown) { return fmt::format("duplicate entry with key {}", shown); }

namespace {

// Decodes one UTF-8 sequence at s[i]; the input is valid UTF-8.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// Characters a debug string shows escaped: controls, separators that are not
// the plain space, format characters, unassigned surrogates and private use,
// noncharacters, and combining marks (which would attach to the quote).
bool escaped(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  if (c == 0xAD) return true;                                   // soft hyphen
  if (c >= 0x300 && c <= 0x36F) return true;                    // combining diacritics
  if (c >= 0x483 && c <= 0x489) return true;
  if (c >= 0x591 && c <= 0x5BD) return true;
  if (c >= 0x610 && c <= 0x61A) return true;
  if (c >= 0x64B && c <= 0x65F) return true;
  if (c >= 0x1AB0 && c <= 0x1AFF) return true;
  if (c >= 0x1DC0 && c <= 0x1DFF) return true;
  if (c >= 0x200B && c <= 0x200F) return true;                  // zero-width, direction marks
  if (c >= 0x2028 && c <= 0x202E) return true;                  // separators, embeddings
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0x20D0 && c <= 0x20FF) return true;                  // combining for symbols
  if (c >= 0xD800 && c <= 0xF8FF) return true;                  // surrogates, private use
  if (c >= 0xFE00 && c <= 0xFE0F) return true;                  // variation selectors
  if (c >= 0xFE20 && c <= 0xFE2F) return true;
  if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return true;
  if (c >= 0xE0000) return true;                                // tags, private use planes
  return false;
}

}  // namespace

std::string quoted(std::string_view raw) {
  std::string s = text::is_utf8(raw) ? std::string(raw) : text::lossy_utf8(raw);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = decode(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s, at, i - at);
        }
    }
  }
  out += '"';
  return out;
}

std::string positioned(std::string_view path, std::string_view message, std::uint32_t line,
                       std::uint32_t column) {
  std::string out;
  if (!path.empty()) {
    out += path;
    out += ": ";
  }
  out += message;
  if (line) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

}  // namespace kyv_core::record::message
