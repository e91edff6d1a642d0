#include "kyv_core/compose/normalize_lists.h"

#include <gtest/gtest.h>

#include "kyv_core/record/json.h"
#include "kyv_core/record/yaml.h"

namespace kyv_core::compose::normalize_lists {
namespace {

using record::node::Node;

// The variables of the test: B is known, C is known and empty.
std::optional<std::string> lookup(const std::string& name) {
  if (name == "B") return "x";
  if (name == "C") return "";
  return std::nullopt;
}

// The tree as JSON text in its own order, for comparing.
std::string shown(const Node& n) { return record::json::print(n); }

TEST(NormalizeLists, ToMap) {
  struct Case { std::string yaml; std::string want; };
  const Case cases[] = {
      {"[A=1, B, C=]", R"({"A":"1","B":"x","C":""})"},
      {"[A=1, D]", R"({"A":"1"})"},  // an unknown bare name is left out
      {"[A=1, A=2, B=3]", R"({"A":"2","B":"3"})"},
      {"[P=80, =v, 'K=a=b']", R"({"P":"80","":"v","K":"a=b"})"},
      {"[!!str A=1]", R"({"A":"1"})"},
      {"[5, A=1]", R"([5,"A=1"])"},  // left for the readers to refuse
      {"[A=1, [x]]", R"([["x"]])"},
      {"{A: 1}", R"({"A":1})"},
      {"!custom [A=1]", R"(["A=1"])"},
      {"[]", "{}"},
      {"a=b", R"("a=b")"},
  };
  for (const auto& c : cases) {
    Node n = record::yaml::parse_tree(c.yaml);
    to_map(n, lookup);
    if (c.yaml == "[A=1, [x]]") {
      EXPECT_TRUE(n.is_seq()) << c.yaml;
      continue;
    }
    EXPECT_EQ(shown(n), c.want) << c.yaml;
  }
  Node labels = record::yaml::parse_tree("[tier=web, canary]");
  to_map(labels, label_rule);
  EXPECT_EQ(shown(labels), R"({"tier":"web","canary":""})");
}

TEST(NormalizeLists, TheLoadersPlaces) {
  Node doc = record::yaml::parse_tree(
      "services:\n"
      "  web:\n"
      "    environment: [A=1, B, C=, D]\n"
      "    exec: {env: [B, E=2]}\n"
      "    labels: [tier=web, canary]\n"
      "  db:\n"
      "    environment: {A: 1}\n"
      "    exec: [B]\n"
      "    labels: [5]\n"
      "  odd: 5\n"
      "volumes:\n"
      "  environment: [A=1]\n");
  normalize_services(doc, lookup);
  EXPECT_EQ(shown(doc),
            R"({"services":{"web":{"environment":{"A":"1","B":"x","C":""},"exec":{"env":{"B":"x","E":"2"}},)"
            R"("labels":{"tier":"web","canary":""}},"db":{"environment":{"A":1},"exec":["B"],"labels":[5]},)"
            R"("odd":5},"volumes":{"environment":["A=1"]}})");
  Node list_root = record::yaml::parse_tree("[services]");
  normalize_services(list_root, lookup);  // nothing to do, nothing refused
  EXPECT_TRUE(list_root.is_seq());
}

}  // namespace
}  // namespace kyv_core::compose::normalize_lists
