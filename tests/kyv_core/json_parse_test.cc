#include "kyv_core/json_parse.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
