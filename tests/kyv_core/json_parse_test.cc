#include "kyv_core/json_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

namespace jp = kyv_core::json_parse;
using Json = nlohmann::json;

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonParse, NestingUpToTheLimitReadsAndDeeperIsRefusedAtItsBracket) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t byte;  // of the refused bracket, 1-based
  };
  const Case cases[] = {
      {nested(128), true, 0},
      {nested(129), false, 129},
      {nested_objects(128), true, 0},
      {nested_objects(129), false, 129 * 5 - 4},
      {"[\"[[\\\"[[\"," + nested(128) + "]", false, 138},  // brackets inside a string do not count
      {nested(100000), false, 129},
      {nested(30000, '{', '}'), false, 0},  // not JSON at all: the syntax error comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    for (bool with_callback : {false, true}) {
      try {
        Json v = with_callback ? jp::parse(c.text, Json::parser_callback_t{}) : jp::parse(c.text);
        EXPECT_TRUE(c.ok);
      } catch (const Json::parse_error& e) {
        EXPECT_FALSE(c.ok) << e.what();
        if (c.byte != 0) {
          EXPECT_EQ(e.byte, c.byte);
          EXPECT_NE(std::string(e.what()).find("column " + std::to_string(c.byte) + ": recursion limit exceeded"), std::string::npos) << e.what();
        }
      }
    }
  }
}

TEST(JsonParse, ReadsLikeTheLibraryReader) {
  for (std::string text : {"{\"b\":[1,2.5,\"x\",null,true],\"a\":{}}", "  7 ", "\"\\u00e9\"", "[]"}) {
    EXPECT_EQ(jp::parse(text), Json::parse(text)) << text;
  }
  for (std::string text : {"", "{", "[1,]", "{\"a\":1} x", "nul"}) {
    EXPECT_THROW(jp::parse(text), Json::parse_error) << text;
    EXPECT_TRUE(jp::parse_or_discarded(text).is_discarded()) << text;
  }
  EXPECT_TRUE(jp::parse_or_discarded(nested(129)).is_discarded());
  EXPECT_THROW(jp::parse("1e400"), Json::out_of_range);
}

// The same tree as the library's, down to each number's kind.
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
  return a == b;
}

// What a reader gives for a text: its tree as dumped with each kind, or
// its fault's kind and words.
std::string outcome(const std::function<Json()>& read) {
  try {
    const Json v = read();
    return "value " + v.dump();
  } catch (const Json::parse_error& e) {
    return std::string("parse_error ") + e.what();
  } catch (const Json::out_of_range& e) {
    return std::string("out_of_range ") + e.what();
  }
}

void expect_like_the_library(const std::string& text) {
  const std::string want = outcome([&] { return Json::parse(text); });
  EXPECT_EQ(outcome([&] { return jp::parse(text); }), want) << text;
  if (want.starts_with("value ")) {
    EXPECT_TRUE(same(jp::parse(text), Json::parse(text))) << text;
  }
}

// Every text, well formed or not, gives the library's tree or the
// library's own words for its fault: numbers at the edges of their kinds,
// escapes, UTF-8 sequences well and badly formed, a byte order mark, white
// space, repeated keys, and plain runs of every length around the escapes.
TEST(JsonParse, EveryTextReadsAsTheLibraryReadsIt) {
  const std::vector<std::string> texts = {
      "0", "-0", "-0.0", "0.0", "1e5", "1E+5", "-1.5e-3", "123.456e7", "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "9223372036854775808",
      "123456789012345678901234567890", "1e-400", "-1e400", "01", "1.", ".5", "-", "+1", "1e", "1e+", "--1", "2.e3",
      "\"a\\\"b\\\\c\\/d\\be\\ff\\ng\\rh\\ti\"", "\"\\u0000\\u00e9\\u20ac\\uD83D\\uDE00\"", "\"\\uD83D\"",
      "\"\\uDE00\"", "\"\\uD83D\\u0041\"", "\"\\u12\"", "\"\\uZZZZ\"", "\"\\x\"", "\"\\\"", "\"abc", "\"a\x01b\"",
      "\"a\x7f\"", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\"\xc0\x80\"", "\"\xc2\"", "\"\xe0\x80\x80\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\x80\"", "\"\xe2\x82\"",
      "\xef\xbb\xbf{\"a\":1}", "\xef\xbb{}", "\xef\xbb\xbf", " \t\r\n[ 1 , 2 ]\n", "[1 2]", "{\"a\" 1}", "{\"a\":}",
      "{\"a\":1,}", "{,}", "{\"a\":1,\"a\":[2],\"b\":{\"a\":3},\"a\":\"x\"}", "[[],{},[[]],{\"\":{}}]", "true",
      "false", "null", "tru", "nulll", "[true,false,null]", "\xc3\xa9", "/* c */ 1", "1 // c", "[1]]", "{}}",
      "[", "]", "{\"a\":[1,{\"b\":null}],\"c\":-2}",
  };
  for (const auto& t : texts) expect_like_the_library(t);
  // Plain runs of every length up to a few blocks, with an escape or a
  // multi-byte character at the end of each.
  for (int n = 0; n < 70; ++n) {
    for (const std::string tail : {"\\n", "\xc3\xa9", "\\u20ac", "", "\x01"}) {
      expect_like_the_library("[\"" + std::string(static_cast<std::size_t>(n), 'x') + tail + "y\",1]");
    }
  }
}

