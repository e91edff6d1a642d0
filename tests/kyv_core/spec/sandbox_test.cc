// The sandbox record and the compose document: their refusals on every
// road, the writing rules, the record's methods, and the document's schema.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kyv_core/spec.h"
#include "roads.h"
#include "support/jsonschema.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::In;

const std::string kSandboxKeys =
    "one of `container_name`, `image`, `type`, `storage`, `cpus`, `cpuset`, `mem_limit`, `privileged`, `idmap`, "
    "`incus_profiles`, `labels`, `environment`, `volumes`, `ports`, `ready`, `ready_timeout`, `user`, "
    "`working_dir`, `exec`, `command`, `entrypoint`, `restart`, `healthcheck`, `depends_on`, `deploy`, "
    "`domains`, `secrets`, `egress`, `raw_config`, `raw_devices`";
const std::string kComposeKeys = "one of `name`, `incus_project`, `volumes`, `services`, `secrets`";

// A refusal: the text (JSON, which is YAML too), the roads it is read on,
// the message without position or path, and whether the schema refuses
// the same document.
struct Refusal {
  std::string text;
  std::vector<In> roads;
  std::string message;
  bool schema_refuses = true;
};

// One service of a document, for the schema.
std::string in_service(const std::string& svc) { return R"({"services": {"web": )" + svc + "}}"; }

const std::vector<In> kAll = kyv_test::roads::kAll;
const std::vector<In> kJson = kyv_test::roads::kJson;
const std::vector<In> kTextual = {In::YamlText, In::JsonText, In::Buffered};

std::vector<Refusal> sandbox_refusals() {
  return {
      {R"("web")", kAll, R"(invalid type: string "web", expected struct SandboxSpec)"},
      {R"({"image": "x", "Image": "y"})", kAll, "unknown field `Image`, expected " + kSandboxKeys},
      {R"({"<<": {}})", kAll, "unknown field `<<`, expected " + kSandboxKeys},
      {R"({"x-note": 1})", kAll, "unknown field `x-note`, expected " + kSandboxKeys},
      {R"({"image": "a", "image": "b"})", kTextual, "duplicate field `image`", false},
      {R"({"storage": null, "storage": "b"})", kTextual, "duplicate field `storage`", false},
      {R"({"image": 8})",
       {In::YamlTree, In::JsonText, In::JsonValue, In::Buffered, In::BufferedYaml},
       "invalid type: integer `8`, expected a string"},
      {R"({"image": [8]})", kAll, "invalid type: sequence, expected a string"},
      {R"({"type": "lxc"})", kAll, "unknown variant `lxc`, expected one of `container`, `virtual-machine`, `vm`"},
      {R"({"volumes": "x"})", kAll, R"(invalid type: string "x", expected a sequence)"},
      {R"({"volumes": null})", kJson, "invalid type: null, expected a sequence"},
      {R"({"secrets": {}})", kAll, "invalid type: map, expected a sequence"},
      {R"({"raw_config": 1})", kAll, "invalid type: integer `1`, expected a map"},
      {R"({"raw_devices": {"gpu0": 1}})", kAll, "invalid type: integer `1`, expected a map"},
      {R"({"raw_config": {"a": null}})", kAll, "data did not match any variant of untagged enum Scalar"},
      {R"({"raw_devices": {"gpu0": {"id": [0]}}})", kAll, "data did not match any variant of untagged enum Scalar"},
      {R"({"cpus": 1.5})", kAll, "data did not match any variant of untagged enum IntOrString"},
      {R"({"user": -1})", kAll, "data did not match any variant of untagged enum IntOrString"},
      // The schema admits null for every optional key.
      {R"({"mem_limit": null})", kAll, "data did not match any variant of untagged enum IntOrString", false},
      {R"({"privileged": 1})", kAll, "data did not match any variant of untagged enum BoolOrString"},
      {R"({"privileged": "maybe"})", kAll, R"(expected a boolean, got "maybe")", false},
      {R"({"command": {}})", kAll, "data did not match any variant of untagged enum Command"},
      {R"({"entrypoint": ""})", kAll, "command is empty", false},
      {R"({"labels": 5})", kAll, "data did not match any variant of untagged enum MapOrList"},
      {R"({"labels": null})", kAll, "data did not match any variant of untagged enum MapOrList"},
      {R"({"labels": [1]})", kAll, "data did not match any variant of untagged enum MapOrList"},
      {R"({"depends_on": 5})", kAll, "data did not match any variant of untagged enum DependsOnRepr"},
      {R"({"depends_on": {"db": {"condition": "service_ready"}}})", kAll,
       "data did not match any variant of untagged enum DependsOnRepr"},
      {R"({"ports": "8080:80"})", kAll, R"(invalid type: string "8080:80", expected a sequence)"},
      {R"({"domains": {}})", kAll, "invalid type: map, expected a sequence"},
      {R"({"exec": 5})", kAll, "invalid type: integer `5`, expected struct ExecSpec"},
      {R"({"exec": null})", kJson, "invalid type: null, expected struct ExecSpec"},
      {R"({"restart": "sometimes"})", kAll, R"(unknown restart "sometimes" (no, always, on-failure, unless-stopped))"},
      {R"({"egress": "all"})", kAll,
       R"(egress: "all" is not `none`, a list of host[:port] or an object with allow/secrets)", false},
      {R"({"egress": 5})", kAll, "data did not match any variant of untagged enum EgressRepr"},
      {R"({"egress": {"secrets": ["NO_HOSTS"]}})", kAll, "data did not match any variant of untagged enum EgressRepr",
       false},
  };
}

