#include "kyv_core/json_parse.h"

#include <gtest/gtest.h>

#include <string>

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
}
