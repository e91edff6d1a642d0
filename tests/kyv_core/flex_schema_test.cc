// The schema definitions of the flexible shapes.
#include <gtest/gtest.h>

#include "kyv_core/flex.h"
#include "support/jsonschema.h"

namespace kyv_core::flex {
namespace {

using record::Json;

// A record using every shape, optional and not.
struct Uses {
  bool flag = false;
  std::string port;
  std::optional<std::string> cpus;
  std::map<std::string, std::string> config;
  std::map<std::string, std::map<std::string, std::string>> devices;
  std::map<std::string, std::string> labels;
  // Declared with the shape's own type, so the table names no reader for it. The same goes for
  // `test`, which must end up with the same schema as `command`, a plain vector with a reader.
  EnvMapOrList environment;
  std::optional<std::vector<std::string>> command;
  std::optional<Command> test;
  bool operator==(const Uses&) const = default;
  // For a member of a plain type the third argument decides the schema: port is a std::string and
  // is still described as IntOrString.
  static const record::Table<Uses>& table() {
    using record::field;
    static const record::Table<Uses> t("Uses", {
                                                   field("flag", &Uses::flag, bool_),
                                                   field("port", &Uses::port, string),
                                                   field("cpus", &Uses::cpus, opt_string),
                                                   field("config", &Uses::config, string_map),
                                                   field("devices", &Uses::devices, string_map_map),
                                                   field("labels", &Uses::labels, string_map_or_list),
                                                   field("environment", &Uses::environment),
                                                   field("command", &Uses::command, opt_command),
                                                   field("test", &Uses::test),
                                               });
    return t;
  }
};

// Goes from record::Json to the plain nlohmann type through text, since the checker is given
// documents of that type.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Searches depth first for a key `title`. A property named title would count too, so this suits
// definitions that have none.
bool has_title(const Json& j) {
  if (j.is_object()) {
    if (j.contains("title")) return true;
    for (const auto& [k, v] : j.items()) {
      if (has_title(v)) return true;
    }
  }
  if (j.is_array()) {
    for (const auto& v : j) {
      if (has_title(v)) return true;
    }
  }
  return false;
}

TEST(FlexSchema, Definitions) {
  Json doc = record::schema_document<Uses>();
  const Json& defs = doc["$defs"];
  struct Want { const char* name; std::size_t forms; };
  // The number is how many forms `anyOf` must list: Scalar has four because integers and other
  // numbers are separate forms.
  for (auto w : {Want{"IntOrString", 2}, Want{"Scalar", 4}, Want{"BoolOrString", 2}, Want{"EnvValue", 2},
                 Want{"EnvMapOrList", 2}, Want{"MapOrList", 2}, Want{"Command", 2}}) {
    // Has to end the test on failure: defs is const, and operator[] on a const object requires the
    // key to exist.
    ASSERT_TRUE(defs.contains(w.name)) << w.name;
    EXPECT_EQ(defs[w.name]["anyOf"].size(), w.forms) << w.name;
    EXPECT_FALSE(has_title(defs[w.name])) << w.name;
  }
  // An exact count, so a helper definition that slipped into the document would fail here even
  // with all the names above present.
  EXPECT_EQ(defs.size(), 10u);  // the seven, Uses, OnChange and SecretAs
  // Array comparison includes order, so the integer form has to come first. Its minimum of 0
  // excludes -1, as the instance `{"port": -1}` below confirms.
  EXPECT_EQ(defs["IntOrString"], (Json{{"anyOf", Json::array({Json{{"type", "integer"}, {"format", "uint64"},
                                                                    {"minimum", 0}},
                                                               Json{{"type", "string"}}})}}));
  EXPECT_EQ(defs["Scalar"]["description"], "A scalar (string, number or boolean) read as a string.");
  EXPECT_EQ(defs["Scalar"]["anyOf"][2], (Json{{"type", "integer"}, {"format", "int64"}}));
  EXPECT_EQ(defs["Scalar"]["anyOf"][3], (Json{{"type", "number"}, {"format", "double"}}));
  EXPECT_FALSE(defs["BoolOrString"].contains("description"));
  EXPECT_EQ(defs["MapOrList"]["description"], "A map, or docker's list of `KEY=VALUE` strings.");
  EXPECT_EQ(defs["MapOrList"]["anyOf"][0]["additionalProperties"]["$ref"], "#/$defs/Scalar");
  EXPECT_EQ(defs["Command"]["description"], "A command: argv, or a string split the way a shell splits words.");
  EXPECT_EQ(defs["Command"]["anyOf"][1]["items"]["$ref"], "#/$defs/Scalar");
  EXPECT_EQ(defs["EnvMapOrList"]["description"],
            "An environment: a map (a value may be `{secret: NAME}`), or docker's\nlist of `KEY=VALUE` strings.");
  EXPECT_EQ(defs["EnvValue"]["description"],
            "One `environment` value: a scalar, or a top-level secret delivered as the\n"
            "variable (or, `as: file`, as a file whose path is `KEY_FILE`).");

  // The secret form sits inline as the second alternative of EnvValue, which is why it adds
  // nothing to the count of definitions.
  const Json& secret = defs["EnvValue"]["anyOf"][1];
  EXPECT_EQ(secret["type"], "object");
  // This makes the schema refuse an unknown key, as in the `mode` instance below; `required` does
  // the same for an object with `as` but no secret.
  EXPECT_EQ(secret["additionalProperties"], false);
  EXPECT_EQ(secret["required"], Json::array({"secret"}));
  EXPECT_EQ(secret["properties"]["secret"],
            (Json{{"description", "A top-level secret's key."}, {"type", "string"}}));
  EXPECT_EQ(secret["properties"]["on_change"]["default"], nullptr);
  EXPECT_EQ(secret["properties"]["as"]["default"], nullptr);
  EXPECT_EQ(secret["properties"]["as"]["anyOf"][0]["$ref"], "#/$defs/SecretAs");
  EXPECT_EQ(secret["properties"]["on_change"]["description"],
            "What a new version of the secret does to this service (overrides\nthe top-level secret's `on_change`).");

  const Json& props = doc["properties"];
  // A member that is not optional is a bare reference, whereas the optional command is wrapped in
  // `anyOf` with null.
  EXPECT_EQ(props["port"], (Json{{"$ref", "#/$defs/IntOrString"}}));
  EXPECT_EQ(props["flag"], (Json{{"$ref", "#/$defs/BoolOrString"}}));
  EXPECT_EQ(props["command"],
            (Json{{"anyOf", Json::array({Json{{"$ref", "#/$defs/Command"}}, Json{{"type", "null"}}})}}));
  EXPECT_EQ(props["test"], props["command"]);
  EXPECT_EQ(props["cpus"]["anyOf"][0]["$ref"], "#/$defs/IntOrString");
  EXPECT_EQ(props["devices"],
            (Json{{"type", "object"},
                  {"additionalProperties",
                   Json{{"type", "object"}, {"additionalProperties", Json{{"$ref", "#/$defs/Scalar"}}}}}}));
  EXPECT_EQ(props["environment"], (Json{{"$ref", "#/$defs/EnvMapOrList"}}));
  // Searches the whole serialized document, so such a name is caught in a reference as well as in
  // a definition.
  EXPECT_EQ(doc.dump().find("Map_of_"), std::string::npos);
  EXPECT_EQ(doc.dump().find("Nullable_"), std::string::npos);

  // One python run: check_schema, then each instance.
  auto verdict = kyv_test::check({{plain(doc), {
                      nlohmann::json::parse(R"({"flag": "yes", "port": 80, "cpus": null, "labels": ["a=b"],
                        "environment": {"A": 1, "B": {"secret": "db", "as": "file", "on_change": null}},
                        "command": ["sleep", 10], "test": "true", "devices": {"d": {"x": 1}}})"),
                      nlohmann::json::parse(R"({"environment": ["A=1"], "command": "sh -c true"})"),
                      nlohmann::json::parse(R"({"environment": {"A": {"secret": "db", "mode": "x"}}})"),
                      nlohmann::json::parse(R"({"environment": {"A": {"as": "file"}}})"),
                      nlohmann::json::parse(R"({"port": -1})"),
                      nlohmann::json::parse(R"({"labels": [1]})"),
                      nlohmann::json::parse(R"({"command": [["a"]]})"),
                  }}}).front();
  EXPECT_EQ(verdict.schema_error, "");
  const auto& results = verdict.results;
  // The next two checks index into results, so an empty list has to stop the test here.
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0], "");
  EXPECT_EQ(results[1], "");
  // An empty string means the instance was valid. The first two are; the five at indexes 2 to 6
  // must each have a message.
  for (std::size_t i = 2; i < results.size(); ++i) EXPECT_NE(results[i], "") << i;
}

TEST(FlexSchema, TitlesWhenAsked) {
  record::Schema s;
  s.titles = true;
  // The codec is called directly, with no record around it, and registers MapOrList in defs(). The
  // option has to be set first, because the definition is made during this call.
  record::Codec<MapOrList>::schema(s);
  EXPECT_EQ(s.defs()["MapOrList"]["anyOf"][0]["title"], "Map");
  EXPECT_EQ(s.defs()["MapOrList"]["anyOf"][1]["title"], "List");
}

}  // namespace
}  // namespace kyv_core::flex