TEST(SandboxRefusals, EachGivesItsMessage) {
  for (const auto& c : sandbox_refusals()) {
    for (In in : c.roads) {
      SCOPED_TRACE(std::string(kyv_test::roads::name(in)) + ": " + c.text);
      EXPECT_EQ(kyv_test::roads::bare(in, kyv_test::roads::error_of<SandboxSpec>(in, c.text)), c.message);
    }
  }
}

std::vector<Refusal> compose_refusals() {
  return {
      {R"("shop")", kAll, R"(invalid type: string "shop", expected struct ComposeFile)"},
      {R"(null)", kJson, "invalid type: null, expected struct ComposeFile"},
      {R"({"version": "3"})", kAll, "unknown field `version`, expected " + kComposeKeys},
      {R"({"Services": {}})", kAll, "unknown field `Services`, expected " + kComposeKeys},
      {R"({"name": 5})",
       {In::YamlTree, In::JsonText, In::JsonValue, In::Buffered},
       "invalid type: integer `5`, expected a string"},
      {R"({"name": "a", "name": "b"})", kTextual, "duplicate field `name`", false},
      {R"({"volumes": null})", kJson, "invalid type: null, expected a map"},
      {R"({"services": ["web"]})", kAll, "invalid type: sequence, expected a map"},
      {R"({"services": {"web": null}})", kJson, "invalid type: null, expected struct SandboxSpec"},
      {R"({"volumes": {"data": null}})", kJson, "invalid type: null, expected struct NamedVolumeSpec"},
      {R"({"secrets": {"api": null}})", kJson, "invalid type: null, expected struct SecretDef"},
      // Sorted keys on the JSON value road: the first in byte order is met first.
      {R"({"aa": 1, "name": 5})", {In::JsonValue}, "unknown field `aa`, expected " + kComposeKeys},
      {R"({"zz": 1, "name": 5})", {In::JsonValue}, "invalid type: integer `5`, expected a string"},
      {R"(["a", null, {}, {}, {}, 6])", {In::JsonValue}, "invalid length 6, expected fewer elements in array", false},
      {R"(["a", null, {}, {}, {}, 6])", {In::JsonText}, "trailing characters", false},
      // A fault inside a record is that record's.
      {in_service(R"({"ports": 8080})"), kAll, "invalid type: integer `8080`, expected a sequence"},
      {in_service(R"({"image": "x", "imgae": "y"})"), kAll, "unknown field `imgae`, expected " + kSandboxKeys},
  };
}

TEST(ComposeRefusals, EachGivesItsMessage) {
  for (const auto& c : compose_refusals()) {
    for (In in : c.roads) {
      SCOPED_TRACE(std::string(kyv_test::roads::name(in)) + ": " + c.text);
      EXPECT_EQ(kyv_test::roads::bare(in, kyv_test::roads::error_of<ComposeFile>(in, c.text)), c.message);
    }
  }
}