// Random texts from a small grammar, some with a byte changed, read alike.
TEST(JsonParse, RandomTextsReadAsTheLibraryReadsThem) {
  std::mt19937 rng(20240501);
  const std::vector<std::string> atoms = {"0", "-1", "17", "3.25", "-0", "1e3", "18446744073709551615",
                                          "99999999999999999999", "true", "false", "null", "\"\"", "\"ab\\ncd\"",
                                          "\"\\u00e9\\uD83D\\uDE00\"", "\"\xc3\xa9t\xc3\xa9\"", "\"k\""};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    const int kind = depth > 4 ? 0 : static_cast<int>(rng() % 3);
    if (kind == 0) return atoms[rng() % atoms.size()];
    const int n = static_cast<int>(rng() % 4);
    std::string out(1, kind == 1 ? '[' : '{');
    for (int i = 0; i < n; ++i) {
      if (i) out += rng() % 3 ? "," : " , ";
      if (kind == 2) out += fmt::format("\"k{}\":", rng() % 3);
      out += gen(depth + 1);
    }
    return out + (kind == 1 ? ']' : '}');
  };
  const std::string noise = "{}[]\",:\\ 0-.eE\x01\xc3\x80xtn";
  for (int i = 0; i < 3000; ++i) {
    std::string t = gen(0);
    if (i % 2 && !t.empty()) t[rng() % t.size()] = noise[rng() % noise.size()];
    expect_like_the_library(t);
  }
}

TEST(JsonParse, TheCallbackSeesKeysAndMayRefuse) {
  Json::parser_callback_t no_b = [](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && parsed == "b") throw std::runtime_error("no b");
    return true;
  };
  EXPECT_EQ(jp::parse("{\"a\":{\"c\":1}}", no_b), Json::parse("{\"a\":{\"c\":1}}"));
  EXPECT_THROW(jp::parse("{\"a\":{\"b\":1}}", no_b), std::runtime_error);
}

// A flat text of many tiny values is refused at the value past the budget,
// whichever reader reads it, and the budget counts every kind of value once
// (keys are not values).
TEST(JsonParse, AValueBudgetRefusesFlatFloodsWhileReading) {
  auto many = [](std::size_t n, std::string_view item) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += item;
    }
    return s + "]";
  };
  struct Case {
    std::string text;
    std::size_t budget;
    bool ok;
  };
  const Case cases[] = {
      {many(9, "{}"), 10, true},           // nine objects and the array
      {many(10, "{}"), 10, false},
      {many(9, "1"), 10, true},
      {many(10, "1"), 10, false},
      {"{\"a\":1,\"b\":[true,null],\"c\":\"x\"}", 6, true},
      {"{\"a\":1,\"b\":[true,null],\"c\":\"x\"}", 5, false},
      {many(jp::kRequestValues, "{}"), jp::kRequestValues, false},
      {many(jp::kRequestValues - 1, "1"), jp::kRequestValues, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // The library's callback reader is slow enough to read the long ones
    // once only.
    for (bool with_callback : {false, true}) {
      if (with_callback && c.text.size() > 1000) continue;
      try {
        Json v = with_callback ? jp::parse(c.text, Json::parser_callback_t{}, c.budget) : jp::parse(c.text, c.budget);
        EXPECT_TRUE(c.ok);
        EXPECT_EQ(v, Json::parse(c.text));
      } catch (const jp::TooManyValues& e) {
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(std::string(e.what()), "more than " + std::to_string(c.budget) + " values");
      }
    }
    EXPECT_EQ(jp::parse_or_discarded(c.text, c.budget).is_discarded(), !c.ok);
  }
  // Caught as any fault of the reader.
  EXPECT_THROW(jp::parse(many(3, "1"), 3), Json::exception);
}

