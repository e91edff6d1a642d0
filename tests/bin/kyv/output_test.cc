/*
 * Pins the exact text that table_text, fmt_time and json_text return for given input. The tests
 * share no state and need no daemon, and two of them run a list of cases whose label or input is
 * printed on failure.
 */
#include "kyv/output.h"

#include <gtest/gtest.h>

namespace kyv {
namespace {

// In the short-row case "long" sets the first column to four, so "a" gets three blanks of padding
// plus the two between columns.
TEST(Output, TableAlignsByCharactersAndTrimsLineEnds) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> rows;
    const char* want;
  };
  const Case cases[] = {
      {"columns padded to the widest cell, two spaces between",
       {{"NAME", "STATUS"}, {"web", "RUNNING"}, {"database", "STOPPED"}},
       "NAME      STATUS\nweb       RUNNING\ndatabase  STOPPED\n"},
      {"width counts characters, not bytes", {{"h\xc3\xa9llo", "x"}, {"hello", "y"}}, "h\xc3\xa9llo  x\nhello  y\n"},
      {"an empty last cell leaves no trailing blanks", {{"NAME", "LABELS"}, {"web", ""}}, "NAME  LABELS\nweb\n"},
      {"a short row ends early", {{"a", "b", "c"}, {"long"}}, "a     b  c\nlong\n"},
      {"no rows print nothing", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table_text(c.rows), c.want) << c.what;
}

TEST(Output, TimestampsOfTables) {
  struct Case {
    std::uint64_t seconds;
    const char* want;
  };
  // 951782400 is the leap day of 2000, and 86400 seconds later March begins.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00Z"},
      {86399, "1970-01-01 23:59:59Z"},
      {951782400, "2000-02-29 00:00:00Z"},
      {951868800, "2000-03-01 00:00:00Z"},
      {4102444800, "2100-01-01 00:00:00Z"},
      {253402300799, "9999-12-31 23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_time(c.seconds), c.want) << c.seconds;
}

// ordered_json keeps insertion order; plain json would sort config before name.
TEST(Output, PrettyJsonKeepsDeclaredOrder) {
  EXPECT_EQ(json_text(nlohmann::ordered_json::array()), "[]\n");
  nlohmann::ordered_json rec;
  rec["name"] = "web";
  rec["config"] = nlohmann::ordered_json::object();
  rec["used_by"] = {"a"};
  EXPECT_EQ(json_text(rec), "{\n  \"name\": \"web\",\n  \"config\": {},\n  \"used_by\": [\n    \"a\"\n  ]\n}\n");
}

}  // namespace
}  // namespace kyv
