// The schema definitions of mounts, named volumes, environments, secret
// definitions and secret references: their shape, and a check by an
// independent Draft 2020-12 validator that they are valid and accept what
// the writers write.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kyv_core/spec/env.h"
#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/secret.h"
#include "support/jsonschema.h"

namespace kyv_core::spec {
namespace {

using record::Json;

// Turns a schema document into the plain JSON type that the validator checks take, by way of its
// text. Key order may be lost on the way, which makes no difference to validation; the order is
// tested on the original document with keys_of.
nlohmann::json plain(const Json& j) { return nlohmann::json::parse(j.dump()); }

// Returns the keys in the document's own order, so a comparison also fails when fields are merely
// rearranged.
std::vector<std::string> keys_of(const Json& properties) {
  std::vector<std::string> out;
  for (auto it = properties.begin(); it != properties.end(); ++it) out.push_back(it.key());
  return out;
}

// This is the shape of an optional field whose type has its own definition. Fields also carry a
// description and often a default, so callers compare just the anyOf part.
Json null_or_ref(const std::string& name) {
  return Json{{"anyOf", Json::array({Json{{"$ref", "#/$defs/" + name}}, Json{{"type", "null"}}})}};
}

TEST(MountSecretSchema, Mounts) {
  Json doc = record::schema_document<mount::VolumeSpec>();
  // A reference into doc, so doc has to outlive it.
  const Json& defs = doc["$defs"];
  EXPECT_EQ(doc["title"], "VolumeSpec");
  EXPECT_EQ(doc["description"], "A mount: `SOURCE:TARGET[:OPTIONS]` or the long form.");
  // The next lines index both branches, so a wrong count must stop the test here.
  ASSERT_EQ(doc["oneOf"].size(), 2u);
  EXPECT_EQ(doc["oneOf"][0]["type"], "string");
  EXPECT_EQ(doc["oneOf"][0]["description"],
            "SOURCE:TARGET[:OPTIONS]. OPTIONS is a comma list of ro, rw, owner=USER, mode=MODE, device=NAME, "
            "pool=POOL, external.");
  EXPECT_EQ(doc["oneOf"][1], (Json{{"$ref", "#/$defs/VolumeMount"}}));
  // The two branches have different types, a string and an object, so neither can be stated at the
  // top.
  EXPECT_FALSE(doc.contains("type"));

  const Json& m = defs["VolumeMount"];
  EXPECT_EQ(m["type"], "object");
  EXPECT_EQ(m["additionalProperties"], false);
  // These two are also the fields without a default, which the loop further down checks key by
  // key.
  EXPECT_EQ(m["required"], Json::array({"source", "target"}));
  EXPECT_EQ(m["description"], "The long form of a mount.");
  EXPECT_EQ(keys_of(m["properties"]),
            (std::vector<std::string>{"type", "source", "target", "read_only", "external", "pool", "owner", "mode",
                                      "device", "volume", "options"}));
  const Json& p = m["properties"];
  // An optional field accepts an explicit null as well as being left out, and its default is null
  // too.
  EXPECT_EQ(p["type"]["anyOf"], null_or_ref("MountType")["anyOf"]);
  EXPECT_EQ(p["type"]["default"], nullptr);
  EXPECT_EQ(p["source"], (Json{{"description",
                                "Host path to bind-mount (relative paths resolve against the compose\n"
                                "file's directory, `~` expands, symlinks are resolved), or the key of a\n"
                                "named volume."},
                               {"type", "string"}}));
  // Draft 2020-12 allows other keywords beside $ref, so the description and default can sit next
  // to it without a wrapper.
  EXPECT_EQ(p["read_only"],
            (Json{{"description", "Mount read-only."}, {"default", false}, {"$ref", "#/$defs/BoolOrString"}}));
  // An optional plain string needs no definition of its own, so null is added to its type list
  // instead of through anyOf.
  EXPECT_EQ(p["pool"]["type"], Json::array({"string", "null"}));
  EXPECT_EQ(p["owner"]["anyOf"], null_or_ref("IntOrString")["anyOf"]);
  EXPECT_EQ(p["mode"]["anyOf"], null_or_ref("IntOrString")["anyOf"]);
  EXPECT_EQ(p["mode"]["description"],
            "Named volumes only: the mount point's octal mode (`\"0770\"`), set with\n`owner`.");
  EXPECT_EQ(p["mode"]["default"], nullptr);
  EXPECT_EQ(p["volume"]["$ref"], "#/$defs/VolumeOptions");
  // A nested record defaults to an empty object and not to null: leaving it out means the same as
  // giving no options.
  EXPECT_EQ(p["volume"]["default"], Json::object());
  EXPECT_EQ(p["options"]["additionalProperties"], (Json{{"type", "string"}}));
  EXPECT_EQ(p["options"]["default"], Json::object());
  for (const char* k :
       {"type", "source", "target", "read_only", "external", "pool", "owner", "mode", "device", "volume", "options"}) {
    EXPECT_TRUE(p[k].contains("description")) << k;
    // A field has a default exactly when it is not required. A new field has to be added to this
    // list, or the rule goes unchecked for it.
    EXPECT_EQ(p[k].contains("default"), std::string(k) != "source" && std::string(k) != "target") << k;
  }

  const Json& o = defs["VolumeOptions"];
  EXPECT_EQ(o["description"], "docker's `volume:` block of a long-form mount.");
  EXPECT_EQ(o["additionalProperties"], false);
  // This boolean carries no default, unlike read_only, which uses the same definition.
  EXPECT_FALSE(o["properties"]["nocopy"].contains("default"));
  EXPECT_EQ(o["properties"]["nocopy"]["$ref"], "#/$defs/BoolOrString");

  // Each word is a branch of its own with a const, because a plain enum list would leave no place
  // for a description per word.
  EXPECT_EQ(defs["MountType"],
            (Json{{"description", "What a mount's `source` is."},
                  {"oneOf", Json::array({Json{{"type", "string"}, {"const", "bind"}, {"description", "A host path."}},
                                         Json{{"type", "string"},
                                              {"const", "volume"},
                                              {"description", "A named custom storage volume."}}})}}));
}

TEST(MountSecretSchema, NamedVolumes) {
  Json doc = record::schema_document<std::map<std::string, NamedVolumeSpec>>();
  EXPECT_EQ(doc["type"], "object");
  // The keys are names chosen by the user, so the schema constrains the values alone.
  EXPECT_EQ(doc["additionalProperties"], (Json{{"$ref", "#/$defs/NamedVolumeSpec"}}));
  const Json& d = doc["$defs"]["NamedVolumeSpec"];
  EXPECT_EQ(d["description"], "A named custom storage volume.");
  EXPECT_EQ(d["additionalProperties"], false);
  // Every field may be left out, so {} is a valid named volume; one of the instances checked later
  // relies on this.
  EXPECT_FALSE(d.contains("required"));
  EXPECT_EQ(keys_of(d["properties"]), (std::vector<std::string>{"name", "pool", "config", "external"}));
  EXPECT_EQ(d["properties"]["name"],
            (Json{{"description",
                   "The incus volume name. Default: `<project>_<key>`, or the key itself\nfor an "
                   "`external` volume."},
                  {"type", Json::array({"string", "null"})}}));
  // Config values may be any scalar, so a size can be the number 10. The options of a mount, by
  // contrast, are limited to strings.
  EXPECT_EQ(d["properties"]["config"]["additionalProperties"], (Json{{"$ref", "#/$defs/Scalar"}}));
  EXPECT_EQ(d["properties"]["config"]["description"],
            "Volume config keys (e.g. `size: 10GiB`), applied only at creation.");
  EXPECT_EQ(d["properties"]["external"]["$ref"], "#/$defs/BoolOrString");
}

TEST(MountSecretSchema, Environment) {
  Json doc = record::schema_document<env::Environment>();
  // The title is the name that the reader's untagged refusals use, not the name of the C++ type.
  EXPECT_EQ(doc["title"], "EnvMapOrList");
  EXPECT_TRUE(doc["$defs"].contains("OnChange"));
  EXPECT_TRUE(doc["$defs"].contains("SecretAs"));
}

TEST(MountSecretSchema, SecretDefinitions) {
  Json doc = record::schema_document<std::map<std::string, secret::SecretDef>>();
  const Json& d = doc["$defs"]["SecretDef"];
  EXPECT_EQ(d["description"], "Where a secret's value comes from. Exactly one source.");
  // The source can be one of several keys, so no single key can be listed as required.
  EXPECT_FALSE(d.contains("required"));
  EXPECT_EQ(keys_of(d["properties"]), (std::vector<std::string>{"file", "environment", "external", "name", "age",
                                                                "driver", "refresh", "on_change", "rotate"}));
  const Json& p = d["properties"];
  for (const char* k : {"file", "environment", "name", "age", "driver", "refresh"}) {
    EXPECT_EQ(p[k]["type"], Json::array({"string", "null"})) << k;
  }
  EXPECT_EQ(p["external"]["$ref"], "#/$defs/BoolOrString");
  EXPECT_EQ(p["on_change"]["anyOf"], null_or_ref("OnChange")["anyOf"]);
  EXPECT_EQ(p["rotate"]["type"], Json::array({"array", "null"}));
  // The items rule applies to arrays alone, so it does not get in the way of the null that the
  // type list also allows.
  EXPECT_EQ(p["rotate"]["items"], (Json{{"type", "string"}}));
  EXPECT_EQ(p["driver"]["description"], "Read through this secrets driver, from `name`.");
  EXPECT_EQ(p["environment"]["description"],
            "An environment variable of whoever deploys the file (`kyv up`, or the\nclient calling `kyv stack "
            "deploy`).");
}

TEST(MountSecretSchema, SecretReferences) {
  Json doc = record::schema_document<std::vector<SecretRef>>();
  // An entry is either a bare string or the full record, so both may be mixed within one list.
  EXPECT_EQ(doc["items"], (Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"$ref", "#/$defs/SecretRef"}}})}}));
  const Json& d = doc["$defs"]["SecretRef"];
  EXPECT_EQ(d["description"], "A service's use of a secret.");
  EXPECT_EQ(d["additionalProperties"], false);
  EXPECT_EQ(d["required"], Json::array({"source"}));
  EXPECT_EQ(keys_of(d["properties"]),
            (std::vector<std::string>{"source", "target", "uid", "gid", "mode", "on_change"}));
  const Json& p = d["properties"];
  EXPECT_EQ(p["source"], (Json{{"description", "The top-level secret's key."}, {"type", "string"}}));
  // The whole object is compared, which also shows that gid has no description while uid has one.
  // An unsigned 32-bit field becomes an integer with a minimum of 0, and the width appears as a
  // format.
  EXPECT_EQ(p["gid"], (Json{{"type", Json::array({"integer", "null"})}, {"format", "uint32"}, {"minimum", 0}}));
  EXPECT_EQ(p["uid"]["description"], "Owner in the guest: a uid. Default: the service's numeric `user`, else 0.");
  EXPECT_EQ(p["mode"]["anyOf"], null_or_ref("IntOrString")["anyOf"]);
  EXPECT_EQ(p["mode"]["description"], "Octal mode, e.g. `0400` (default) or `\"0440\"`.");
  EXPECT_EQ(p["on_change"]["anyOf"], null_or_ref("OnChange")["anyOf"]);
}

