#include "kyv_core/text.h"

#include <gtest/gtest.h>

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
