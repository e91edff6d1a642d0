// The schema definitions of the deploy records, the restart and instance
// words, the exec defaults and the secret modes: their shape, and a check by
// an independent Draft 2020-12 validator that they are valid and accept what
// the readers accept.
#include <gtest/gtest.h>

#include "kyv_core/spec/deploy.h"
#include "kyv_core/spec/exec_defaults.h"
#include "kyv_core/spec/instance_type.h"
#include "kyv_core/spec/restart.h"
#include "kyv_core/spec/secret.h"
#include "support/jsonschema.h"

namespace kyv_core::spec {
namespace {

using record::Json;

// The type of record::Json keeps keys in the order they were added, which the key list in the
// first test relies on. Going through text rebuilds the document as the default nlohmann::json
// that the validator calls below are given.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Builds the shape expected of a nullable field whose type has its own definition. JSON arrays
// compare in order, so the reference must come first and the null second, as here.
Json null_or_ref(const std::string& name) {
  return Json{{"anyOf", Json::array({Json{{"$ref", "#/$defs/" + name}}, Json{{"type", "null"}}})}};
}

// Works from the outside in: the set of definitions, then each record's properties, then the
// enums, and last the whole document against sample instances.
TEST(SpecSchema, DeployDefinitions) {
  Json doc = record::schema_document<Deploy>();
  // A const reference, so looking up a name below cannot insert it and change the count.
  const Json& defs = doc["$defs"];
  for (const char* name : {"Deploy", "UpdateConfig", "RestartPolicy", "Resources", "ResourceLimits", "FailureAction",
                           "UpdateOrder", "RestartCondition", "IntOrString", "MapOrList", "Scalar"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
  // Together with the eleven names above this makes the set exact: a type newly reachable from
  // Deploy fails here until both the list and the count are extended.
  EXPECT_EQ(defs.size(), 11u);
  // Only the five records are objects; the other six definitions are enums and unions. The closed
  // property set is why `{"Replicas": 3}` is refused further down, and the absence of `required`
  // is why `{}` and `"resources": {}` pass.
  for (const char* name : {"Deploy", "UpdateConfig", "RestartPolicy", "Resources", "ResourceLimits"}) {
    EXPECT_EQ(defs[name]["type"], "object") << name;
    EXPECT_EQ(defs[name]["additionalProperties"], false) << name;
    EXPECT_FALSE(defs[name].contains("required")) << name;
  }
  const Json& d = defs["Deploy"];
  EXPECT_EQ(d["description"], "docker's `deploy:`, for `kyv stack deploy`.");
  // Collected into a vector so that the order counts too. With sorted keys `labels` would come
  // first instead of `mode`.
  std::vector<std::string> keys;
  for (auto it = d["properties"].begin(); it != d["properties"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "replicas", "update_config", "rollback_config", "restart_policy",
                                            "resources", "labels"}));
  // A nullable plain type lists both names in `type`; the anyOf form is used where the field
  // refers to a definition.
  EXPECT_EQ(d["properties"]["mode"]["type"], Json::array({"string", "null"}));
  // Compared as a whole, so an added keyword fails. `minimum` is what refuses -1 below; `format`
  // is only an annotation in Draft 2020-12, and no `maximum` is set, so the schema by itself puts
  // no upper limit on the number.
  EXPECT_EQ(d["properties"]["replicas"],
            (Json{{"description", "Number of instances. Default 1. `kyv up` handles at most 1."},
                  {"type", Json::array({"integer", "null"})},
                  {"format", "uint32"},
                  {"minimum", 0}}));
  // Only the anyOf part is compared, which leaves room for a description beside it.
  EXPECT_EQ(d["properties"]["update_config"]["anyOf"], null_or_ref("UpdateConfig")["anyOf"]);
  // The line break inside the description is part of the expected value: text of several lines is
  // not joined into one.
  EXPECT_EQ(d["properties"]["resources"]["description"],
            "`limits.cpus` (whole CPUs) and `limits.memory`: the same as `cpus` and\n`mem_limit`.");
  EXPECT_EQ(d["properties"]["labels"]["$ref"], "#/$defs/MapOrList");
  EXPECT_FALSE(d["properties"]["labels"].contains("anyOf"));  // labels allow no null

  const Json& u = defs["UpdateConfig"];
  EXPECT_FALSE(u.contains("description"));
  EXPECT_EQ(u["properties"]["delay"]["anyOf"], null_or_ref("IntOrString")["anyOf"]);
  EXPECT_EQ(u["properties"]["monitor"]["description"],
            "How long a new instance must stay healthy to count as a success.\nDefault `5s`.");
  EXPECT_EQ(u["properties"]["order"]["anyOf"], null_or_ref("UpdateOrder")["anyOf"]);
  EXPECT_EQ(defs["RestartPolicy"]["properties"]["max_attempts"]["format"], "uint32");
  // Here and on the next line the whole property is compared, so these two fields must carry
  // nothing beside the anyOf, not even a description.
  EXPECT_EQ(defs["Resources"]["properties"]["limits"], null_or_ref("ResourceLimits"));
  EXPECT_EQ(defs["ResourceLimits"]["properties"]["cpus"], null_or_ref("IntOrString"));

  // An enum whose words have descriptions becomes a oneOf with one constant per word. The
  // constants differ, so at most one branch can match and the result accepts the same values as a
  // plain `enum` list.
  EXPECT_EQ(defs["FailureAction"],
            (Json{{"oneOf", Json::array({
                                Json{{"type", "string"}, {"const", "pause"},
                                     {"description", "Stop rolling out and leave the service as it is."}},
                                Json{{"type", "string"}, {"const", "rollback"},
                                     {"description", "Roll back to the previous deployment."}},
                                Json{{"type", "string"}, {"const", "continue"},
                                     {"description", "Carry on with the next batch."}},
                            })}}));
  EXPECT_EQ(defs["UpdateOrder"]["oneOf"].size(), 2u);
  // Read by position, so the order of the words in the enum matters: the second entry must be the
  // one that starts the replacement first.
  EXPECT_EQ(defs["UpdateOrder"]["oneOf"][1]["description"],
            "Start the replacement and wait for it to be healthy before removing\nthe old one: no gap in service.");
  // Words without descriptions of their own collapse into a single `enum` list, in contrast to the
  // two definitions above.
  EXPECT_EQ(defs["RestartCondition"], (Json{{"type", "string"}, {"enum", Json::array({"none", "on-failure", "any"})}}));

  // What the readers accept validates; what they refuse by shape does not.
  // One python run: check_schema, then each instance.
  auto verdict = kyv_test::check({{plain(doc), {
                      nlohmann::json::parse(R"({})"),
                      nlohmann::json::parse(R"({"mode": "replicated", "replicas": 3, "labels": ["a=1", "b"]})"),
                      nlohmann::json::parse(R"({"labels": {"a": 1, "b": true}, "update_config": {"delay": 5,
                        "monitor": "5s", "parallelism": 0, "failure_action": "rollback", "order": "start-first"}})"),
                      nlohmann::json::parse(R"({"restart_policy": {"condition": "any", "max_attempts": 0,
                        "window": "1h"}, "resources": {"limits": {"cpus": 2, "memory": "1G"}}})"),
                      nlohmann::json::parse(R"({"update_config": null, "resources": {}})"),
                      nlohmann::json::parse(R"({"Replicas": 3})"),
                      nlohmann::json::parse(R"({"replicas": -1})"),
                      nlohmann::json::parse(R"({"labels": null})"),
                      nlohmann::json::parse(R"({"update_config": {"order": "stop_first"}})"),
                      nlohmann::json::parse(R"({"resources": {"limits": {"cpus": 1.5}}})"),
                      nlohmann::json::parse(R"({"restart_policy": {"condition": "ANY"}})"),
                  }}}).front();
  // An empty text means success, both for the schema itself and for each instance.
  EXPECT_EQ(verdict.schema_error, "");
  const auto& results = verdict.results;
  // Stops the test when nothing was validated; otherwise the next loop would index an empty list.
  ASSERT_FALSE(results.empty());
  // Results follow the order of the instances: the first five must be accepted. A new valid sample
  // belongs before `{"Replicas": 3}`, and both loop bounds then move up by one.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(results[i], "") << i;
  // The remaining six must each give some error text, whose wording is not checked. For example
  // `cpus: 1.5` at index 9 is neither an integer nor a string, and `ANY` at index 10 differs from
  // the listed word in case.
  for (std::size_t i = 5; i < results.size(); ++i) EXPECT_NE(results[i], "") << i;
}