// Values the writers write (and a few loose ones the readers take) that
// each record's schema must accept; one validator run for all of them.

kyv_test::SchemaCheck mounts_values() {
  // The values are positional and follow the order of the struct's members, so a member added in
  // the middle would shift them. Each one is set, so that the written form exercises the schema's
  // properties broadly.
  mount::VolumeSpec full{mount::MountType::Volume, "db", "/db", true, true, "p", "dev", "0770", "dbdev", {true},
                         {{"shift", "true"}}};
  // The other extreme: nothing but the two required fields.
  mount::VolumeSpec bare;
  bare.source = "db";
  bare.target = "/db";
  // The string stands for the short form. The last instance is one the writer would not produce:
  // mode is a number and nocopy a word, which the schema must still accept.
  return {plain(record::schema_document<mount::VolumeSpec>()),
          {"./data:/data:ro", record::to_json_value(full), record::to_json_value(bare),
           nlohmann::json{{"source", "d"}, {"target", "/d"}, {"mode", 770}, {"volume", {{"nocopy", "yes"}}}}}};
}

kyv_test::SchemaCheck named_volumes_values() {
  NamedVolumeSpec all{"n", "auto", {{"size", "10GiB"}}, true};
  // Covers an empty map, a volume with its four fields set, and one with none. The last instance
  // is loose input, with a number in config and a word for external.
  return {
      plain(record::schema_document<std::map<std::string, NamedVolumeSpec>>()),
      {nlohmann::json::object(), nlohmann::json{{"data", record::to_json_value(all)}, {"x", nlohmann::json::object()}},
       nlohmann::json{{"d", {{"config", {{"size", 10}}}, {"external", "yes"}}}}}};
}

