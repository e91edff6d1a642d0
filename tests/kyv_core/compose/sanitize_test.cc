/*
 * Pins how sanitize_name turns text into a name: letters lowercased, other characters between kept
 * parts turned into one dash, dashes at the ends dropped. A result that would start with a digit
 * gets the kyv- prefix, and an empty one becomes kyv itself.
 */
#include <gtest/gtest.h>

#include "kyv_core/compose.h"

namespace kyv_core::compose {
namespace {

TEST(SanitizeName, Table) {
  struct Case { const char* in; const char* want; };
  // The split literals keep the b and e that follow from being read as more hex digits of the
  // escape.
  const Case cases[] = {
      {"My App", "my-app"}, {"web_1", "web-1"}, {"Hello, World!", "hello-world"},
      {"a.b.c", "a-b-c"}, {"--x--", "x"}, {"a--b", "a-b"}, {"a-_-b", "a-b"},
      {"123", "kyv-123"}, {"1-2", "kyv-1-2"}, {"9lives", "kyv-9lives"}, {"", "kyv"},
      {"___", "kyv"}, {"---", "kyv"}, {"\xC3\x9C" "ber", "ber"}, {"donn\xC3\xA9" "es", "donn-es"},
      {"\xE5\x90\x8D\xE5\x89\x8D", "kyv"}, {"web", "web"}, {"db-1", "db-1"}, {"kyv", "kyv"},
      {"-9", "kyv-9"},
  };
  for (const auto& c : cases) {
    std::string got = sanitize_name(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(sanitize_name(got), got) << "not idempotent for " << c.in;
  }
}

TEST(SanitizeName, KeepsLongInputsWhole) {
  std::string long_name(5000, 'a');
  EXPECT_EQ(sanitize_name(long_name), long_name);
}

}  // namespace
}  // namespace kyv_core::compose