TEST(SpecSchema, WordsAndSmallRecords) {
  Json restart = record::schema_document<RestartMode>();
  // A description of the enum as a whole sits beside the `enum` list and does not turn it into a
  // oneOf.
  EXPECT_EQ(restart["$defs"]["RestartMode"],
            (Json{{"type", "string"},
                  {"enum", Json::array({"no", "always", "on-failure", "unless-stopped"})},
                  {"description", "docker's `restart:`."}}));
  Json type = record::schema_document<InstanceType>();
  const Json& words = type["$defs"]["InstanceType"]["oneOf"];
  // Fatal on failure, because the next line reads index 2 and needs three entries.
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2], (Json{{"type", "string"}, {"const", "vm"}, {"description", "Shorthand for virtual-machine."}}));
  Json on_change = record::schema_document<secret::OnChange>();
  EXPECT_EQ(on_change["$defs"]["OnChange"]["description"],
            "What a new version of a secret does to the stack services using it.\n"
            "Ordered weakest first: a service that uses a secret twice with different\n"
            "settings gets the stronger one.");
  EXPECT_EQ(on_change["$defs"]["OnChange"]["oneOf"].size(), 3u);
  Json secret_as = record::schema_document<secret::SecretAs>();
  EXPECT_EQ(secret_as["$defs"]["SecretAs"]["oneOf"][0]["const"], "env");
  Json exec = record::schema_document<ExecDefaults>();
  // A direct reference without a null branch; the text "yes" used for `login` below passes through
  // the string side of that union.
  EXPECT_EQ(exec["$defs"]["ExecDefaults"]["properties"]["login"]["$ref"], "#/$defs/BoolOrString");

  // One python run for all five.
  auto v = kyv_test::check({{plain(restart), {"always", "no", "yes"}},
                            {plain(type), {"vm", "container", "lxc"}},
                            {plain(on_change), {"roll", "Roll"}},
                            {plain(secret_as), {"file", "files"}},
                            {plain(exec), {nlohmann::json::parse(R"({"user": 1000, "login": "yes"})"),
                                           nlohmann::json::parse(R"({"shell": "x"})")}}});
  // Each instance list starts with an accepted value and ends with a refused one, so the loop
  // needs no per-type knowledge.
  for (const auto& verdict : v) {
    EXPECT_EQ(verdict.schema_error, "");
    // With fewer than two results the first and the last would be the same entry, and the two
    // checks below would contradict each other.
    ASSERT_GE(verdict.results.size(), 2u);
    EXPECT_EQ(verdict.results[0], "");
    EXPECT_NE(verdict.results.back(), "");
  }
  // The first two lists have three entries, and the loop skips the middle one: "no" here and
  // "container" on the next line must also be accepted.
  EXPECT_EQ(v[0].results[1], "");
  EXPECT_EQ(v[1].results[1], "");
}

}  // namespace
}  // namespace kyv_core::spec