kyv_test::SchemaCheck environment_values() {
  // One entry per table, so the written object holds a plain value, a secret by name alone, and a
  // file secret with a change mode.
  env::Environment e;
  e.vars["A"] = "1";
  e.env_secrets["DB"] = "db";
  e.file_secrets["KEY"] = "k";
  e.change_modes["KEY"] = secret::OnChange::Restart;
  // The list form is added by hand, because the writer turns an environment into an object.
  return {plain(record::schema_document<env::Environment>()),
          {record::to_json_value(e), nlohmann::json::array({"A=1"})}};
}

kyv_test::SchemaCheck secret_definitions_values() {
  // Two definitions with different sources: this one names a driver and the other is external.
  // Together they cover optional strings, a change mode and a list.
  secret::SecretDef driver;
  driver.name = "op://v/i/f";
  driver.driver = "onepassword";
  driver.refresh = "1h";
  driver.on_change = secret::OnChange::Roll;
  driver.rotate = std::vector<std::string>{"x"};
  secret::SecretDef external;
  external.external = true;
  // The hand-written definition gives name as null, which has to be as good as leaving it out.
  return {plain(record::schema_document<std::map<std::string, secret::SecretDef>>()),
          {nlohmann::json{{"a", record::to_json_value(driver)}, {"b", record::to_json_value(external)}},
           nlohmann::json{{"c", {{"external", "yes"}, {"name", nullptr}}}}}};
}