TEST(ComposeRefusals, TheSchemaRefusesWhatItCanExpress) {
  std::vector<nlohmann::json> docs;
  std::vector<std::string> texts;
  for (const auto& c : compose_refusals()) {
    if (c.schema_refuses) texts.push_back(c.text);
  }
  for (const auto& c : sandbox_refusals()) {
    if (c.schema_refuses) texts.push_back(in_service(c.text));
  }
  for (const auto& t : texts) docs.push_back(nlohmann::json::parse(t));
  const auto errors = kyv_test::validate(compose_schema(), docs);
  ASSERT_EQ(errors.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_NE(errors[i], "") << texts[i];
}

TEST(SandboxRefusals, MessagesCarryTheirPlace) {
  EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::JsonText, R"({"image": "a", "image": "b"})"),
            "duplicate field `image` at line 1 column 22");
  EXPECT_EQ(kyv_test::roads::error_of<ComposeFile>(In::YamlText, "services:\n  web:\n    cpus: 1.5\n"),
            "services.web.cpus: data did not match any variant of untagged enum IntOrString at line 3 column 11");
  EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::YamlTree, "image: a\nimage: b\n"),
            R"(duplicate entry with key "image" at line 2 column 1)");
  EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::YamlTree, "1: a\n"),
            "invalid type: integer `1`, expected field identifier");
  EXPECT_EQ(kyv_test::roads::error_of<ComposeFile>(In::YamlTree, "services:\n  1: {}\n"),
            "invalid type: integer `1`, expected a string");
}

TEST(SandboxRead, YamlTextDocuments) {
  EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::YamlText, ""), "EOF while parsing a value");
  EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::YamlText, "image: a\n---\nimage: b\n"),
            "deserializing from YAML containing more than one document is not supported");
  EXPECT_NE(kyv_test::roads::error_of<SandboxSpec>(In::YamlText, "~\n"), "ok");
  const auto s = record::from_yaml<SandboxSpec>("container_name: web\n");
  EXPECT_EQ(s.container_name, "web");
  EXPECT_EQ(record::to_json(s), R"({"container_name":"web","image":""})");
  // Any scalar is a text there; the other roads keep YAML's types.
  EXPECT_EQ(record::from_yaml<SandboxSpec>("image: 8\n").image, "8");
  EXPECT_EQ(record::from_yaml<SandboxSpec>("image: ~\nstorage: ~\n").image, "~");
  EXPECT_FALSE(record::from_yaml<SandboxSpec>("image: ~\nstorage: ~\n").storage.has_value());
  EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::YamlText, "volumes: ~\n").substr(0, 13), "volumes: inva");
  EXPECT_TRUE(record::from_yaml<SandboxSpec>("volumes:\nraw_config:\nexec:\n").volumes.empty());
}

TEST(SandboxRead, YamlTextKeepsPlainScalarTypesForTheFlexibleKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"~\n", "invalid type: unit value, expected struct SandboxSpec at line 1 column 1"},
      {"volumes: ~\n", "volumes: invalid type: unit value, expected a sequence at line 1 column 10"},
      {"command: 8\n", "command: data did not match any variant of untagged enum Command at line 1 column 10"},
      {"labels: [8]\n", "labels: data did not match any variant of untagged enum MapOrList at line 1 column 9"},
      {"privileged: 1\n",
       "privileged: data did not match any variant of untagged enum BoolOrString at line 1 column 13"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::YamlText, text), message) << text;
  }
  EXPECT_EQ(record::from_yaml<SandboxSpec>("privileged: '1'\n").privileged, true);
  EXPECT_EQ(record::from_yaml<SandboxSpec>("privileged: ''\n").privileged, false);
}

TEST(SandboxRead, NullAndEmptyRecords) {
  for (In in : kAll) {
    SCOPED_TRACE(kyv_test::roads::name(in));
    EXPECT_EQ(record::to_json(kyv_test::roads::read_as<SandboxSpec>(in, "{}")), R"({"image":""})");
  }
  for (In in : kJson) EXPECT_EQ(record::to_json(kyv_test::roads::read_as<SandboxSpec>(in, "[]")), R"({"image":""})");
  // A value tree's null is the all-default record and an empty list.
  EXPECT_EQ(record::to_json(record::from_yaml_tree<SandboxSpec>(record::Node::null())), R"({"image":""})");
  const auto s = record::from_yaml_tree<SandboxSpec>(
      record::yaml::parse_tree("volumes:\nports:\ndomains:\nsecrets:\nraw_config:\nraw_devices:\nexec:\n"));
  EXPECT_EQ(record::to_json(s), R"({"image":""})");
  EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::YamlTree, "[a]"),
            "invalid type: sequence, expected struct SandboxSpec");
}

