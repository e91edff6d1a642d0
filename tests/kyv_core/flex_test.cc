/*
 * Checks the text helpers of the flex header directly, without a record or a document reader in
 * between: durations, booleans, shell words, the text of scalars, port numbers and lists of items.
 * Most tests walk a table of inputs with the expected result. Refusals take three shapes: a result
 * holding an error message that is compared word for word, an empty optional from parse_bool, and
 * an exception from port_number. The tests share no state and can run in any order.
 */
#include "kyv_core/flex.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_core::flex {
namespace {

TEST(ParseDuration, ReadsNumbersAndUnits) {
  struct Case { std::string in; std::uint64_t secs; std::uint32_t nanos; };
  // A number without a unit is in seconds, and blanks may surround the number and the unit. Digits
  // may be missing on one side of the point: ".5m" is 0.5 * 60 = 30 seconds. The last row is 2^64
  // - 2048. The literal with Unicode blanks is split in two because "\xA0" directly followed by 5
  // would be taken as one longer hex escape.
  const Case cases[] = {
      {"90", 90, 0},
      {"1.5", 1, 500'000'000},
      {" 10 m ", 600, 0},
      {"1.5h", 5400, 0},
      {"1d", 86400, 0},
      {"250ms", 0, 250'000'000},
      {"0.5ms", 0, 500'000},
      {"0", 0, 0},
      {"1.s", 1, 0},
      {".5m", 30, 0},
      {"2 secs", 2, 0},
      {"3min", 180, 0},
      {"3mins", 180, 0},
      {"7sec", 7, 0},
      {"\xC2\xA0" "5s\xE3\x80\x80", 5, 0},  // Unicode blanks around
      {"0.1", 0, 100'000'000},
      {"0.0009765625", 0, 976562},   // 1/1024 s: an exact tie, to the even nanosecond
      {"0.0029296875", 0, 2929688},  // 3/1024 s: a tie rounding up to even
      {"0.0000000015", 0, 1},        // the double lies just below 1.5 ns
      {"0.9999999999", 1, 0},        // rounding carries into the seconds
      {"18446744073709549568", 18446744073709549568ull, 0},  // the largest double below 2^64
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.in);
    // Stops before d is dereferenced without a value. The streamed error() is evaluated on failure
    // alone, when there is an error to show.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error();
    EXPECT_EQ(d->secs, c.secs) << c.in;
    EXPECT_EQ(d->nanos, c.nanos) << c.in;
  }
}

TEST(ParseDuration, RefusesWithItsMessages) {
  struct Case { std::string in; std::string msg; };
  // The message depends on where reading fails. With a usable number in front, the rest is judged
  // as a unit: "1e3s" has no exponent, and "10M" fails because units are case-sensitive. Without
  // one, as in "s", "." or "1.2.3s", the number is blamed.
  const Case cases[] = {
      {"10M", "invalid duration unit in \"10M\" (ms, s, m, h, d)"},
      {"1hr", "invalid duration unit in \"1hr\" (ms, s, m, h, d)"},
      {"2w", "invalid duration unit in \"2w\" (ms, s, m, h, d)"},
      {"5m30s", "invalid duration unit in \"5m30s\" (ms, s, m, h, d)"},
      {"1e3s", "invalid duration unit in \"1e3s\" (ms, s, m, h, d)"},
      {"5 s x", "invalid duration unit in \"5 s x\" (ms, s, m, h, d)"},
      {"-5s", "invalid duration \"-5s\" (use e.g. 90s, 5m, 1h)"},
      {"s", "invalid duration \"s\" (use e.g. 90s, 5m, 1h)"},
      {".", "invalid duration \".\" (use e.g. 90s, 5m, 1h)"},
      {"", "invalid duration \"\" (use e.g. 90s, 5m, 1h)"},
      {"1.2.3s", "invalid duration \"1.2.3s\" (use e.g. 90s, 5m, 1h)"},
      {"  x ", "invalid duration \"x\" (use e.g. 90s, 5m, 1h)"},  // the trimmed text is shown
      {"\"q", "invalid duration \"\\\"q\" (use e.g. 90s, 5m, 1h)"},
      // Too long for the duration type: refused, never a crash.
      {"99999999999999999999s", "invalid duration \"99999999999999999999s\" (too long)"},
      {"300000000000000000d", "invalid duration \"300000000000000000d\" (too long)"},
      {"18446744073709551615", "invalid duration \"18446744073709551615\" (too long)"},  // rounds to 2^64
      {std::string(400, '9'), "invalid duration \"" + std::string(400, '9') + "\" (too long)"},
  };
  for (const auto& c : cases) {
    auto d = parse_duration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error(), c.msg) << c.in;
  }
  // A vanishingly small value is just zero.
  auto tiny = parse_duration("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, Duration{});
}

TEST(ParseDuration, AsNanoseconds) {
  EXPECT_EQ(parse_duration("1.5ms")->to_nanos(), std::chrono::microseconds(1500));
  EXPECT_EQ(parse_duration("2d")->to_nanos(), std::chrono::hours(48));
  // Ten billion days are 864 trillion seconds, which the parsed value holds, but 8.64e23
  // nanoseconds are beyond a signed 64-bit count.
  EXPECT_EQ(parse_duration("10000000000d")->to_nanos(), std::chrono::nanoseconds::max());  // saturates
}

TEST(ParseBool, ReadsTheWords) {
  struct Case { std::string in; std::optional<bool> want; };
  const Case cases[] = {
      {"Yes", true}, {"  ON ", true}, {"1", true}, {"TRUE", true}, {"on", true},
      {"OFF", false}, {"0", false}, {"no", false}, {"", false}, {"  \t", false}, {"False", false},
      {"y", std::nullopt}, {"2", std::nullopt}, {"enabled", std::nullopt}, {"ÿes", std::nullopt},
  };
  // Compares optionals, so a word read as false is not confused with one that was not understood.
  for (const auto& c : cases) EXPECT_EQ(parse_bool(c.in), c.want) << c.in;
}

TEST(SplitWords, SplitsLikeAShell) {
  using V = std::vector<std::string>;
  struct Case { std::string in; V want; };
  // Inside double quotes a backslash is dropped before `"`, `$`, a backquote, another backslash or
  // a newline, and kept before q. An escaped newline adds no character: within a word it joins the
  // two parts, but standing between blanks it still starts a word, hence the empty one in the
  // middle of {"a", "", "b"}.
  const Case cases[] = {
      {"echo \"a b\" 'c d'", {"echo", "a b", "c d"}},
      {"a\\ b", {"a b"}},
      {"\"x\\\"y\"", {"x\"y"}},
      {"\"\\q\"", {"\\q"}},
      {"\"\\$\\`\\\\\"", {"$`\\"}},
      {"'a\\b'", {"a\\b"}},
      {"a \\\n b", {"a", "", "b"}},
      {"a\\\nb", {"ab"}},
      {"\"a\\\nb\"", {"ab"}},
      {"a\"b\" c\"d\"", {"ab", "cd"}},
      {"''", {""}},
      {"\"\" x", {"", "x"}},
      {"  sh   -c  'echo hi'  ", {"sh", "-c", "echo hi"}},
      {"a\xC2\xA0" "b", {"a", "b"}},      // no-break space separates
      {"a\\\xC2\xA0" "b", {"a\xC2\xA0" "b"}},  // escaped, it joins
      {"\\'x", {"'x"}},
  };
  for (const auto& c : cases) {
    auto w = split_words(c.in);
    ASSERT_TRUE(w.has_value()) << c.in << ": " << w.error();
    EXPECT_EQ(*w, c.want) << c.in;
  }
}

TEST(SplitWords, RefusesWithItsMessages) {
  struct Case { std::string in; std::string msg; };
  // The messages show the input quoted and escaped. A backslash at the end of an open double quote
  // is reported as the missing quote, not as a trailing backslash.
  const Case cases[] = {
      {"echo 'hi", "unterminated ' in \"echo 'hi\""},
      {"echo \"hi", "unterminated \" in \"echo \\\"hi\""},
      {"echo \"hi\\", "unterminated \" in \"echo \\\"hi\\\\\""},
      {"echo \\", "trailing \\ in \"echo \\\\\""},
      {"", "command is empty"},
      {" \t\n ", "command is empty"},
      {" 'x", "unterminated ' in \" 'x\""},  // the text as given, not trimmed
  };
  for (const auto& c : cases) {
    auto w = split_words(c.in);
    ASSERT_FALSE(w.has_value()) << c.in;
    EXPECT_EQ(w.error(), c.msg) << c.in;
  }
}

TEST(ScalarText, FollowsEachAlternative) {
  struct Case { Scalar in; std::string want; };
  const Case cases[] = {
      {{std::string("yes")}, "yes"},
      {{true}, "true"},
      {{false}, "false"},
      {{std::int64_t{1}}, "1"},
      {{std::int64_t{-42}}, "-42"},
      {{std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {{1.0}, "1"},
      {{1.50}, "1.5"},
      {{0.5}, "0.5"},
      {{1e21}, "1000000000000000000000"},
      {{1e-7}, "0.0000001"},
      {{-0.0}, "-0"},
      {{18446744073709551615.0}, "18446744073709552000"},  // shortest digits, padded with zeros
      {{std::numeric_limits<double>::infinity()}, "inf"},
      {{-std::numeric_limits<double>::infinity()}, "-inf"},
      {{std::nan("")}, "NaN"},
      {{0.1 + 0.2}, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.into_string(), c.want);
  // The smallest positive double has its first digit at the 324th decimal place: "0." and 323
  // zeros and "5" make 2 + 323 + 1 = 326 characters.
  EXPECT_EQ(Scalar{5e-324}.into_string().size(), 326u);  // no exponent even at the edge
}

TEST(PortNumber, ReadsOnePiece) {
  struct Case { std::string in; int want; };  // 0: refused
  // Zero can stand for a refusal because port 0 is itself refused. One leading plus and leading
  // zeros are accepted; a second plus is not.
  const Case cases[] = {
      {" +8080 ", 8080}, {"08080", 8080}, {"1", 1}, {"65535", 65535},
      {"0", 0}, {"65536", 0}, {"-1", 0}, {"+", 0}, {"", 0}, {"8o", 0}, {"++1", 0}, {"99999999999", 0},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(port_number(c.in, "127.0.0.1:x:80/tcp", "published", c.in), c.want) << c.in;
      continue;
    }
    try {
      // The last argument differs from the parsed text by an "r", which proves that the message
      // quotes the piece it was given to show and not the number being read.
      port_number(c.in, "127.0.0.1:x:80/tcp", "published", "r" + c.in);
      ADD_FAILURE() << c.in;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Invalid);
      EXPECT_EQ(e.message(), "port \"127.0.0.1:x:80/tcp\": published \"r" + c.in + "\" is not a port or range");
    }
  }
}

TEST(ListToMap, SplitsItemsAndKeepsTheLastOfAKey) {
  using M = std::map<std::string, std::string>;
  auto labels = list_to_map({"b=2", "a=1=x", "b=3", "c"}, label_item);
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(*labels, (M{{"a", "1=x"}, {"b", "3"}, {"c", ""}}));
  auto spaced = list_to_map({"A = b", "=v"}, env_item);
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(*spaced, (M{{"", "v"}, {"A ", " b"}}));
  // Two items lack a value, and the error names the first of them, "c".
  auto env = list_to_map({"b=2", "c", "d"}, env_item);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error(), "environment entry \"c\" has no value: write c=VALUE");
}

}  // namespace
}  // namespace kyv_core::flex
