// Generated JSON Schema definitions: their shape, and their validity as
// 2020-12 schemas checked by an independent validator.
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sample.h"
#include "support/paths.h"

namespace kyv_core::record::sample {
namespace {

// Checks the Deploy document from the top level down to its shared definitions, then uses Secret
// for the one thing Deploy lacks, a required key.
TEST(RecordSchema, Definitions) {
  Json doc = schema_document<Deploy>();
  EXPECT_EQ(doc["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(doc["title"], "Deploy");
  EXPECT_EQ(doc["type"], "object");
  EXPECT_EQ(doc["description"], "A deploy-like record.");
  EXPECT_EQ(doc["additionalProperties"], false);
  // No Deploy field calls require(), so the key is absent, not an empty list. Being always written
  // does not make image required.
  EXPECT_FALSE(doc.contains("required"));
  // Properties in declared order.
  std::vector<std::string> keys;
  for (auto it = doc["properties"].begin(); it != doc["properties"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"image", "type", "mode", "replicas", "cpus", "privileged", "profiles",
                                            "command", "labels", "restart_policy", "policies", "by_name"}));
  const Json& p = doc["properties"];
  EXPECT_EQ(p["image"], Json::parse(R"({"type": "string"})"));
  // A plain enum is a bare reference. Optional scalars such as mode add "null" to their type list
  // instead.
  EXPECT_EQ(p["type"], Json::parse(R"({"$ref": "#/$defs/Kind2"})"));
  EXPECT_EQ(p["mode"], Json::parse(R"({"type": ["string", "null"]})"));
  // The default of 1 is only advertised in the schema. A fresh Deploy still has no replicas and
  // writes none.
  EXPECT_EQ(p["replicas"], Json::parse(R"({"default": 1, "type": ["integer", "null"], "format": "uint64", "minimum": 0})"));
  // A reference has no type list to extend, so an optional record is wrapped in anyOf with null.
  EXPECT_EQ(p["restart_policy"], Json::parse(R"({"anyOf": [{"$ref": "#/$defs/Policy"}, {"type": "null"}]})"));
  EXPECT_EQ(p["profiles"], Json::parse(R"({"type": ["array", "null"], "items": {"type": "string"}})"));
  EXPECT_EQ(p["labels"], Json::parse(R"({"type": "object", "additionalProperties": {"type": "string"}})"));
  EXPECT_EQ(p["by_name"], Json::parse(R"({"type": "object", "additionalProperties": {"$ref": "#/$defs/Policy"}})"));

  const Json& defs = doc["$defs"];
  // Comparing dumped text makes the order of keys count, so a reordered Policy table fails here.
  EXPECT_EQ(defs["Policy"].dump(),
            Json::parse(R"({"type": "object", "properties": {
      "condition": {"description": "`none`, `on-failure` or `any` (default).",
                    "anyOf": [{"$ref": "#/$defs/Condition"}, {"type": "null"}]},
      "delay": {"description": "Wait before restarting. Default `5s`.",
                "anyOf": [{"$ref": "#/$defs/IntOrString"}, {"type": "null"}]},
      "max_attempts": {"type": ["integer", "null"], "format": "uint32", "minimum": 0},
      "window": {"anyOf": [{"$ref": "#/$defs/IntOrString"}, {"type": "null"}]}},
      "additionalProperties": false})")
                .dump());
  // Words without descriptions: an enum; with descriptions: oneOf of consts.
  EXPECT_EQ(defs["Condition"], Json::parse(R"({"type": "string", "enum": ["none", "on-failure", "any"]})"));
  // The shorthand vm is listed as well, since it is accepted on input. The const values differ, so
  // a word matches exactly one branch of oneOf.
  EXPECT_EQ(defs["Kind2"].dump(), Json::parse(R"({"description": "Instance type.", "oneOf": [
      {"type": "string", "const": "container", "description": "A system container."},
      {"type": "string", "const": "virtual-machine", "description": "A virtual machine."},
      {"type": "string", "const": "vm", "description": "Shorthand for virtual-machine."}]})")
                                      .dump());
  // Required keys are listed.
  EXPECT_EQ(schema_document<Secret>()["required"], Json::parse(R"(["source"])"));
}

// A single type becomes a list, an existing list gains "null" at its end, and a combined schema is
// wrapped whole.
TEST(RecordSchema, NullableForms) {
  EXPECT_EQ(Schema::nullable(Json{{"type", "string"}}), Json::parse(R"({"type": ["string", "null"]})"));
  EXPECT_EQ(Schema::nullable(Json::parse(R"({"type": ["string", "integer"]})")),
            Json::parse(R"({"type": ["string", "integer", "null"]})"));
  // Even an anyOf is nested inside a new anyOf, not extended in place, so the inner schema stays
  // unchanged.
  for (const char* k : {"anyOf", "allOf", "oneOf"}) {
    Json s{{k, Json::array({Json{{"type", "string"}}})}};
    EXPECT_EQ(Schema::nullable(s), (Json{{"anyOf", Json::array({s, Json{{"type", "null"}}})}}));
  }
}

// Needs a Python with the jsonschema package. The script raises an error if the schema is
// malformed or the good record is refused, and exits with 3 if the bad one is accepted.
TEST(RecordSchema, ValidAsDraft202012) {
  kyv_test::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is complete before Python
  // opens it. The files below rely on the same.
  std::ofstream(dir.path() / "schema.json") << schema_document<Deploy>().dump(2);
  Deploy d;
  d.image = "x";
  // Covers a word, a text delay and an integer, with window left out; the empty Policy under "a"
  // is written as {}.
  d.restart_policy = Policy{Condition::Any, "5", 3, std::nullopt};
  d.by_name["a"] = Policy{};
  std::ofstream(dir.path() / "good.json") << to_json(d);
  // The image is valid, so only the unknown key can cause the refusal, through
  // additionalProperties being false.
  std::ofstream(dir.path() / "bad.json") << R"({"image": "x", "nope": 1})";
  std::string script = fmt::format(
      "import json, sys\n"
      "from jsonschema import Draft202012Validator as V\n"
      "s = json.load(open('{0}/schema.json'))\n"
      "V.check_schema(s)\n"
      "V(s).validate(json.load(open('{0}/good.json')))\n"
      "sys.exit(0 if list(V(s).iter_errors(json.load(open('{0}/bad.json')))) else 3)\n",
      dir.path().string());
  std::ofstream(dir.path() / "check.py") << script;
  // Merging the error stream into the output lets a Python traceback show up in the failure
  // message.
  std::string cmd = fmt::format("{} {}/check.py 2>&1", kyv_test::python().string(), dir.path().string());
  auto run = kyv_test::run_command(cmd);
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace
}  // namespace kyv_core::record::sample