TEST(SandboxRead, PositionalForm) {
  std::string thirty = R"(["web", "alpine")";
  for (int i = 2; i < 30; ++i) thirty += ", null";
  // Nulls are refused by the keys that take no null: give the lists instead.
  nlohmann::json v = nlohmann::json::parse(thirty + "]");
  v[2] = "vm";
  for (int i : {4, 5, 6, 15, 16}) v[i] = "1";
  v[7] = true;
  for (int i : {12, 13, 25, 26}) v[i] = nlohmann::json::array();
  v[10] = nlohmann::json::array({"a=1"});
  v[11] = nlohmann::json::object();
  v[18] = nlohmann::json::object();
  v[19] = "run";
  v[20] = "entry";
  v[23] = nlohmann::json::array();
  v[28] = nlohmann::json::object();
  v[29] = nlohmann::json::object();
  const std::string text = v.dump();
  for (In in : kJson) {
    SCOPED_TRACE(kyv_test::roads::name(in));
    const auto s = kyv_test::roads::read_as<SandboxSpec>(in, text);
    EXPECT_EQ(record::to_json(s),
              R"({"container_name":"web","image":"alpine","type":"virtual-machine","cpus":"1","cpuset":"1",)"
              R"("mem_limit":"1","privileged":true,"labels":{"a":"1"},"ready_timeout":"1","user":"1",)"
              R"("command":["run"],"entrypoint":["entry"]})");
  }
  std::string comma = text;
  comma.insert(comma.size() - 1, ",");
  EXPECT_EQ(kyv_test::roads::bare(In::JsonText, kyv_test::roads::error_of<SandboxSpec>(In::JsonText, comma)),
            "trailing comma");
  v.push_back(nullptr);
  EXPECT_EQ(kyv_test::roads::bare(In::JsonText, kyv_test::roads::error_of<SandboxSpec>(In::JsonText, v.dump())),
            "trailing characters");
  EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::JsonValue, v.dump()),
            "invalid length 31, expected fewer elements in array");
  EXPECT_EQ(kyv_test::roads::error_of<SandboxSpec>(In::Buffered, v.dump()),
            "invalid length 31, expected 30 elements in sequence");
  const auto two = record::from_buffered<SandboxSpec>(record::json::parse(R"(["web", "alpine"])"));
  EXPECT_EQ(record::to_json(two), R"({"container_name":"web","image":"alpine"})");
}

// What a value reads as and is written back as.
struct Written {
  std::string given;
  std::string written;
};

TEST(SandboxWrite, NormalisedForms) {
  const std::vector<Written> cases = {
      {R"({"cpus": 4})", R"({"image":"","cpus":"4"})"},
      {R"({"privileged": "yes"})", R"({"image":"","privileged":true})"},
      {R"({"privileged": false})", R"({"image":"","privileged":false})"},
      {R"({"command": "sh -c 'echo hi'"})", R"({"image":"","command":["sh","-c","echo hi"]})"},
      {R"({"command": []})", R"({"image":"","command":[]})"},
      {R"({"command": ["ls", 1]})", R"({"image":"","command":["ls","1"]})"},
      {R"({"ready": [], "incus_profiles": []})", R"({"image":"","incus_profiles":[],"ready":[]})"},
      {R"({"labels": ["a=1", "b", "c=x=y", "a=2"]})", R"({"image":"","labels":{"a":"2","b":"","c":"x=y"}})"},
      {R"({"labels": {"b": true, "a": 1.0}})", R"({"image":"","labels":{"a":"1","b":"true"}})"},
      {R"({"exec": {"login": false}})", R"({"image":""})"},
      {R"({"exec": {"login": true}})", R"({"image":"","exec":{"login":true}})"},
      {R"({"type": "container"})", R"({"image":""})"},
      {R"({"type": "vm"})", R"({"image":"","type":"virtual-machine"})"},
      {R"({"raw_devices": {"gpu0": {"type": "gpu", "id": 0}}})",
       R"({"image":"","raw_devices":{"gpu0":{"id":"0","type":"gpu"}}})"},
      {R"({"environment": {}, "volumes": [], "raw_config": {}})", R"({"image":""})"},
      {R"({"egress": "none"})", R"({"image":"","egress":"none"})"},
      {R"({"restart": false})", R"({"image":"","restart":"no"})"},
      {R"({"depends_on": ["db", "db"]})", R"({"image":"","depends_on":{"db":{"condition":"service_started"}}})"},
      {R"({"ready": ["running"], "depends_on": {}})", R"({"image":"","ready":["running"]})"},
  };
  for (const auto& c : cases) {
    for (In in : kJson) {
      SCOPED_TRACE(std::string(kyv_test::roads::name(in)) + ": " + c.given);
      EXPECT_EQ(record::to_json(kyv_test::roads::read_as<SandboxSpec>(in, c.given)), c.written);
    }
  }
}

