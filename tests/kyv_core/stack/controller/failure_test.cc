#include "kyv_core/stack/failure.h"

#include <gtest/gtest.h>

namespace kyv_core::stack::failure {
namespace {

TEST(ControllerFailure, OneLineOutOfMany) {
  struct Case {
    const char* text;
    std::size_t lines;
    std::size_t chars;
    const char* want;
  };
  const Case cases[] = {
      {"", 8, 1200, ""},
      {"a\nb\r\nc\n", 8, 1200, "a | b | c"},
      {"a\n\n   \nb  \n", 8, 1200, "a | b"},
      {"  indented\n", 8, 1200, "  indented"},
      {"1\n2\n3\n4\n", 2, 1200, "3 | 4"},
      {"abcdef", 8, 3, "...def"},
      {"h\xc3\xa9llo", 8, 4, "...\xc3\xa9llo"},
      {"\x1b[31merror\x1b[0m: bad\n", 8, 1200, "error: bad"},
      {"\x1b]0;title\x07" "done\n", 8, 1200, "done"},
      {"50%\r100%\n", 8, 1200, "50%100%"},  // a bare carriage return is a control character
      {"bell\x07 and\x01 nul\n", 8, 1200, "bell and nul"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.text, c.lines, c.chars), c.want) << c.text;
}

TEST(ControllerFailure, ClearingAStackLeavesTheOthers) {
  Failures f;
  f.record("web", "app", FailedAttempt{"web-app-1", 1, "r", "", std::nullopt});
  f.record("web2", "app", FailedAttempt{"web2-app-1", 1, "r", "", std::nullopt});
  f.clear_stack("web");
  EXPECT_FALSE(f.last("web", "app"));
  EXPECT_TRUE(f.last("web2", "app"));
}

}  // namespace
}  // namespace kyv_core::stack::failure