// A batch is read up to the element past its limit and refused there, its
// length told apart from a fault of the text; anything else reads as it
// does without a limit, and the depth and value rules hold all the same.
TEST(JsonParse, ABatchIsRefusedAtTheElementPastItsLimit) {
  std::string big = "[";
  for (int i = 0; i < 40000; ++i) big += fmt::format("{}{{\"id\":{},\"p\":{{\"a\":[1,2]}}}}", i ? "," : "", i);
  big += "]";
  struct Case {
    std::string text;
    bool too_long;
  };
  const Case cases[] = {
      {"[1,[2,3]]", false},
      {"[1,[2,3,4,5],{\"a\":[4]}]", true},
      {"[1,2,3", true},  // refused by its length before its end is seen
      {"[]", false},
      {"{\"a\":[1,2,3]}", false},
      {"7", false},
      {big, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = jp::parse_batch(c.text, 2);
    EXPECT_EQ(r.too_long, c.too_long);
    if (c.too_long) {
      EXPECT_TRUE(r.value.is_null());
    } else {
      EXPECT_EQ(r.value, Json::parse(c.text));
    }
  }
  EXPECT_EQ(jp::parse_batch(big, 40000, 1000000).value.size(), 40000u);
  EXPECT_THROW(jp::parse_batch("[1,{]", 2), Json::parse_error);
  EXPECT_THROW(jp::parse_batch("[" + nested(129) + "]", 2), Json::parse_error);
  EXPECT_THROW(jp::parse_batch("[[1,2,3],4]", 5, 3), jp::TooManyValues);
}

}  // namespace

// A reader stops before the key it names, with what came before it built
// and the rest unread (garbage after the stop is never seen); a text it
// never stops in reads whole, faults and all.
TEST(JsonParse, AReadStopsBeforeTheKeyItNames) {
  const auto at_b = [](std::size_t depth, const std::string& key) { return depth == 2 && key == "b"; };
  struct Case {
    std::string text;
    bool stopped;
    std::string value;  // as dumped
  };
  const Case cases[] = {
      {R"({"x":{"a":[1,{"b":2}],"b":"junk here"}} not JSON)", true, R"({"x":{"a":[1,{"b":2}]}})"},
      {R"({"b":1,"x":{"b":2}})", true, R"({"b":1,"x":{}})"},
      {R"({"x":{"a":1},"y":[{"b":3}]})", false, R"({"x":{"a":1},"y":[{"b":3}]})"},
      {"[1,2]", false, "[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = jp::parse_until(c.text, at_b);
    EXPECT_EQ(r.stopped, c.stopped);
    EXPECT_EQ(r.value.dump(), c.value);
  }
  EXPECT_THROW(jp::parse_until(R"({"x":{"a":1} junk)", at_b), Json::parse_error);
  EXPECT_THROW(jp::parse_until(std::string(200, '[') + std::string(200, ']'), at_b), Json::parse_error);
  EXPECT_THROW(jp::parse_until("[1,2,3,4]", at_b, 3), jp::TooManyValues);
  // Each key is offered once, in order, also when a number past 64 bits
  // has the library read the text again, so a stop that keeps state sees
  // the document as it is.
  std::vector<std::string> offered;
  const auto counting = [&](std::size_t depth, const std::string& key) {
    offered.push_back(key);
    return depth == 1 && key == "c";
  };
  auto r = jp::parse_until(R"({"a":1,"b":99999999999999999999,"c":2,"d":3})", counting);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(offered, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(r.value["b"].is_number_float());
}