TEST(SandboxWrite, KeyOrderOfTheOutputs) {
  auto s = SandboxSpec::make("web", "alpine");
  s.type = InstanceType::VirtualMachine;
  s.cpus = "2";
  s.command = std::vector<std::string>{"run"};
  EXPECT_EQ(record::to_json_value(s).dump(),
            R"({"command":["run"],"container_name":"web","cpus":"2","image":"alpine","type":"virtual-machine"})");
  const auto tree = record::to_tree(s);
  std::vector<std::string> keys;
  for (const auto& e : tree.entries) keys.push_back(e.key.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"container_name", "image", "type", "cpus", "command"}));
}

TEST(SandboxMethods, MakeAndCopy) {
  auto s = SandboxSpec::make("web", "images:debian/12");
  EXPECT_EQ(record::to_json(s), R"({"container_name":"web","image":"images:debian/12"})");
  auto copy = s.clone();
  copy.labels["a"] = "1";
  copy.image = "other";
  EXPECT_EQ(record::to_json(s), R"({"container_name":"web","image":"images:debian/12"})");
}

TEST(SandboxMethods, ExecDefaults) {
  const auto s =
      record::from_yaml<SandboxSpec>("user: dev\nenvironment: {A: '1'}\nexec: {env: {B: '2'}, login: true}\n");
  const ExecDefaults d = s.exec_defaults();
  EXPECT_EQ(d.user, "dev");
  EXPECT_FALSE(d.cwd.has_value());
  EXPECT_EQ(d.env, (std::map<std::string, std::string>{{"B", "2"}}));
  EXPECT_TRUE(d.login);
}

TEST(SandboxMethods, SecretsTheRecordUses) {
  const auto s = record::from_yaml<SandboxSpec>(
      "secrets: [db, {source: api, on_change: restart}]\n"
      "environment:\n  TOKEN: {secret: api, on_change: roll}\n  KEY: {secret: key, as: file}\n");
  EXPECT_EQ(s.secret_keys(), (std::set<std::string_view>{"api", "db", "key"}));
  EXPECT_EQ(s.secret_on_change("api"), secret::OnChange::Roll);
  EXPECT_FALSE(s.secret_on_change("db").has_value());
  EXPECT_FALSE(s.secret_on_change("key").has_value());
  EXPECT_FALSE(s.secret_on_change("other").has_value());
  EXPECT_TRUE(SandboxSpec{}.secret_keys().empty());
}

