// Mounts and named volumes: type settling, the refusals of every form, and
// what the writers leave out.
#include "kyv_core/spec/mount.h"

#include <gtest/gtest.h>

#include <regex>

#include "roads.h"

namespace kyv_core::spec::mount {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;

struct Case {
  std::string text;
  std::string message;
  std::vector<In> roads = kyv_test::roads::kAll;
};

// The message without the text readers' position; a mount read on its own
// has no path in front, and its messages begin with "volume: ".
std::string unpositioned(std::string msg) {
  static const std::regex at(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(msg, at, "");
}

void check(const std::vector<Case>& cases, auto read_error) {
  for (const auto& c : cases) {
    for (In in : c.roads) EXPECT_EQ(unpositioned(read_error(in, c.text)), c.message) << c.text << " via " << name(in);
  }
}

TEST(VolumeSpec, Refusals) {
  const std::string keys =
      "one of `type`, `source`, `target`, `read_only`, `external`, `pool`, `owner`, `mode`, `device`, `volume`, "
      "`options`";
  const std::string shape = "volume: expected SOURCE:TARGET[:OPTIONS] or {type, source, target, ...}, got ";
  const std::string hint = " is not an octal mode like 0770 (write the mode as quoted text, e.g. \"0770\")";
  const auto yaml = kyv_test::roads::kYaml;
  const std::vector<Case> cases = {
      {"null", shape + "null"},
      {"true", shape + "true"},
      {"42", shape + "42"},
      {R"(["a", "b"])", shape + R"(["a","b"])"},
      {".inf", shape + "null", yaml},
      // The short form's messages come unwrapped.
      {R"("data:/d:foo")",
       R"(volume "data:/d:foo": unknown option "foo" (ro, rw, nocopy, owner=, mode=, device=, pool=, external))"},
      {R"("data")", R"(volume "data": expected SOURCE:TARGET[:options] (kyv has no anonymous volumes))"},
      {R"("data:d")", R"(volume "data:d": expected SOURCE:TARGET with an absolute target)"},
      // The long form's inside "volume: ".
      {R"({"source": "data"})", "volume: missing field `target`"},
      {R"({"target": "/d"})", "volume: missing field `source`"},
      {R"({"source": "d", "target": "/d", "readonly": true})", "volume: unknown field `readonly`, expected " + keys},
      {R"({"source": "d", "target": "/d", "subpath": "x"})", "volume: unknown field `subpath`, expected " + keys},
      {R"({"type": "tmpfs", "source": "d", "target": "/d"})",
       "volume: unknown variant `tmpfs`, expected `bind` or `volume`"},
      {R"({"type": "Bind", "source": "d", "target": "/d"})",
       "volume: unknown variant `Bind`, expected `bind` or `volume`"},
      {R"({"source": 5, "target": "/d"})", "volume: invalid type: integer `5`, expected a string"},
      {R"({"source": null, "target": "/d"})", "volume: invalid type: null, expected a string"},
      {R"({"source": "d", "target": true})", "volume: invalid type: boolean `true`, expected a string"},
      {R"({"source": "d", "target": "/d", "pool": 5})", "volume: invalid type: integer `5`, expected a string"},
      {R"({"source": "d", "target": "/d", "device": false})",
       "volume: invalid type: boolean `false`, expected a string"},
      {R"({"source": "d", "target": "/d", "read_only": "maybe"})", R"(volume: expected a boolean, got "maybe")"},
      {R"({"source": "d", "target": "/d", "external": 1})",
       "volume: data did not match any variant of untagged enum BoolOrString"},
      {R"({"source": "d", "target": "/d", "volume": {"copy": true}})",
       "volume: unknown field `copy`, expected `nocopy`"},
      {R"({"source": "d", "target": "/d", "volume": null})",
       "volume: invalid type: null, expected struct VolumeOptions"},
      {R"({"source": "d", "target": "/d", "volume": [true, false]})",
       "volume: invalid length 2, expected 1 element in sequence"},
      {R"({"source": "d", "target": "/d", "options": null})", "volume: invalid type: null, expected a map"},
      {R"({"source": "d", "target": "/d", "options": {"a": [1]}})",
       "volume: data did not match any variant of untagged enum Scalar"},
      {R"({"source": "d", "target": "/d", "owner": null})",
       "volume: data did not match any variant of untagged enum IntOrString"},
      {R"({"source": "d", "target": "/d", "owner": -1})",
       "volume: data did not match any variant of untagged enum IntOrString"},
      {R"({"source": "d", "target": "/d", "mode": true})",
       "volume: data did not match any variant of untagged enum IntOrString"},
      // A mode number counts only as written in octal digits.
      {R"({"source": "d", "target": "/d", "mode": 493})", "volume: mode \"493\"" + hint},
      {R"({"source": "d", "target": "/d", "mode": 1.5})", "volume: mode \"1.5\"" + hint},
      {R"({"source": "d", "target": "/d", "mode": -70})", "volume: mode \"-70\"" + hint},
      {"{source: d, target: /d, mode: 0o770}", "volume: mode \"0o770\"" + hint, yaml},
      {"{source: d, target: /d, mode: 0x1f8}", "volume: mode \"0x1f8\"" + hint, yaml},
      // Only the roads that keep repeated keys see them.
      {R"({"source": "a", "source": "b", "target": "/d"})",
       "volume: duplicate field `source`",
       {In::YamlText, In::JsonText, In::Buffered, In::BufferedYaml}},
      {R"({"source": "a", "source": "b", "target": "/d"})", R"(duplicate entry with key "source")", {In::YamlTree}},
  };
  check(cases, [](In in, const std::string& text) { return error_of<VolumeSpec>(in, text); });

  // In a list the first refused element refuses the list, at its place.
  EXPECT_EQ(error_of<std::vector<VolumeSpec>>(In::YamlText, "- a:/a\n- {source: b}\n- 5\n"),
            "[1]: volume: missing field `target` at line 2 column 3");
}

TEST(VolumeSpec, LongFormFieldsAndDefaults) {
  for (In in : kyv_test::roads::kAll) {
    SCOPED_TRACE(kyv_test::roads::name(in));
    auto v = read_as<VolumeSpec>(in, R"({"source": "db", "target": "/d", "volume": [true], "mode": 770})");
    EXPECT_TRUE(v.volume.nocopy);
    EXPECT_EQ(v.mode, "770");
    auto w = read_as<VolumeSpec>(in, R"({"source": "db", "target": "/d", "pool": null, "device": null})");
    EXPECT_FALSE(w.pool);
    EXPECT_FALSE(w.device);
    EXPECT_FALSE(w.volume.nocopy);
    VolumeMount m;
    m.source = "db";
    m.target = "/d";
    EXPECT_EQ(w, VolumeSpec::from(m));
  }
  // Written: the type always, nothing at its default.
  VolumeSpec plain;
  plain.type = MountType::Bind;
  plain.source = "src";
  plain.target = "/t";
  EXPECT_EQ(record::to_json(plain), R"({"type":"bind","source":"src","target":"/t"})");
  EXPECT_EQ(record::to_json(VolumeOptions{}), "{}");
  EXPECT_EQ(record::to_json(VolumeOptions{true}), R"({"nocopy":true})");
  plain.volume.nocopy = true;
  plain.options["shift"] = "true";
  EXPECT_EQ(record::to_yaml(plain),
            "type: bind\nsource: src\ntarget: /t\nvolume:\n  nocopy: true\noptions:\n  shift: 'true'\n");
  EXPECT_EQ(record::to_json_value(plain).dump(),
            R"({"options":{"shift":"true"},"source":"src","target":"/t","type":"bind","volume":{"nocopy":true}})");
}

}  // namespace
}  // namespace kyv_core::spec::mount

