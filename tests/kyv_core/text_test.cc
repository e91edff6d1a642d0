#include "kyv_core/text.h"

#include <gtest/gtest.h>

#include <optional>

namespace kyv_core::text {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},            // truncated three-byte sequence: one replacement
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji intact
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three bytes bad
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.want) << c.in;
}

// The one strict decoder every reader of tokens, keys and headers shares:
// exactly one spelling of each value is accepted.
TEST(Base64, StrictAndCanonical) {
  struct Case {
    std::string in;
    bool url, pad;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"YWI=", false, true, "ab"},
      {"YWI", false, false, "ab"},
      {"YWI", false, true, std::nullopt},    // padding missing
      {"YWI=", false, false, std::nullopt},  // padding present
      {"YWJ=", false, true, std::nullopt},   // leftover bits set: a second spelling of "ab"
      {"YQ==", false, true, "a"},
      {"YQ===", false, true, std::nullopt},
      {"Y", false, false, std::nullopt},     // a single character holds no byte
      {"-_8", true, false, "\xfb\xff"},
      {"-_8", false, false, std::nullopt},   // URL-safe characters in the standard alphabet
      {"+/8", true, false, std::nullopt},
      {"", false, true, ""},
      {"YW I=", false, true, std::nullopt},  // no white space inside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.in, c.url, c.pad), c.want) << c.in;
    if (c.want) {
      EXPECT_EQ(base64_encode(*c.want, c.url, c.pad), c.in) << c.in;
    }
  }
}

TEST(Quote, EscapesLikeADebugString) {
  EXPECT_EQ(quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(quote(std::string("\x1b", 1)), "\"\\u{1b}\"");
  EXPECT_EQ(quote("é"), "\"é\"");
}

TEST(Trim, TrimsAsciiWhitespace) {
  EXPECT_EQ(trim("  a b \r\n"), "a b");
  EXPECT_EQ(trim(""), "");
}

}  // namespace
}  // namespace kyv_core::text