TEST(ComposeRead, DocumentForms) {
  // An empty kyv.yaml, and keys without values.
  EXPECT_EQ(record::to_json(record::from_yaml_tree<ComposeFile>(record::Node::null())), R"({"services":{}})");
  const auto doc = record::from_yaml_tree<ComposeFile>(
      record::yaml::parse_tree("name: ~\nservices:\n  web:\n  db:\nvolumes:\n  data:\nsecrets:\n"));
  EXPECT_FALSE(doc.name.has_value());
  ASSERT_EQ(doc.services.size(), 2u);
  EXPECT_EQ(doc.services.begin()->first, "db");  // in name order, whatever the file's
  EXPECT_EQ(record::to_json(doc), R"({"volumes":{"data":{}},"services":{"db":{"image":""},"web":{"image":""}}})");
  EXPECT_EQ(kyv_test::roads::error_of<ComposeFile>(In::YamlTree, "name: 42\n"),
            "invalid type: integer `42`, expected a string");
  EXPECT_EQ(record::from_yaml<ComposeFile>("name: 42\n").name, "42");
  EXPECT_EQ(kyv_test::roads::error_of<ComposeFile>(In::YamlTree, "- web\n"),
            "invalid type: sequence, expected struct ComposeFile");
  // YAML text: an empty plain value is empty, `~` where a map stands is not.
  EXPECT_EQ(record::to_json(record::from_yaml<ComposeFile>("services:\n")), R"({"services":{}})");
  EXPECT_NE(kyv_test::roads::error_of<ComposeFile>(In::YamlText, "services: ~\n"), "ok");
  EXPECT_EQ(record::to_json(ComposeFile::from_yaml_text("# nothing yet\n")), R"({"services":{}})");
  EXPECT_EQ(ComposeFile::from_yaml_text("name: shop\n").name, "shop");
  EXPECT_THROW(ComposeFile::from_yaml_text("name: a\n---\nname: b\n"), error::Error);
  // The positional form.
  EXPECT_EQ(record::to_json(record::from_json<ComposeFile>(R"(["shop"])")), R"({"name":"shop","services":{}})");
  EXPECT_EQ(record::to_json(
                record::from_json_value<ComposeFile>(nlohmann::json::parse(R"({"name":"shop","incus_project":null})"))),
            R"({"name":"shop","services":{}})");
}

TEST(ComposeWrite, KeyOrderAndCopies) {
  ComposeFile doc;
  EXPECT_EQ(record::to_json_value(doc).dump(), R"({"services":{}})");
  EXPECT_EQ(record::to_yaml(doc), "services: {}\n");
  doc.name = "shop";
  doc.incus_project = "team";
  doc.services["web"] = SandboxSpec::make("shop-web", "alpine");
  doc.secrets["api"].file = "./api";
  EXPECT_EQ(
      record::to_json(doc),
      R"({"name":"shop","incus_project":"team","services":{"web":{"container_name":"shop-web","image":"alpine"}},)"
      R"("secrets":{"api":{"file":"./api"}}})");
  EXPECT_EQ(record::to_json_value(doc).dump(),
            R"({"incus_project":"team","name":"shop","secrets":{"api":{"file":"./api"}},)"
            R"("services":{"web":{"container_name":"shop-web","image":"alpine"}}})");
  auto copy = doc.clone();
  copy.services["db"] = SandboxSpec{};
  copy.services["web"].labels["a"] = "1";
  EXPECT_EQ(doc.services.size(), 1u);
  EXPECT_TRUE(doc.services["web"].labels.empty());
  doc.services.clear();
  EXPECT_EQ(copy.services.size(), 2u);
}

// ---- the document's schema ----

void collect_refs(const nlohmann::json& v, std::set<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "$ref") out.insert(it.value().get<std::string>());
      collect_refs(it.value(), out);
    }
  } else if (v.is_array()) {
    for (const auto& x : v) collect_refs(x, out);
  }
}

TEST(ComposeSchema, Shape) {
  const auto schema = compose_schema();
  EXPECT_EQ(schema, compose_schema());
  EXPECT_EQ(kyv_test::check_schema(schema), "");
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["title"], "ComposeFile");
  EXPECT_EQ(schema.begin().key(), "$defs");
  EXPECT_EQ(std::prev(schema.end()).key(), "type");
  EXPECT_FALSE(schema["$defs"].contains("ComposeFile"));
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_FALSE(schema["$defs"]["SandboxSpec"].contains("required"));
  // Every reference is defined and every definition referred to.
  std::set<std::string> refs;
  collect_refs(schema, refs);
  std::set<std::string> defs;
  for (auto it = schema["$defs"].begin(); it != schema["$defs"].end(); ++it) defs.insert("#/$defs/" + it.key());
  EXPECT_EQ(refs, defs);
  for (const char* name :
       {"SandboxSpec", "InstanceType", "NamedVolumeSpec", "SecretDef",  "VolumeSpec",       "SecretRef",
        "IntOrString", "BoolOrString", "Command",         "MapOrList",  "EnvMapOrList",     "Scalar",
        "IdmapSpec",   "PortSpec",     "ReadyCheck",      "ExecSpec",   "Healthcheck",      "DependsOnRepr",
        "DomainSpec",  "RestartMode",  "Deploy",          "EgressSpec", "EgressSecretSpec", "OnChange"}) {
    EXPECT_TRUE(defs.contains(std::string("#/$defs/") + name)) << name;
  }
}