namespace kyv_core::spec {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;

TEST(NamedVolumeSpec, Refusals) {
  struct Case {
    std::string text;
    std::string message;
    std::vector<In> roads;
  };
  const auto all = kyv_test::roads::kAll;
  const std::vector<In> not_yaml_text = {In::YamlTree, In::JsonText, In::JsonValue, In::Buffered, In::BufferedYaml};
  const std::vector<Case> cases = {
      {R"({"size": "10G"})", "unknown field `size`, expected one of `name`, `pool`, `config`, `external`", all},
      {R"({"pool": 5})", "invalid type: integer `5`, expected a string", not_yaml_text},
      {R"({"name": [1]})", "invalid type: sequence, expected a string", all},
      {R"({"config": [1]})", "invalid type: sequence, expected a map", all},
      {R"({"config": {"size": {}}})", "data did not match any variant of untagged enum Scalar", all},
      {R"({"config": null})", "invalid type: null, expected a map", kyv_test::roads::kJson},
      {R"({"external": "maybe"})", R"(expected a boolean, got "maybe")", all},
      {R"({"external": null})", "data did not match any variant of untagged enum BoolOrString", all},
      {R"("data")", R"(invalid type: string "data", expected struct NamedVolumeSpec)", all},
      {"null", "invalid type: null, expected struct NamedVolumeSpec", kyv_test::roads::kJson},
      {"~", "invalid type: unit value, expected struct NamedVolumeSpec", {In::YamlText}},
      {R"(["a"])", "invalid type: sequence, expected struct NamedVolumeSpec", kyv_test::roads::kYaml},
      {R"(["a", null, {}, false, 1])", "invalid length 5, expected fewer elements in array", {In::JsonValue}},
      {R"(["a", null, {}, false, 1])", "invalid length 5, expected 4 elements in sequence", {In::Buffered}},
      {R"(["a", null, {}, false, 1])", "trailing characters", {In::JsonText}},
      {R"({"name": "a", "name": "b"})", "duplicate field `name`", {In::YamlText, In::JsonText, In::Buffered}},
      {R"({"name": "a", "name": "b"})", R"(duplicate entry with key "name" at line 1 column 15)", {In::YamlTree}},
  };
  for (const auto& c : cases) {
    for (In in : c.roads) {
      EXPECT_EQ(bare(in, error_of<NamedVolumeSpec>(in, c.text)), c.message) << c.text << " via " << name(in);
    }
  }
}

TEST(NamedVolumeSpec, LooseValuesAndWrittenOrder) {
  EXPECT_EQ(read_as<NamedVolumeSpec>(In::YamlText, "pool: 5\n").pool, "5");  // YAML text takes any scalar's text
  EXPECT_EQ(read_as<NamedVolumeSpec>(In::JsonValue, R"({"name": "a", "name": "b"})").name, "b");
  EXPECT_EQ(read_as<NamedVolumeSpec>(In::YamlTree, "null"), NamedVolumeSpec{});
  EXPECT_EQ(read_as<NamedVolumeSpec>(In::JsonText, R"(["n"])"), (NamedVolumeSpec{"n", {}, {}, false}));
  NamedVolumeSpec all{"n", "p", {{"size", "10"}, {"initial.mode", "0700"}}, true};
  EXPECT_EQ(record::to_json_pretty(all),
            "{\n  \"name\": \"n\",\n  \"pool\": \"p\",\n  \"config\": {\n    \"initial.mode\": \"0700\",\n"
            "    \"size\": \"10\"\n  },\n  \"external\": true\n}");
  EXPECT_EQ(record::to_json_value(all).dump(),
            R"({"config":{"initial.mode":"0700","size":"10"},"external":true,"name":"n","pool":"p"})");
  EXPECT_EQ(record::to_yaml(NamedVolumeSpec{}), "{}\n");
}

}  // namespace
}  // namespace kyv_core::spec
