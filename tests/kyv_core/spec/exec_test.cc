/*
 * Checks how an exec record with an environment and a login flag is read, refused and written back
 * as JSON. Inputs on which the roads agree run in loops over kAll, and each accepted one is also
 * written out to show its normal form. The last test holds the inputs whose outcome depends on the
 * road: arrays, null and fields named by number.
 */
#include "kyv_core/spec/exec.h"

#include <gtest/gtest.h>

#include "kyv_core/spec/roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::kAll;
using kyv_test::roads::read_as;
using M = std::map<std::string, std::string>;

TEST(ExecSpecRead, Forms) {
  // A constructor rather than an aggregate: g++ 12 at -O2 takes the
  // aggregate array's clean-up path for a read of uninitialised maps.
  struct Case {
    Case(std::string t, ExecSpec w, std::string j) : text(std::move(t)), want(std::move(w)), json(std::move(j)) {}
    std::string text;
    ExecSpec want;
    std::string json;
  };
  // Scalars are stored as text, with 2.0 shortened to "2". A list entry is split at its first
  // equals sign, so "B=x=y" gives B the value "x=y"; a repeated A keeps the later value 3, and
  // "C=" is an empty value rather than a refusal. Login words are trimmed and matched without
  // regard to case, and an empty string means false.
  const Case cases[] = {
      {"{}", {}, "{}"},
      {R"({"login": false})", {}, "{}"},
      {R"({"env": {}})", {}, "{}"},
      {R"({"env": {"A": 1, "B": true, "C": 1.5, "D": "x", "E": 2.0}})",
       {M{{"A", "1"}, {"B", "true"}, {"C", "1.5"}, {"D", "x"}, {"E", "2"}}, false},
       R"({"env":{"A":"1","B":"true","C":"1.5","D":"x","E":"2"}})"},
      {R"({"env": ["A=1", "B=x=y", "A=3", "C="]})", {M{{"A", "3"}, {"B", "x=y"}, {"C", ""}}, false},
       R"({"env":{"A":"3","B":"x=y","C":""}})"},
      {R"({"login": "yes"})", {{}, true}, R"({"login":true})"},
      {R"({"login": " ON "})", {{}, true}, R"({"login":true})"},
      {R"({"login": "1"})", {{}, true}, R"({"login":true})"},
      {R"({"login": ""})", {}, "{}"},
  };
  for (const auto& c : cases) {
    for (In in : kAll) {
      ExecSpec got = read_as<ExecSpec>(in, c.text);
      EXPECT_EQ(got, c.want) << name(in) << ": " << c.text;
      EXPECT_EQ(record::to_json(got), c.json) << c.text;
      // is_empty() has to agree with the writer: it is true for exactly those cases that write as
      // {}.
      EXPECT_EQ(got.is_empty(), c.json == "{}");
    }
  }
}

TEST(ExecSpecRead, Refusals) {
  struct Case { std::string text; std::string message; };
  // The number 1 is refused for login although the string "1" is accepted above, because a number
  // is neither a boolean nor a string.
  const Case cases[] = {
      {R"({"env": ["A"]})", R"(environment entry "A" has no value: write A=VALUE)"},
      {R"({"env": null})", "data did not match any variant of untagged enum MapOrList"},
      {R"({"env": {"A": null}})", "data did not match any variant of untagged enum MapOrList"},
      {R"({"env": [1]})", "data did not match any variant of untagged enum MapOrList"},
      {R"({"login": 1})", "data did not match any variant of untagged enum BoolOrString"},
      {R"({"login": "maybe"})", R"(expected a boolean, got "maybe")"},
      {R"({"shell": "zsh"})", "unknown field `shell`, expected `env` or `login`"},
      {"5", "invalid type: integer `5`, expected struct ExecSpec"},
  };
  for (const auto& c : cases) {
    for (In in : kAll) EXPECT_EQ(bare(in, error_of<ExecSpec>(in, c.text)), c.message) << name(in) << ": " << c.text;
  }
  // Column 23 is the closing quote of the second login key, so the repeat is refused before its
  // value is read.
  EXPECT_EQ(error_of<ExecSpec>(In::JsonText, R"({"login": true, "login": true})"),
            "duplicate field `login` at line 1 column 23");
}

TEST(ExecSpecRead, ByRoad) {
  // On these roads an array fills the fields by position, env first and login second, and missing
  // elements keep their defaults.
  for (In in : {In::JsonText, In::JsonValue, In::Buffered}) {
    EXPECT_EQ(read_as<ExecSpec>(in, R"([{"A": "1"}, true])"), (ExecSpec{M{{"A", "1"}}, true})) << name(in);
    EXPECT_EQ(read_as<ExecSpec>(in, "[]"), ExecSpec{}) << name(in);
    EXPECT_EQ(bare(in, error_of<ExecSpec>(in, "null")), "invalid type: null, expected struct ExecSpec") << name(in);
  }
  EXPECT_EQ(error_of<ExecSpec>(In::JsonValue, "[{}, true, 1]"), "invalid length 3, expected fewer elements in array");
  // Null gives a default record on the YAML tree, while the same tilde is refused as YAML text
  // below.
  EXPECT_EQ(read_as<ExecSpec>(In::YamlTree, "null"), ExecSpec{});
  EXPECT_EQ(read_as<ExecSpec>(In::YamlTree, "~"), ExecSpec{});
  EXPECT_EQ(error_of<ExecSpec>(In::YamlText, "~"), "invalid type: unit value, expected struct ExecSpec at line 1 column 1");
  EXPECT_EQ(error_of<ExecSpec>(In::YamlTree, "[{}]"), "invalid type: sequence, expected struct ExecSpec");
  // Buffered content may name the fields by number.
  EXPECT_EQ(read_as<ExecSpec>(In::BufferedYaml, "{0: {A: x}, 1: true}"), (ExecSpec{M{{"A", "x"}}, true}));
  // Index 2 is one past login, which is 1.
  EXPECT_EQ(error_of<ExecSpec>(In::BufferedYaml, "{2: true}"),
            "invalid value: integer `2`, expected field index 0 <= i < 2");
  EXPECT_EQ(error_of<ExecSpec>(In::YamlTree, "{0: {}}"), "invalid type: integer `0`, expected field identifier");
}

}  // namespace
}  // namespace kyv_core::spec