TEST(ComposeSchema, PropertiesDescribedWithTheirDefaults) {
  const auto schema = compose_schema();
  const auto& svc = schema["$defs"]["SandboxSpec"];
  EXPECT_EQ(svc["description"], "Everything about one sandbox: a compose service.");
  EXPECT_EQ(svc["additionalProperties"], false);
  EXPECT_EQ(svc["properties"].size(), 30u);
  EXPECT_EQ(svc["properties"].begin().key(), "command");
  EXPECT_EQ(std::prev(svc["properties"].end()).key(), "working_dir");
  std::vector<std::string> with_default;
  for (const auto* props : {&schema["properties"], &svc["properties"]}) {
    for (auto it = props->begin(); it != props->end(); ++it) {
      EXPECT_TRUE(it.value().contains("description") && !it.value()["description"].get<std::string>().empty())
          << it.key();
      if (it.value().contains("default")) with_default.push_back(it.key());
    }
  }
  EXPECT_EQ(with_default, (std::vector<std::string>{"services", "image"}));
  EXPECT_EQ(schema["properties"]["services"]["default"], nlohmann::json::object());
  EXPECT_EQ(svc["properties"]["image"]["default"], "");
  EXPECT_EQ(svc["properties"]["cpus"]["anyOf"],
            nlohmann::json::parse(R"([{"$ref": "#/$defs/IntOrString"}, {"type": "null"}])"));
  EXPECT_EQ(svc["properties"]["incus_profiles"]["type"], nlohmann::json::parse(R"(["array", "null"])"));
  EXPECT_EQ(svc["properties"]["exec"]["$ref"], "#/$defs/ExecSpec");
  EXPECT_EQ(schema["properties"]["services"]["additionalProperties"]["$ref"], "#/$defs/SandboxSpec");
  EXPECT_EQ(schema["$defs"]["InstanceType"], nlohmann::json::parse(R"({"description": "Instance type.", "oneOf": [
      {"type": "string", "const": "container", "description": "A system container (lxc): shares the host kernel, near-zero overhead, idmapped bind mounts, proxies in both directions."},
      {"type": "string", "const": "virtual-machine", "description": "A virtual machine (qemu): its own kernel. Needs a VM image and the incus agent in the guest for exec."},
      {"type": "string", "const": "vm", "description": "Shorthand for virtual-machine."}]})"));
}

TEST(ComposeSchema, WhatItAccepts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", true},
      {in_service("{}"), true},
      {R"({"services": {"any name at all": {}}})", true},
      {in_service(R"({"type": "container"})"), true},
      {in_service(R"({"type": "virtual-machine"})"), true},
      {in_service(R"({"type": "vm"})"), true},
      {in_service(R"({"type": "VM"})"), false},
      {in_service(R"({"cpus": null, "container_name": null, "incus_profiles": null, "ready": null,)"
                  R"( "idmap": null, "egress": null, "deploy": null, "restart": null, "command": null})"),
       true},
      {in_service(R"({"image": null})"), false},
      {in_service(R"({"volumes": null})"), false},
      {in_service(R"({"ports": null})"), false},
      {in_service(R"({"domains": null})"), false},
      {in_service(R"({"secrets": null})"), false},
      {R"({"name": null, "incus_project": null})", true},
  };
  std::vector<nlohmann::json> docs;
  for (const auto& [text, _] : cases) docs.push_back(nlohmann::json::parse(text));
  const auto errors = kyv_test::validate(compose_schema(), docs);
  ASSERT_EQ(errors.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(errors[i].empty(), cases[i].second) << cases[i].first << ": " << errors[i];
  }
}

}  // namespace
}  // namespace kyv_core::spec
