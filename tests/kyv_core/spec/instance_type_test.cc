// The instance type word with its alias, and the exec defaults record.
#include "kyv_core/spec/instance_type.h"

#include <gtest/gtest.h>

#include "kyv_core/spec/exec_defaults.h"
#include "roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;

// The `type` key as the sandbox record holds it: a default, no null form,
// left out when it is the default.
struct Holder {
  // The initial value is what a missing key reads as, and it has to match the omit_if condition
  // below. If the two differed, a value left out on writing would come back as another one.
  InstanceType type = InstanceType::Container;
  bool operator==(const Holder&) const = default;
  // The table is built on the first call and then shared by reference for the rest of the run.
  static const record::Table<Holder>& table() {
    static const record::Table<Holder> t(
        "Holder", {record::field("type", &Holder::type).omit_if([](const Holder& h) {
          return h.type == InstanceType::Container;
        })});
    return t;
  }
};

// The alias vm is listed among the expected words, although it is never what gets written.
const std::string kWords = "one of `container`, `virtual-machine`, `vm`";

TEST(InstanceType, Reads) {
  using T = InstanceType;
  struct Case { In in; std::string text; std::string want; };  // "container", "vm" or the message
  // The roads differ most on values that are not plain words. YAML text takes the scalar as
  // spelled, so ~, null and 1 are reported as unknown variants, while the YAML tree has already
  // resolved them and reports a unit value or an integer. A YAML tag such as !vm picks the word by
  // itself and tolerates nothing but null after it. The one-key object {"vm": null} is the JSON
  // counterpart: the JSON roads take it, and both YAML roads refuse it as a map. YAML text also
  // puts the key before the message.
  const Case cases[] = {
      {In::YamlText, "type: vm\n", "vm"},
      {In::YamlText, "type: virtual-machine\n", "vm"},
      {In::YamlText, "type: container\n", "container"},
      {In::YamlText, "{}", "container"},
      {In::YamlText, "type: !vm\n", "vm"},
      {In::YamlText, "type: !vm ~\n", "vm"},
      {In::YamlText, "type: VM\n", "type: unknown variant `VM`, expected " + kWords + " at line 1 column 7"},
      {In::YamlText, "type: Container\n", "type: unknown variant `Container`, expected " + kWords + " at line 1 column 7"},
      {In::YamlText, "type: virtual_machine\n",
       "type: unknown variant `virtual_machine`, expected " + kWords + " at line 1 column 7"},
      {In::YamlText, "type: lxc\n", "type: unknown variant `lxc`, expected " + kWords + " at line 1 column 7"},
      {In::YamlText, "type:\n", "type: unknown variant ``, expected " + kWords + " at line 1 column 6"},
      {In::YamlText, "type: ~\n", "type: unknown variant `~`, expected " + kWords + " at line 1 column 7"},
      {In::YamlText, "type: null\n", "type: unknown variant `null`, expected " + kWords + " at line 1 column 7"},
      {In::YamlText, "type: 1\n", "type: unknown variant `1`, expected " + kWords + " at line 1 column 7"},
      {In::YamlText, "type: {vm: ~}\n",
       "type: invalid type: map, expected a YAML tag starting with '!' at line 1 column 7"},
      {In::YamlText, "type: [vm]\n",
       "type: invalid type: sequence, expected a YAML tag starting with '!' at line 1 column 7"},
      // A word's tag over a value: the document conventions' YAML text message.
      {In::YamlText, "type: !vm x\n", "type: invalid value: string \"x\", expected null at line 1 column 7"},
      {In::YamlText, "type: !vm [a]\n", "type: invalid type: sequence, expected unit at line 1 column 7"},
      {In::YamlTree, "type: !vm x\n", "invalid type: string \"x\", expected unit"},
      {In::YamlTree, "type: vm\n", "vm"},
      {In::YamlTree, "type: !vm\n", "vm"},
      {In::YamlTree, "type: {vm: null}\n", "invalid type: map, expected a Value::Tagged enum"},
      {In::YamlTree, "type: ~\n", "invalid type: unit value, expected a Value::Tagged enum"},
      {In::YamlTree, "type: 5\n", "invalid type: integer `5`, expected a Value::Tagged enum"},
      {In::JsonValue, R"({"type": {"vm": null}})", "vm"},
      {In::JsonValue, R"({"type": {"vm": 1}})", "invalid type: integer `1`, expected unit"},
      {In::JsonValue, R"({"type": {}})", "invalid value: map, expected map with a single key"},
      {In::JsonValue, R"({"type": {"vm": null, "container": null}})", "invalid value: map, expected map with a single key"},
      {In::JsonValue, R"({"type": {"lxc": null}})", "unknown variant `lxc`, expected " + kWords},
      {In::JsonValue, R"({"type": null})", "invalid type: null, expected string or map"},
      {In::JsonValue, R"({"type": 5})", "invalid type: integer `5`, expected string or map"},
      {In::JsonValue, R"({"type": []})", "invalid type: sequence, expected string or map"},
      {In::Buffered, R"({"type": {"vm": null}})", "vm"},
      {In::Buffered, R"({"type": true})", "invalid type: boolean `true`, expected string or map"},
      {In::JsonText, R"({"type": "vm"})", "vm"},
      {In::JsonText, R"({"type": {"vm": null}})", "vm"},
      {In::JsonText, R"({"type": 5})", "expected value at line 1 column 10"},
      {In::JsonText, R"({"type": null})", "expected value at line 1 column 10"},
      {In::JsonText, R"({"type": {}})", "expected value at line 1 column 11"},
      {In::JsonText, R"({"type": {"vm": null, "container": null}})", "expected value at line 1 column 23"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // Both words for a virtual machine give the same value, so success is folded into "vm" or
      // "container" and can share one column with the messages.
      got = read_as<Holder>(c.in, c.text).type == T::VirtualMachine ? "vm" : "container";
    } catch (const error::Error& e) {
      // A refusal arrives as an exception, and its text is compared in full, including the
      // position on roads that report one.
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.text << " on " << kyv_test::roads::name(c.in);
  }
}

TEST(InstanceType, WrittenAsIncusName) {
  Holder vm = read_as<Holder>(In::YamlText, "type: vm\n");
  // The alias is not remembered: what was read as vm is written as virtual-machine.
  EXPECT_EQ(record::to_yaml(vm), "type: virtual-machine\n");
  EXPECT_EQ(record::to_json(vm), R"({"type":"virtual-machine"})");
  // The type can be written by itself, without a record around it.
  EXPECT_EQ(record::to_json_value(InstanceType::VirtualMachine), "virtual-machine");
  Holder ct = read_as<Holder>(In::YamlText, "type: container\n");
  // A container stated outright is left out just like an absent key, so the two inputs cannot be
  // told apart after writing. Reading {} restores the value through the default.
  EXPECT_EQ(record::to_json(ct), "{}");
  EXPECT_EQ(record::from_json<Holder>(record::to_json(ct)), ct);
  EXPECT_EQ(record::from_yaml<Holder>(record::to_yaml(vm)), vm);
  // Leaving out the default is a rule of Holder's table and not of the type, so a bare Container
  // is still written as its word.
  EXPECT_EQ(record::to_yaml(InstanceType::Container), "container\n");
}

TEST(ExecDefaults, ReadFromAJsonValue) {
  using M = std::map<std::string, std::string>;
  // An empty want marks a refusal, and msg is then the text to expect.
  struct Case { std::string json; std::optional<ExecDefaults> want; std::string msg; };
  // A user may be a whole number or a string and is kept as text, so 1000 becomes "1000". A null
  // is accepted for cwd but refused for user. Unlike an exec record's env, this one takes a map
  // and no list of A=1 entries. An array fills user, cwd, env and login in that order, a short one
  // leaves the rest at their defaults, and a fifth element is refused.
  const Case cases[] = {
      {"{}", ExecDefaults{}, ""},
      {R"({"user": 1000})", ExecDefaults{"1000", {}, {}, false}, ""},
      {R"({"user": "app", "cwd": null})", ExecDefaults{"app", {}, {}, false}, ""},
      {R"({"login": "yes"})", ExecDefaults{{}, {}, {}, true}, ""},
      {R"({"login": " ON "})", ExecDefaults{{}, {}, {}, true}, ""},
      {R"({"login": false})", ExecDefaults{}, ""},
      {R"({"env": {"A": 1, "B": true}})", ExecDefaults{{}, {}, M{{"A", "1"}, {"B", "true"}}, false}, ""},
      {R"(["app", "/srv"])", ExecDefaults{"app", "/srv", {}, false}, ""},
      {R"(["app", "/srv", {"X": "y"}, true])", ExecDefaults{"app", "/srv", M{{"X", "y"}}, true}, ""},
      {R"({"user": null})", std::nullopt, "data did not match any variant of untagged enum IntOrString"},
      {R"({"user": -1})", std::nullopt, "data did not match any variant of untagged enum IntOrString"},
      {R"({"cwd": 5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"login": "maybe"})", std::nullopt, "expected a boolean, got \"maybe\""},
      {R"({"login": 1})", std::nullopt, "data did not match any variant of untagged enum BoolOrString"},
      {R"({"env": null})", std::nullopt, "invalid type: null, expected a map"},
      {R"({"env": ["A=1"]})", std::nullopt, "invalid type: sequence, expected a map"},
      {R"({"env": {"A": [1]}})", std::nullopt, "data did not match any variant of untagged enum Scalar"},
      {R"({"shell": "bash"})", std::nullopt, "unknown field `shell`, expected one of `user`, `cwd`, `env`, `login`"},
      {R"(["a", "b", {}, false, 5])", std::nullopt, "invalid length 5, expected fewer elements in array"},
      {R"("app")", std::nullopt, "invalid type: string \"app\", expected struct ExecDefaults"},
  };
  for (const auto& c : cases) {
    if (c.want) {
      // Parsing happens before the call, so the record reader sees a finished value and its
      // messages carry no line or column.
      EXPECT_EQ(record::from_json_value<ExecDefaults>(nlohmann::json::parse(c.json)), *c.want) << c.json;
    } else {
      EXPECT_EQ(error_of<ExecDefaults>(In::JsonValue, c.json), c.msg) << c.json;
    }
  }
}

TEST(ExecDefaults, WrittenToAJsonValue) {
  EXPECT_EQ(record::to_json_value(ExecDefaults{}).dump(), "{}");
  // Fields at their defaults are left out, down to {} for an untouched record.
  EXPECT_EQ(record::to_json_value(ExecDefaults{"app", {}, {}, false}).dump(), R"({"user":"app"})");
  ExecDefaults all{"1000", "/srv", {{"B", "2"}, {"A", "1"}}, true};
  // The JSON value sorts its keys, so cwd comes first here although user is the record's first
  // field. The env map is sorted as well, which puts A before B whatever the order in the
  // initializer.
  EXPECT_EQ(record::to_json_value(all).dump(), R"({"cwd":"/srv","env":{"A":"1","B":"2"},"login":true,"user":"1000"})");
  EXPECT_EQ(record::from_json_value<ExecDefaults>(record::to_json_value(all)), all);
  ExecDefaults copy = all;
  copy.env["C"] = "3";  // copies own their map
  EXPECT_EQ(all.env.size(), 2u);
}

}  // namespace
}  // namespace kyv_core::spec
