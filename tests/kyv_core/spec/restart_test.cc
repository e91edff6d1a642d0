// The sandbox record's `restart` word (read by hand through a scalar) and
// the restart policy's condition (an ordinary word list).
#include "kyv_core/spec/restart.h"

#include <gtest/gtest.h>

#include "roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;

// The `restart` key as the sandbox record holds it.
struct Holder {
  std::optional<RestartMode> restart;
  bool operator==(const Holder&) const = default;
  static const record::Table<Holder>& table() {
    static const record::Table<Holder> t("Holder", {record::field("restart", &Holder::restart)});
    return t;
  }
};

std::string unknown(std::string shown) {
  return "unknown restart " + shown + " (no, always, on-failure, unless-stopped)";
}

TEST(RestartMode, ReadsAnyScalarsText) {
  using R = RestartMode;
  struct Case { In in; std::string text; std::optional<R> want; };
  const Case cases[] = {
      {In::YamlText, "restart: no\n", R::No},
      {In::YamlText, "restart: 'no'\n", R::No},
      {In::YamlText, "restart: false\n", R::No},
      {In::YamlText, "restart: False\n", R::No},
      {In::YamlText, "restart: FALSE\n", R::No},
      {In::YamlText, "restart: 'false'\n", R::No},
      {In::YamlText, "restart: ''\n", R::No},
      {In::YamlText, "restart: always\n", R::Always},
      {In::YamlText, "restart: on-failure\n", R::OnFailure},
      {In::YamlText, "restart: unless-stopped\n", R::UnlessStopped},
      {In::YamlText, "restart:\n", std::nullopt},
      {In::YamlText, "restart: ~\n", std::nullopt},
      {In::YamlText, "restart: null\n", std::nullopt},
      {In::YamlTree, "restart: false\n", R::No},
      {In::YamlTree, "restart: ~\n", std::nullopt},
      {In::JsonText, R"({"restart": false})", R::No},
      {In::JsonValue, R"({"restart": "false"})", R::No},
      {In::JsonValue, R"({"restart": ""})", R::No},
      {In::JsonValue, R"({"restart": null})", std::nullopt},
      {In::Buffered, R"({"restart": "always"})", R::Always},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as<Holder>(c.in, c.text).restart, c.want) << c.text;
}

TEST(RestartMode, Refusals) {
  const std::string scalar = "data did not match any variant of untagged enum Scalar";
  struct Case { In in; std::string text; std::string msg; };
  const Case cases[] = {
      {In::YamlText, "restart: No\n", "restart: " + unknown("\"No\"") + " at line 1 column 10"},
      {In::YamlText, "restart: ALWAYS\n", "restart: " + unknown("\"ALWAYS\"") + " at line 1 column 10"},
      {In::YamlText, "restart: yes\n", "restart: " + unknown("\"yes\"") + " at line 1 column 10"},
      {In::YamlText, "restart: on\n", "restart: " + unknown("\"on\"") + " at line 1 column 10"},
      {In::YamlText, "restart: ' always'\n", "restart: " + unknown("\" always\"") + " at line 1 column 10"},
      {In::YamlText, "restart: true\n", "restart: " + unknown("\"true\"") + " at line 1 column 10"},
      {In::YamlText, "restart: True\n", "restart: " + unknown("\"true\"") + " at line 1 column 10"},
      {In::YamlText, "restart: 0\n", "restart: " + unknown("\"0\"") + " at line 1 column 10"},
      {In::YamlText, "restart: 1.5\n", "restart: " + unknown("\"1.5\"") + " at line 1 column 10"},
      {In::YamlText, "restart: 1.0\n", "restart: " + unknown("\"1\"") + " at line 1 column 10"},
      {In::YamlText, "restart: [always]\n", "restart: " + scalar + " at line 1 column 10"},
      {In::YamlText, "restart: {a: 1}\n", "restart: " + scalar + " at line 1 column 10"},
      {In::YamlText, "restart: \"a\\tb\\u0301\"\n", "restart: " + unknown("\"a\\tb\\u{301}\"") + " at line 1 column 10"},
      {In::YamlTree, "restart: True\n", unknown("\"true\"")},
      {In::JsonValue, R"({"restart": true})", unknown("\"true\"")},
      {In::JsonValue, R"({"restart": "Always"})", unknown("\"Always\"")},
      {In::JsonValue, R"({"restart": ["always"]})", scalar},
      {In::JsonText, R"({"restart": {}})", scalar + " at line 1 column 14"},
      {In::Buffered, R"({"restart": 2})", unknown("\"2\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Holder>(c.in, c.text), c.msg) << c.text;
}

TEST(RestartMode, WrittenAsItsWord) {
  EXPECT_EQ(record::to_json(Holder{}), "{}");
  EXPECT_EQ(record::to_json(Holder{RestartMode::No}), R"({"restart":"no"})");
  EXPECT_EQ(record::to_yaml(Holder{RestartMode::UnlessStopped}), "restart: unless-stopped\n");
  for (std::string in : {"restart: false\n", "restart: ''\n", "restart: 'false'\n"}) {
    std::string out = record::to_yaml(record::from_yaml<Holder>(in));
    EXPECT_NE(out.find("no"), std::string::npos) << out;
    EXPECT_EQ(record::from_yaml<Holder>(out).restart, RestartMode::No) << out;
  }
  for (auto m : {RestartMode::No, RestartMode::Always, RestartMode::OnFailure, RestartMode::UnlessStopped}) {
    Holder h{m};
    EXPECT_EQ(record::from_yaml<Holder>(record::to_yaml(h)), h);
    EXPECT_EQ(record::from_json<Holder>(record::to_json(h)), h);
    EXPECT_EQ(record::from_json_value<Holder>(record::to_json_value(h)), h);
  }
}

TEST(RestartCondition, WordForms) {
  using C = RestartCondition;
  const std::string words = "one of `none`, `on-failure`, `any`";
  struct Case { In in; std::string text; std::string want; };  // "ok" or the message
  const Case cases[] = {
      {In::JsonValue, R"({"condition": {"any": null}})", "ok"},
      {In::JsonValue, R"({"condition": {"any": null, "none": null}})",
       "invalid value: map, expected map with a single key"},
      {In::JsonValue, R"({"condition": {}})", "invalid value: map, expected map with a single key"},
      {In::JsonValue, R"({"condition": "ANY"})", "unknown variant `ANY`, expected " + words},
      {In::JsonValue, R"({"condition": false})", "invalid type: boolean `false`, expected string or map"},
      {In::YamlTree, "condition: false\n", "invalid type: boolean `false`, expected a Value::Tagged enum"},
      {In::YamlText, "condition: false\n",
       "condition: unknown variant `false`, expected " + words + " at line 1 column 12"},
      {In::YamlText, "condition: ANY\n", "condition: unknown variant `ANY`, expected " + words + " at line 1 column 12"},
      {In::YamlText, "condition: !on-failure\n", "ok"},
      {In::YamlText, "condition: ~\n", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<RestartPolicy>(c.in, c.text), c.want) << c.text;
  EXPECT_EQ(read_as<RestartPolicy>(In::JsonValue, R"({"condition": {"any": null}})").condition, C::Any);
  EXPECT_EQ(read_as<RestartPolicy>(In::YamlText, "condition: !on-failure\n").condition, C::OnFailure);
  EXPECT_EQ(read_as<RestartPolicy>(In::YamlText, "condition: ~\n").condition, std::nullopt);
  EXPECT_EQ(record::to_json(RestartPolicy{C::None, {}, {}, {}}), R"({"condition":"none"})");
}

}  // namespace
}  // namespace kyv_core::spec
