#include "kyv_server/auth/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "kyv_core/text.h"

namespace kyv_server::auth::unicode {

std::optional<std::vector<char32_t>> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      c = b;
      n = 1;
    } else if (b >= 0xc2 && b <= 0xdf) {
      c = b & 0x1f;
      n = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      c = b & 0x0f;
      n = 3;
    } else if (b >= 0xf0 && b <= 0xf4) {
      c = b & 0x07;
      n = 4;
    } else {
      return std::nullopt;
    }
    if (i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xc0) != 0x80) return std::nullopt;
      c = (c << 6) | (cb & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10ffff)) ||
        (c >= 0xd800 && c <= 0xdfff)) {
      return std::nullopt;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string encode(const std::vector<char32_t>& cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::string trim(std::string_view s) {
  auto cps = decode(s);
  if (!cps) return std::string(kyv_core::text::trim(s));
  std::size_t b = 0, e = cps->size();
  while (b < e && is_space((*cps)[b])) ++b;
  while (e > b && is_space((*cps)[e - 1])) --e;
  return encode(std::vector<char32_t>(cps->begin() + static_cast<std::ptrdiff_t>(b),
                                      cps->begin() + static_cast<std::ptrdiff_t>(e)));
}

std::string to_lower(std::string_view s) {
  if (!decode(s)) return kyv_core::text::to_lower_ascii(s);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) {
    if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) ++n;
  }
  return n;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

std::string strip_controls(std::string_view s) {
  auto cps = decode(s);
  if (!cps) cps = decode(kyv_core::text::lossy_utf8(s));
  std::vector<char32_t> kept;
  for (char32_t c : *cps) {
    if (!is_control(c)) kept.push_back(c);
  }
  return encode(kept);
}

}  // namespace kyv_server::auth::unicode
