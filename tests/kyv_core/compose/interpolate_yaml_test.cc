#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/interp.h"
#include "kyv_core/record/yaml.h"

namespace kyv_core::interp {
namespace {

using record::node::Kind;
using record::node::Node;

std::optional<std::string> vars(std::string_view name) {
  if (name == "K") return "key";
  if (name == "PORT") return "8080";
  if (name == "T") return "true";
  if (name == "EMPTY") return "";
  if (name == "REF") return "${K}";
  return std::nullopt;
}

Node interpolated(std::string_view text) {
  Node n = record::yaml::parse_tree(text);
  interpolate_yaml(n, vars);
  return n;
}

TEST(InterpolateYaml, ExpansionOfTheWholeTreeIsBounded) {
  // Each text small, all of them together far past the bound.
  const std::string big(1 << 20, 'v');
  Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "BIG") return big;
    return std::nullopt;
  };
  std::string doc = "environment:\n";
  for (int i = 0; i < 100; ++i) doc += fmt::format("  V{}: ${{BIG}}\n", i);
  Node n = record::yaml::parse_tree(doc);
  try {
    interpolate_yaml(n, lookup);
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "interpolation: variables expand to more than 64 MiB of text at line 66");
  }
}

TEST(InterpolateYaml, EveryTextKeysIncluded) {
  Node n = interpolated("labels:\n  ${K}: $PORT\n  other: [a$K, '${EMPTY-d}', $$K, '${REF}']\n");
  EXPECT_EQ(record::yaml::print(n), "labels:\n  key: '8080'\n  other:\n  - akey\n  - ''\n  - '$K'\n  - '${K}'\n");
}

TEST(InterpolateYaml, KindsNeverChange) {
  Node n = interpolated("a: ${PORT}\nb: ${T}\nc: 5\nd: true\ne: ~\nf: 1.5\n");
  EXPECT_EQ(n.find("a")->kind, Kind::String);
  EXPECT_EQ(n.find("b")->kind, Kind::String);
  EXPECT_EQ(n.find("c")->kind, Kind::Int);
  EXPECT_EQ(n.find("d")->kind, Kind::Bool);
  EXPECT_EQ(n.find("e")->kind, Kind::Null);
  EXPECT_EQ(n.find("f")->kind, Kind::Float);
}

TEST(InterpolateYaml, TagsAreKept) {
  Node n = interpolated("a: !secret ${K}\nb: !list ['${K}']\n");
  EXPECT_EQ(n.find("a")->tag, "!secret");
  EXPECT_EQ(n.find("a")->text, "key");
  EXPECT_EQ(n.find("b")->tag, "!list");
  EXPECT_EQ(n.find("b")->items[0].text, "key");
}

TEST(InterpolateYaml, KeysThatBecomeEqualMergeAtTheFirstPlace) {
  Node n = interpolated("first: 0\n${K}: 1\nmiddle: 2\nkey: 3\n$K: 4\n");
  EXPECT_EQ(record::yaml::print(n), "first: 0\nkey: 4\nmiddle: 2\n");
}

TEST(InterpolateYaml, FirstFailureEndsTheWalk) {
  Node n = record::yaml::parse_tree("a: ${NOPE:?set it in .env}\nb: ${ALSO}\n");
  try {
    interpolate_yaml(n, vars);
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_NE(e.get<error::Interpolation>(), nullptr);
    EXPECT_EQ(e.message(), "interpolation: NOPE: set it in .env");
  }
}

}  // namespace
}  // namespace kyv_core::interp