kyv_test::SchemaCheck secret_references_values() {
  // Positional as well: the numbers 1 and 2 are uid and gid. The second reference holds the
  // required source alone.
  SecretRef full{"db", "/etc/db", 1, 2, "0440", secret::OnChange::None};
  SecretRef name_only;
  name_only.source = "x";
  // The loose instance gives mode as a number and uid as null.
  return {plain(record::schema_document<std::vector<SecretRef>>()),
          {nlohmann::json::array({record::to_json_value(full), record::to_json_value(name_only)}),
           nlohmann::json::parse(R"([{"source": "a", "mode": 440, "uid": null}])")}};
}

// Ties the shape tests above to real use: a schema could have the expected keys and still be
// invalid or refuse what the writers produce.
TEST(MountSecretSchema, ValidAndAcceptingWhatIsWritten) {
  std::vector<kyv_test::SchemaCheck> checks = {mounts_values(), named_volumes_values(), environment_values(),
                                               secret_definitions_values(), secret_references_values()};
  auto verdicts = kyv_test::check(checks);
  // Verdicts are matched to checks by index, so a missing one would shift or overrun the loop
  // below.
  ASSERT_EQ(verdicts.size(), checks.size());
  for (std::size_t i = 0; i < verdicts.size(); ++i) {
    // The title is used to label failures, with a fallback for a schema that has none.
    const auto title = checks[i].schema.value("title", std::string("(untitled)"));
    // An empty string means no error. This one concerns the schema itself, before any instance is
    // judged.
    EXPECT_EQ(verdicts[i].schema_error, "") << title;
    // The inner loop indexes both lists with j, so their lengths must agree first.
    ASSERT_EQ(verdicts[i].results.size(), checks[i].instances.size()) << title;
    for (std::size_t j = 0; j < verdicts[i].results.size(); ++j) {
      // A refused instance is printed in full, since its index alone would not say which value
      // failed.
      EXPECT_EQ(verdicts[i].results[j], "") << title << ": " << checks[i].instances[j].dump();
    }
  }
}

}  // namespace
}  // namespace kyv_core::spec
