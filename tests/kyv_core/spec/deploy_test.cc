// The deploy block and the records under it: refusals, the differences
// between the input roads, writing, equality and round trips.
#include "kyv_core/spec/deploy.h"

#include <gtest/gtest.h>

#include "roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;

// The tails of the unknown-field messages list the keys in the order the record writes them, which
// is also the order the positional array form follows. Adding, renaming or moving a field changes
// these strings. Records with two keys or one use another wording: "expected `cpus` or `memory`",
// or just "expected `limits`".
const std::string kDeployKeys =
    "one of `mode`, `replicas`, `update_config`, `rollback_config`, `restart_policy`, `resources`, `labels`";
const std::string kUpdateKeys = "one of `parallelism`, `delay`, `failure_action`, `monitor`, `order`";
const std::string kPolicyKeys = "one of `condition`, `delay`, `max_attempts`, `window`";
// Shared by the fields that take an integer or a text. Null, a boolean, 1.5 and -1 all end in this
// one message, so it doesn't say which type was found.
const std::string kIos = "data did not match any variant of untagged enum IntOrString";

// Each refusal as YAML text gives it, with path and position.
TEST(DeployRead, YamlTextRefusals) {
  // The message starts with a dotted path to the value at fault. For an unknown or repeated key
  // the path stops at the record holding it, and the position is that of the key; for a bad value
  // the path includes the field and the position is where the value starts. In "replicas: '2'" the
  // value starts after ten characters, hence column 11; in "{delay: 1, delay: 2}" under
  // update_config the second delay starts at column 27.
  struct Case { std::string text; std::string msg; };
  const Case cases[] = {
      {"replicas: '2'\n", "replicas: invalid type: string \"2\", expected u32 at line 1 column 11"},
      {"replicas: -1\n", "replicas: invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"replicas: 4294967296\n", "replicas: invalid value: integer `4294967296`, expected u32 at line 1 column 11"},
      {"replicas: 1.5\n", "replicas: invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
      {"replicas: [1]\n", "replicas: invalid type: sequence, expected u32 at line 1 column 11"},
      {"Replicas: 3\n", "unknown field `Replicas`, expected " + kDeployKeys + " at line 1 column 1"},
      {"replicas: 1\nreplicas: 2\n", "duplicate field `replicas` at line 2 column 1"},
      {"- replicated\n", "invalid type: sequence, expected struct Deploy at line 1 column 1"},
      {"mode: [a]\n", "mode: invalid type: sequence, expected a string at line 1 column 7"},
      {"labels: null\n", "labels: data did not match any variant of untagged enum MapOrList at line 1 column 9"},
      {"labels:\n", "labels: data did not match any variant of untagged enum MapOrList at line 1 column 8"},
      {"labels: [8080]\n", "labels: data did not match any variant of untagged enum MapOrList at line 1 column 9"},
      {"update_config: [1]\n", "update_config: invalid type: sequence, expected struct UpdateConfig at line 1 column 16"},
      {"update_config: {Parallelism: 1}\n",
       "update_config: unknown field `Parallelism`, expected " + kUpdateKeys + " at line 1 column 17"},
      {"update_config: {delay: 1, delay: 2}\n", "update_config: duplicate field `delay` at line 1 column 27"},
      {"update_config: {parallelism: '2'}\n",
       "update_config.parallelism: invalid type: string \"2\", expected u32 at line 1 column 30"},
      {"update_config: {delay: ~}\n", "update_config.delay: " + kIos + " at line 1 column 24"},
      {"update_config:\n  monitor:\n", "update_config.monitor: " + kIos + " at line 2 column 11"},
      {"rollback_config: {delay: 1.5}\n", "rollback_config.delay: " + kIos + " at line 1 column 26"},
      {"rollback_config: {monitor: -1}\n", "rollback_config.monitor: " + kIos + " at line 1 column 28"},
      {"update_config: {delay: true}\n", "update_config.delay: " + kIos + " at line 1 column 24"},
      {"update_config: {failure_action: Pause}\n",
       "update_config.failure_action: unknown variant `Pause`, expected one of `pause`, `rollback`, `continue` at "
       "line 1 column 33"},
      {"update_config: {failure_action: true}\n",
       "update_config.failure_action: unknown variant `true`, expected one of `pause`, `rollback`, `continue` at "
       "line 1 column 33"},
      {"update_config: {order: stop_first}\n",
       "update_config.order: unknown variant `stop_first`, expected `stop-first` or `start-first` at line 1 column 24"},
      {"update_config: {order: 1}\n",
       "update_config.order: unknown variant `1`, expected `stop-first` or `start-first` at line 1 column 24"},
      {"update_config: {order: 'null'}\n",
       "update_config.order: unknown variant `null`, expected `stop-first` or `start-first` at line 1 column 24"},
      {"update_config: {failure_action: {rollback: ~}}\n",
       "update_config.failure_action: invalid type: map, expected a YAML tag starting with '!' at line 1 column 33"},
      {"restart_policy: [any]\n",
       "restart_policy: invalid type: sequence, expected struct RestartPolicy at line 1 column 17"},
      {"restart_policy: {Condition: any}\n",
       "restart_policy: unknown field `Condition`, expected " + kPolicyKeys + " at line 1 column 18"},
      {"restart_policy: {condition: ANY}\n",
       "restart_policy.condition: unknown variant `ANY`, expected one of `none`, `on-failure`, `any` at line 1 "
       "column 29"},
      {"restart_policy: {condition: false}\n",
       "restart_policy.condition: unknown variant `false`, expected one of `none`, `on-failure`, `any` at line 1 "
       "column 29"},
      {"restart_policy: {max_attempts: 2.5}\n",
       "restart_policy.max_attempts: invalid type: floating point `2.5`, expected u32 at line 1 column 32"},
      {"restart_policy: {max_attempts: '3'}\n",
       "restart_policy.max_attempts: invalid type: string \"3\", expected u32 at line 1 column 32"},
      {"restart_policy: {max_attempts: 4294967296}\n",
       "restart_policy.max_attempts: invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {"restart_policy: {window: ~}\n", "restart_policy.window: " + kIos + " at line 1 column 26"},
      {"restart_policy: {delay: null}\n", "restart_policy.delay: " + kIos + " at line 1 column 25"},
      {"resources: 5\n", "resources: invalid type: integer `5`, expected struct Resources at line 1 column 12"},
      {"resources: {limit: {}}\n", "resources: unknown field `limit`, expected `limits` at line 1 column 13"},
      {"resources: {limits: {}, limits: {}}\n", "resources: duplicate field `limits` at line 1 column 25"},
      {"resources: {limits: {cpu: 1}}\n",
       "resources.limits: unknown field `cpu`, expected `cpus` or `memory` at line 1 column 22"},
      {"resources: {limits: [1]}\n",
       "resources.limits: invalid type: sequence, expected struct ResourceLimits at line 1 column 21"},
      {"resources: {limits: {cpus: 1.5}}\n", "resources.limits.cpus: " + kIos + " at line 1 column 28"},
      {"resources: {limits: {cpus: -1}}\n", "resources.limits.cpus: " + kIos + " at line 1 column 28"},
      {"resources: {limits: {memory: ~}}\n", "resources.limits.memory: " + kIos + " at line 1 column 30"},
      {"resources: {limits: {memory: }}\n", "resources.limits.memory: " + kIos + " at line 1 column 30"},
      {"resources:\n  limits:\n    cpus: 1\n    cpus: 2\n", "resources.limits: duplicate field `cpus` at line 4 column 5"},
  };
  // The whole string is compared, without bare(), because the path and the position are part of
  // what is tested here.
  for (const auto& c : cases) EXPECT_EQ(error_of<Deploy>(In::YamlText, c.text), c.msg) << c.text;
}

// One block through every road: where the roads part ways.
TEST(DeployRead, FiveRoads) {
  // One input with its expected outcome on each of five roads. The text has to be valid JSON so
  // that the JSON roads and the YAML roads can all parse it.
  struct Case {
    std::string text;  // JSON, which is also YAML
    // The initialisers below are positional, so this order has to stay in step with the columns of
    // every case.
    std::string yaml_text, yaml_tree, json_text, json_value, buffered;
  };
  // What error_of gives when the read succeeds. Such a column shows only that the input was
  // accepted; the values that matter are checked after the loop.
  const std::string ok = "ok";
  // Array elements fill the fields in order, and a surplus one is reported differently by each
  // JSON road. Deploy has seven fields, so in the array of eight the last element, the 8 at column
  // 42, is left over: JSON text stops there with trailing characters, while the value and buffered
  // roads know the full length and report it.
  const Case cases[] = {
      // Text fields: YAML text takes any scalar's text.
      {R"({"mode": 5})", ok, "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string at line 1 column 10",
       "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {R"({"mode": true})", ok, "invalid type: boolean `true`, expected a string",
       "invalid type: boolean `true`, expected a string at line 1 column 10",
       "invalid type: boolean `true`, expected a string", "invalid type: boolean `true`, expected a string"},
      // The array form is for the JSON roads.
      {R"(["replicated", 3])", "invalid type: sequence, expected struct Deploy at line 1 column 1",
       "invalid type: sequence, expected struct Deploy", ok, ok, ok},
      {R"([null, null, null, null, null, null, [], 8])",
       "invalid type: sequence, expected struct Deploy at line 1 column 1",
       "invalid type: sequence, expected struct Deploy", "trailing characters at line 1 column 42",
       "invalid length 8, expected fewer elements in array", "invalid length 8, expected 7 elements in sequence"},
      {R"({"update_config": [2, "10s", "pause", "5s", "stop-first", 1]})",
       "update_config: invalid type: sequence, expected struct UpdateConfig at line 1 column 19",
       "invalid type: sequence, expected struct UpdateConfig", "trailing characters at line 1 column 59",
       "invalid length 6, expected fewer elements in array", "invalid length 6, expected 5 elements in sequence"},
      // Null is named by the road.
      {"null", "invalid type: unit value, expected struct Deploy at line 1 column 1", ok,
       "invalid type: null, expected struct Deploy at line 1 column 1", "invalid type: null, expected struct Deploy",
       "invalid type: null, expected struct Deploy"},
      {R"({"replicas": {}})", "replicas: invalid type: map, expected u32 at line 1 column 14",
       "invalid type: map, expected u32", "invalid type: map, expected u32 at line 1 column 14",
       "invalid type: map, expected u32", "invalid type: map, expected u32"},
      // A key twice: the tree builder refuses it first; a JSON value keeps the last.
      {R"({"replicas": 1, "replicas": 2})", "duplicate field `replicas` at line 1 column 17",
       "duplicate entry with key \"replicas\" at line 1 column 17", "duplicate field `replicas` at line 1 column 26",
       ok, "duplicate field `replicas`"},
      // The JSON value tree meets keys sorted, the others in input order.
      {R"({"replicas": -1, "mode": 5})", "replicas: invalid value: integer `-1`, expected u32 at line 1 column 14",
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32 at line 1 column 15",
       "invalid type: integer `5`, expected a string", "invalid value: integer `-1`, expected u32"},
      // Words: a one-key object is a JSON form only.
      {R"({"update_config": {"order": {"start-first": null}}})",
       "update_config.order: invalid type: map, expected a YAML tag starting with '!' at line 1 column 29",
       "invalid type: map, expected a Value::Tagged enum", ok, ok, ok},
      {R"({"update_config": {"order": 1}})",
       "update_config.order: unknown variant `1`, expected `stop-first` or `start-first` at line 1 column 29",
       "invalid type: integer `1`, expected a Value::Tagged enum", "expected value at line 1 column 29",
       "invalid type: integer `1`, expected string or map", "invalid type: integer `1`, expected string or map"},
      {R"({"update_config": {"order": {}}})",
       "update_config.order: invalid type: map, expected a YAML tag starting with '!' at line 1 column 29",
       "invalid type: map, expected a Value::Tagged enum", "expected value at line 1 column 30",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"restart_policy": {"condition": {"any": 1}}})",
       "restart_policy.condition: invalid type: map, expected a YAML tag starting with '!' at line 1 column 34",
       "invalid type: map, expected a Value::Tagged enum", "invalid type: integer `1`, expected unit at line 1 column 42",
       "invalid type: integer `1`, expected unit", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    // YAML text is the one road here whose message carries the path, such as update_config.order,
    // along with the position.
    EXPECT_EQ(error_of<Deploy>(In::YamlText, c.text), c.yaml_text) << c.text;
    // Messages from the tree have neither path nor position, since the text is gone by then. The
    // repeated key is the exception: building the tree fails first, with the text still at hand.
    EXPECT_EQ(error_of<Deploy>(In::YamlTree, c.text), c.yaml_tree) << c.text;
    // JSON text gives a position but no path. For a repeated key it points at the key's end, not
    // its start: the second "replicas" spans columns 17 to 26, so YAML text says 17 and this road
    // 26.
    EXPECT_EQ(error_of<Deploy>(In::JsonText, c.text), c.json_text) << c.text;
    // A JSON value has already dropped repeated keys and sorted the rest before the record is
    // read. So {"replicas": -1, "mode": 5} fails on mode here and on replicas elsewhere.
    EXPECT_EQ(error_of<Deploy>(In::JsonValue, c.text), c.json_value) << c.text;
    // The buffered form keeps input order and repeated keys, so it still refuses the second
    // replicas that a JSON value hides.
    EXPECT_EQ(error_of<Deploy>(In::Buffered, c.text), c.buffered) << c.text;
  }
  // The number is kept as its written text, since mode is a string field.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "mode: 5\n").mode, "5");
  // Shows which of the two values the accepted read kept: the last.
  EXPECT_EQ(read_as<Deploy>(In::JsonValue, R"({"replicas": 1, "replicas": 2})").replicas, 2u);
  for (In in : kyv_test::roads::kJson) {
    Deploy d = read_as<Deploy>(in, R"(["replicated", 3])");
    // Fields past the end of the array stay absent. The extra parentheses are needed because the
    // preprocessor would otherwise split the braced list at its commas and see too many macro
    // arguments.
    EXPECT_EQ(d, (Deploy{"replicated", 3, {}, {}, {}, {}, {}}));
  }
  // The positional form also works for a nested record, and a short array fills only the leading
  // fields: here parallelism and delay.
  EXPECT_EQ(read_as<Deploy>(In::JsonValue, R"({"update_config": [2, "10s"]})").update_config,
            (UpdateConfig{2, "10s", {}, {}, {}}));
  EXPECT_EQ(read_as<Deploy>(In::JsonValue, R"({"restart_policy": ["on-failure", "10s"]})").restart_policy,
            (RestartPolicy{RestartCondition::OnFailure, "10s", {}, {}}));
  // Two levels of positional arrays: the outer one is Resources with its single field limits, the
  // inner one is ResourceLimits with cpus and memory.
  EXPECT_EQ(read_as<Deploy>(In::JsonValue, R"({"resources": [["2", "1G"]]})").resources,
            (Resources{ResourceLimits{"2", "1G"}}));
  // An empty array is accepted because no field of Deploy is required.
  EXPECT_EQ(read_as<Deploy>(In::JsonValue, "[]"), Deploy{});
  // A YAML tag with no value after it is another spelling of the word, and matches the one-key
  // object of the JSON roads.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "update_config:\n  failure_action: !rollback\n").update_config,
            (UpdateConfig{{}, {}, FailureAction::Rollback, {}, {}}));
  // ResourceLimits has two fields, so the third element is too many. The length is what gets
  // reported, although it sits two records deep and the message has no path.
  EXPECT_EQ(error_of<Deploy>(In::JsonValue, R"({"resources": {"limits": [1, 2, 3]}})"),
            "invalid length 3, expected fewer elements in array");
}

// What the readers keep: values as written, absent as absent, and no
// default filled in.
TEST(DeployRead, KeepsWhatTheDocumentSays) {
  // The wanted Deploy values are positional: mode, replicas, update_config, rollback_config,
  // restart_policy, resources, labels. An empty {} stands for an absent field, while
  // UpdateConfig{} or Resources{} in the same place means a record that is present with nothing in
  // it.
  struct Case { In in; std::string text; Deploy want; };
  using M = std::map<std::string, std::string>;
  // A null or missing record reads as absent, but {} reads as present and empty. Labels have no
  // such difference: [] and {} both equal no labels. A list label is split at its first equals
  // sign, so c=x=y gives c the text x=y, and b without one gets an empty text; of a=1 and a=2 the
  // later wins. Numbers in integer-or-text fields are kept as text, so delay: 5 is held as "5".
  // 4294967295 is the largest max_attempts a u32 can hold.
  const Case cases[] = {
      {In::YamlText, "{}", Deploy{}},
      {In::YamlText, "", Deploy{}},  // an empty document where the record is expected: refused below
      {In::YamlText, "replicas: 3\n", Deploy{{}, 3, {}, {}, {}, {}, {}}},
      {In::YamlText, "replicas: 0\nmode: global\n", Deploy{"global", 0, {}, {}, {}, {}, {}}},
      {In::YamlText, "replicas: ~\nmode:\nupdate_config: null\n", Deploy{}},
      {In::YamlText, "labels: [a=1, b, c=x=y]\n", Deploy{{}, {}, {}, {}, {}, {}, M{{"a", "1"}, {"b", ""}, {"c", "x=y"}}}},
      {In::YamlText, "labels: [a=1, a=2]\n", Deploy{{}, {}, {}, {}, {}, {}, M{{"a", "2"}}}},
      {In::YamlText, "labels: {a: 1, b: true}\n", Deploy{{}, {}, {}, {}, {}, {}, M{{"a", "1"}, {"b", "true"}}}},
      {In::YamlText, "labels: []\n", Deploy{}},
      {In::YamlText, "labels: {}\n", Deploy{}},
      {In::YamlText, "update_config: {}\n", Deploy{{}, {}, UpdateConfig{}, {}, {}, {}, {}}},
      {In::YamlText, "update_config:\n  parallelism:\n  failure_action:\n  order: ~\n",
       Deploy{{}, {}, UpdateConfig{}, {}, {}, {}, {}}},
      {In::YamlText, "update_config: {order: start-first}\n",
       Deploy{{}, {}, UpdateConfig{{}, {}, {}, {}, UpdateOrder::StartFirst}, {}, {}, {}, {}}},
      {In::YamlText, "update_config: {delay: 5, monitor: soon, parallelism: 0}\n",
       Deploy{{}, {}, UpdateConfig{0, "5", {}, "soon", {}}, {}, {}, {}, {}}},
      {In::YamlText, "rollback_config: {delay: 1.5s}\n", Deploy{{}, {}, {}, UpdateConfig{{}, "1.5s", {}, {}, {}}, {}, {}, {}}},
      {In::YamlText, "restart_policy: {}\n", Deploy{{}, {}, {}, {}, RestartPolicy{}, {}, {}}},
      {In::YamlText, "restart_policy: {condition: null, delay: 0, max_attempts: 4294967295, window: 5m}\n",
       Deploy{{}, {}, {}, {}, RestartPolicy{{}, "0", 4294967295u, "5m"}, {}, {}}},
      {In::YamlText, "restart_policy: {max_attempts: ~}\n", Deploy{{}, {}, {}, {}, RestartPolicy{}, {}, {}}},
      {In::YamlText, "resources: {}\n", Deploy{{}, {}, {}, {}, {}, Resources{}, {}}},
      {In::YamlText, "resources: {limits: }\n", Deploy{{}, {}, {}, {}, {}, Resources{}, {}}},
      {In::YamlText, "resources: {limits: {}}\n", Deploy{{}, {}, {}, {}, {}, Resources{ResourceLimits{}}, {}}},
      {In::YamlText, "resources: {limits: {cpus: 2, memory: 512MiB}}\n",
       Deploy{{}, {}, {}, {}, {}, Resources{ResourceLimits{"2", "512MiB"}}, {}}},
      {In::YamlText, "resources: {limits: {cpus: '1.5', memory: 50%}}\n",
       Deploy{{}, {}, {}, {}, {}, Resources{ResourceLimits{"1.5", "50%"}}, {}}},
      {In::YamlTree, "resources: {limits: {memory: 512}}\n",
       Deploy{{}, {}, {}, {}, {}, Resources{ResourceLimits{{}, "512"}}, {}}},
      {In::YamlTree, "update_config:\n  failure_action: !rollback\n",
       Deploy{{}, {}, UpdateConfig{{}, {}, FailureAction::Rollback, {}, {}}, {}, {}, {}, {}}},
      {In::JsonValue, R"({"update_config": {"failure_action": {"rollback": null}}})",
       Deploy{{}, {}, UpdateConfig{{}, {}, FailureAction::Rollback, {}, {}}, {}, {}, {}, {}}},
      {In::JsonValue, R"({"restart_policy": {"condition": {"any": null}}})",
       Deploy{{}, {}, {}, {}, RestartPolicy{RestartCondition::Any, {}, {}, {}}, {}, {}}},
  };
  for (const auto& c : cases) {
    // The empty text marks the one case that must be refused, and its wanted value is never
    // compared. An empty document is not an empty block: {} has to be written to get one.
    if (c.text.empty()) {
      EXPECT_EQ(error_of<Deploy>(c.in, c.text), "EOF while parsing a value");
      continue;
    }
    EXPECT_EQ(read_as<Deploy>(c.in, c.text), c.want) << c.text;
  }
  // A YAML tree's null, where the record itself is expected, is the empty block.
  EXPECT_EQ(read_as<Deploy>(In::YamlTree, "~"), Deploy{});
  // The quoted 2 and the number 2 give the same limit.
  EXPECT_EQ(read_as<ResourceLimits>(In::YamlText, "cpus: '2'\n"), read_as<ResourceLimits>(In::YamlText, "cpus: 2\n"));
}

// A block with each field filled, shared by the writing, round-trip and equality tests. Several
// texts look like other types or need escaping, so a writer that loses quotes or escapes shows up.
// Changing a value here means changing the expected strings in OrderAndOmissions too.
Deploy full() {
  Deploy d;
  d.mode = "replicated";
  d.replicas = 3;
  d.update_config = UpdateConfig{2, "10s", FailureAction::Rollback, "5", UpdateOrder::StartFirst};
  // Present but empty on purpose: it has to be written as {} and must not vanish like an absent
  // record.
  d.rollback_config = UpdateConfig{};
  // The 0 attempts must survive as a value, distinct from no limit given.
  d.restart_policy = RestartPolicy{RestartCondition::OnFailure, "5", 0, "1h"};
  d.resources = Resources{ResourceLimits{"2", "512"}};
  // Covers a line break, a text that reads like a boolean and an empty text. The order given here
  // doesn't matter, because the labels are written sorted by key.
  d.labels = {{"tier", "web"}, {"n", "1"}, {"multi", "a\nb"}, {"t", "true"}, {"e", ""}};
  return d;
}

// Absent fields are left out, with no null in their place. Presence is what counts, not content: a
// zero and an empty record are both written.
TEST(DeployWrite, OrderAndOmissions) {
  EXPECT_EQ(record::to_json(Deploy{}), "{}");
  EXPECT_EQ(record::to_yaml(Deploy{}), "{}\n");
  EXPECT_EQ(record::to_json(Deploy{{}, 3, {}, {}, {}, {}, {}}), R"({"replicas":3})");
  // replicas 0 and an empty update_config are set, so both appear; testing them for truth or
  // emptiness in the writer would lose them.
  EXPECT_EQ(record::to_json(Deploy{{}, 0, UpdateConfig{}, {}, {}, {}, {}}), R"({"replicas":0,"update_config":{}})");
  EXPECT_EQ(record::to_json(Deploy{{}, {}, {}, {}, {}, Resources{ResourceLimits{{}, "1G"}}, {}}),
            R"({"resources":{"limits":{"memory":"1G"}}})");
  EXPECT_EQ(record::to_json(Deploy{{}, {}, {}, {}, {}, Resources{}, {}}), R"({"resources":{}})");
  EXPECT_EQ(record::to_json(RestartPolicy{RestartCondition::Any, {}, {}, "5m"}), R"({"condition":"any","window":"5m"})");
  // Omission works only for a field inside a record. An absent record at the top has no key to
  // drop, so it becomes null.
  EXPECT_EQ(record::to_json(std::optional<Deploy>{}), "null");
  EXPECT_EQ(record::to_json_value(std::optional<Deploy>{}), nullptr);

  Deploy d = full();
  // Fields come in record order, mode first and labels last, while the keys inside labels are
  // sorted: e, multi, n, t, tier. The line break in multi is written as the two characters \n,
  // which the raw string shows as they stand.
  EXPECT_EQ(record::to_json(d),
            R"({"mode":"replicated","replicas":3,"update_config":{"parallelism":2,"delay":"10s",)"
            R"("failure_action":"rollback","monitor":"5","order":"start-first"},"rollback_config":{},)"
            R"("restart_policy":{"condition":"on-failure","delay":"5","max_attempts":0,"window":"1h"},)"
            R"("resources":{"limits":{"cpus":"2","memory":"512"}},)"
            R"("labels":{"e":"","multi":"a\nb","n":"1","t":"true","tier":"web"}})");
  // A JSON value sorts its keys.
  EXPECT_EQ(record::to_json_value(d).dump(),
            R"({"labels":{"e":"","multi":"a\nb","n":"1","t":"true","tier":"web"},"mode":"replicated",)"
            R"("replicas":3,"resources":{"limits":{"cpus":"2","memory":"512"}},)"
            R"("restart_policy":{"condition":"on-failure","delay":"5","max_attempts":0,"window":"1h"},)"
            R"("rollback_config":{},"update_config":{"delay":"10s","failure_action":"rollback",)"
            R"("monitor":"5","order":"start-first","parallelism":2}})");
  // Texts that would read back as something else are quoted in YAML.
  std::string y = record::to_yaml(d);
  // Unquoted, this would be the number 5 to a YAML reader, though the field holds a text.
  EXPECT_NE(y.find("monitor: '5'"), std::string::npos) << y;
  EXPECT_NE(y.find("cpus: '2'"), std::string::npos) << y;
  // The same for a label: a plain true is a boolean in YAML.
  EXPECT_NE(y.find("t: 'true'"), std::string::npos) << y;
  // The line break in the search text proves that nothing follows the word, and the missing quotes
  // show that harmless texts stay plain.
  EXPECT_NE(y.find("order: start-first\n"), std::string::npos) << y;
  // YAML text keeps the record order as well; with sorted keys labels would come before mode.
  EXPECT_LT(y.find("mode:"), y.find("labels:"));
}

// Each block goes out through a writer and back in through the matching reader, and has to compare
// equal to where it started.
TEST(DeployWrite, RoundTrips) {
  // The third block holds records that are present but empty, which would compare unequal if any
  // road turned them into absent ones.
  std::vector<Deploy> blocks = {Deploy{}, full(), Deploy{{}, {}, UpdateConfig{}, {}, RestartPolicy{}, Resources{}, {}}};
  // Texts that YAML would take for something else without quotes. A plain ~ would make mode
  // absent, and a plain null is refused for delay. The labels hold YAML syntax in keys and values:
  // a colon with a space, a list dash, both kinds of quote, an empty key and a comment sign.
  Deploy odd;
  odd.mode = "~";
  odd.update_config = UpdateConfig{{}, "null", {}, "0x10", {}};
  odd.labels = {{"k: v", "- x"}, {"'q'", "\"dq\""}, {"", "#"}};
  blocks.push_back(odd);
  for (const auto& d : blocks) {
    std::string yaml = record::to_yaml(d);
    // The YAML text is printed on failure, since a missing quote is easiest to spot there.
    EXPECT_EQ(record::from_yaml<Deploy>(yaml), d) << yaml;
    EXPECT_EQ(record::from_yaml_tree<Deploy>(record::yaml::parse_tree(yaml)), d) << yaml;
    // Goes from record to tree and back with no text between, so a failure here but not above, or
    // the reverse, tells tree conversion apart from quoting and parsing.
    EXPECT_EQ(record::from_yaml_tree<Deploy>(record::to_tree(d)), d);
    EXPECT_EQ(record::from_json<Deploy>(record::to_json(d)), d);
    EXPECT_EQ(record::from_json<Deploy>(record::to_json_pretty(d)), d);
    EXPECT_EQ(record::from_json_value<Deploy>(record::to_json_value(d)), d);
    // The buffered form has no writer of its own in this test, so it is fed by parsing the JSON
    // text.
    EXPECT_EQ(record::from_buffered<Deploy>(record::json::parse(record::to_json(d))), d);
  }
}

// The same check for one value of a record or word type on its own, through YAML text, a parsed
// YAML tree, compact and pretty JSON, and a JSON value. T needs operator== as well as the record
// readers and writers.
template <class T>
void round_trip(const T& v) {
  std::string yaml = record::to_yaml(v);
  EXPECT_EQ(record::from_yaml<T>(yaml), v) << yaml;
  EXPECT_EQ(record::from_yaml_tree<T>(record::yaml::parse_tree(yaml)), v) << yaml;
  EXPECT_EQ(record::from_json<T>(record::to_json(v)), v) << record::to_json(v);
  EXPECT_EQ(record::from_json<T>(record::to_json_pretty(v)), v);
  EXPECT_EQ(record::from_json_value<T>(record::to_json_value(v)), v);
}

// Nested types must also work as whole documents, not just as fields of a Deploy.
TEST(DeployWrite, EveryRecordAndWordRoundTrips) {
  round_trip(UpdateConfig{});
  // A plain 1.5 is refused by integer-or-text fields, so this passes only if the writer quotes the
  // monitor text.
  round_trip(UpdateConfig{0, "0", FailureAction::Continue, "1.5", UpdateOrder::StopFirst});
  round_trip(UpdateConfig{{}, "soon", FailureAction::Pause, {}, UpdateOrder::StartFirst});
  round_trip(RestartPolicy{});
  // Pairs the largest u32 with a text that looks like a boolean.
  round_trip(RestartPolicy{RestartCondition::None, "5", 4294967295u, "true"});
  // An unquoted ~ would be null, which window refuses.
  round_trip(RestartPolicy{RestartCondition::Any, {}, {}, "~"});
  round_trip(Resources{});
  // Limits that are present but empty have to stay different from the absent limits on the line
  // before.
  round_trip(Resources{ResourceLimits{}});
  round_trip(ResourceLimits{"0.5", "null"});
  // The lists name the words by hand, so a new enumerator has to be added here to be covered.
  for (auto w : {FailureAction::Pause, FailureAction::Rollback, FailureAction::Continue}) round_trip(w);
  for (auto w : {UpdateOrder::StopFirst, UpdateOrder::StartFirst}) round_trip(w);
  for (auto w : {RestartCondition::None, RestartCondition::OnFailure, RestartCondition::Any}) round_trip(w);
  // A word alone is a plain scalar with a line break in YAML and a quoted string in JSON.
  EXPECT_EQ(record::to_yaml(UpdateOrder::StartFirst), "start-first\n");
  EXPECT_EQ(record::to_json(UpdateOrder::StartFirst), "\"start-first\"");
}

// Equality compares what was kept after reading, not the input's spelling, and makes no allowance
// for defaults: a field that is set differs from an absent one whatever its value.
TEST(DeployEquality, FieldByField) {
  Deploy empty;
  // Empty labels hold no trace of having been written, so both spellings equal a block without
  // them.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "labels: []\n"), empty);
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "labels: {}\n"), empty);
  // Unlike labels, an empty update_config is remembered as present.
  EXPECT_NE(read_as<Deploy>(In::YamlText, "update_config: {}\n"), empty);
  // The JSON empty array is the positional form with no elements, so it gives the same present but
  // empty record as {}.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "update_config: {}\n"), read_as<Deploy>(In::JsonText, R"({"update_config": []})"));
  // Both are held as the text "5", so the quotes make no difference.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "update_config: {delay: 5}\n"),
            read_as<Deploy>(In::YamlText, "update_config: {delay: '5'}\n"));
  // Durations are compared as text: no unit is assumed, so 5 and 5s differ.
  EXPECT_NE(read_as<Deploy>(In::YamlText, "update_config: {delay: 5}\n"),
            read_as<Deploy>(In::YamlText, "update_config: {delay: 5s}\n"));
  EXPECT_NE(read_as<Deploy>(In::YamlText, "update_config: {monitor: 5s}\n"),
            read_as<Deploy>(In::YamlText, "update_config: {}\n"));
  // Spelling out stop-first is not the same as leaving order out.
  EXPECT_NE(read_as<Deploy>(In::YamlText, "update_config: {order: stop-first}\n"),
            read_as<Deploy>(In::YamlText, "update_config: {}\n"));
  // Zero attempts is a set value and must not equal an absent one.
  EXPECT_NE(RestartPolicy{}, (RestartPolicy{{}, {}, 0, {}}));
  EXPECT_NE((RestartPolicy{{}, "5s", {}, {}}), (RestartPolicy{{}, "5", {}, {}}));
  // The difference between absent and empty also holds one level down, for limits.
  EXPECT_NE(Resources{}, Resources{ResourceLimits{}});
  Deploy copy = full();
  Deploy other = copy;
  // Changes a nested record in one copy only; the last check then compares the first with a newly
  // built block to show it was left untouched.
  other.update_config->delay = "11s";  // copies are deep
  EXPECT_NE(copy, other);
  EXPECT_EQ(copy, full());
}

}  // namespace
}  // namespace kyv_core::spec
