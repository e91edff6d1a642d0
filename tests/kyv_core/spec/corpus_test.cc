// kyv.yaml fragments in every short and long form of these records, read on
// every road, written out and read back.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kyv_core/spec/depends_on.h"
#include "kyv_core/spec/domain.h"
#include "kyv_core/spec/exec.h"
#include "kyv_core/spec/healthcheck.h"
#include "kyv_core/spec/idmap.h"
#include "kyv_core/spec/port_spec.h"
#include "kyv_core/spec/ready_check.h"
#include "support/jsonschema.h"
#include "support/paths.h"

namespace kyv_core::spec {
namespace {

// The fields of a service these records fill, held as the sandbox record
// holds them.
struct Service {
  std::vector<PortSpec> ports;
  std::vector<DomainSpec> domains;
  std::optional<Healthcheck> healthcheck;
  // The optional around the list keeps a missing key apart from an empty list.
  std::optional<std::vector<ReadyCheck>> ready;
  DependsOn depends_on;
  // Not optional, so the table needs its own rule to leave the key out when the record is empty;
  // otherwise each written service would carry it.
  ExecSpec exec;
  std::optional<IdmapSpec> idmap;

  // Compares all seven fields, which is what the round trips below rely on. A field added to the
  // struct is compared too, but it is read and written only once it is in the table.
  bool operator==(const Service&) const = default;
  static const record::Table<Service>& table() {
    using record::field;
    // Built on the first call and shared afterwards, so the returned reference stays valid for the
    // rest of the program.
    static const record::Table<Service> t(
        "Service", {
                       field("ports", &Service::ports),
                       field("domains", &Service::domains),
                       field("healthcheck", &Service::healthcheck),
                       field("ready", &Service::ready),
                       field("depends_on", &Service::depends_on, spec::depends_on),
                       field("exec", &Service::exec).omit_if([](const Service& s) { return s.exec.is_empty(); }),
                       field("idmap", &Service::idmap),
                   });
    return t;
  }
};

// Reads the bytes unchanged, since one test compares them with the writer's output. A missing file
// reads as an empty string.
std::string slurp(const std::string& name) {
  std::ifstream in(kyv_test::source_dir() / "tests/kyv_core/spec/corpus" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Corpus : public ::testing::TestWithParam<const char*> {};

TEST_P(Corpus, EveryRoadReadsTheSame) {
  const std::string yaml = slurp(std::string(GetParam()) + ".yaml");
  // The direct read of the text is the reference; each other road is compared with it, not with a
  // fixed record. A mistake shared by all roads would show only in the golden comparison of the
  // next test.
  const Service from_text = record::from_yaml<Service>(yaml);
  const record::Node tree = record::yaml::parse_tree(yaml);
  EXPECT_TRUE(record::from_yaml_tree<Service>(tree) == from_text);
  // The same document as JSON.
  const std::string json = record::json::print(tree);
  // The JSON is printed from the parsed YAML tree, so its keys and short forms are those of the
  // source, not those the writer would choose.
  EXPECT_TRUE(record::from_json<Service>(json) == from_text) << json;
  EXPECT_TRUE(record::from_json_value<Service>(nlohmann::json::parse(json)) == from_text);
  EXPECT_TRUE(record::from_buffered<Service>(record::json::parse(json)) == from_text);
}

TEST_P(Corpus, WrittenAndReadBack) {
  const Service s = record::from_yaml<Service>(slurp(std::string(GetParam()) + ".yaml"));
  const std::string compact = record::to_json(s);
  // Pins the written form byte for byte, including the order of the keys; the added newline is the
  // one at the end of the file.
  EXPECT_EQ(compact + "\n", slurp(std::string(GetParam()) + ".json"));
  EXPECT_TRUE(record::from_json<Service>(compact) == s);
  EXPECT_TRUE(record::from_json<Service>(record::to_json_pretty(s)) == s);
  EXPECT_TRUE(record::from_json_value<Service>(record::to_json_value(s)) == s);
  // The YAML text is printed on failure because the record itself has no readable form here.
  EXPECT_TRUE(record::from_yaml<Service>(record::to_yaml(s)) == s) << record::to_yaml(s);
  EXPECT_TRUE(record::from_yaml_tree<Service>(record::to_tree(s)) == s);
  // The same record always gives the same bytes.
  EXPECT_EQ(record::to_json(record::from_json<Service>(compact)), compact);
  // The route through YAML must not change the bytes either, so no value may change its type or
  // spelling on the way.
  EXPECT_EQ(record::to_json(record::from_yaml<Service>(record::to_yaml(s))), compact);
}

TEST_P(Corpus, WrittenFormsMeetTheSchema) {
  const Service s = record::from_yaml<Service>(slurp(std::string(GetParam()) + ".yaml"));
  // Printing and parsing again turns the schema into the nlohmann::json value that the validator
  // takes.
  const auto schema = nlohmann::json::parse(record::schema_document<Service>().dump());
  const auto errors = kyv_test::validate(schema, {record::to_json_value(s)});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "");
}

// Each name selects a .yaml source and, for the written form, a .json file beside it.
INSTANTIATE_TEST_SUITE_P(Spec, Corpus, ::testing::Values("short", "long", "raw"));

TEST(SpecSchema, DefinitionsAreValid) {
  record::Schema s;
  // Fills s with the definitions that Service reaches through its fields, so the loop below can
  // look them up by name.
  record::Codec<Service>::schema(s);
  const auto schema = nlohmann::json::parse(record::schema_document<Service>().dump());
  EXPECT_EQ(kyv_test::check_schema(schema), "");
  // These names are the keys under which other parts of the schema refer to a record, so renaming
  // one shows up here.
  for (const char* def : {"PortSpec", "PortMapping", "ProxyPort", "PortBind", "Healthcheck", "ReadyCheck",
                          "DependsOnRepr", "Dependency", "DependCondition", "DomainSpec", "ExecSpec", "IdmapSpec",
                          "IdmapMode", "IdmapMap", "IdmapRaw"}) {
    EXPECT_TRUE(s.defs().contains(def)) << def;
  }
  // The short forms validate too, and the schema is stricter than the
  // readers where it says so.
  const auto errors = kyv_test::validate(
      schema, {nlohmann::json::parse(R"({"ports": ["8080:80"], "depends_on": ["db"], "idmap": "none"})"),
               nlohmann::json::parse(R"({"ports": [8080]})"),
               nlohmann::json::parse(R"({"ready": [{"user_exists": "app", "note": "x"}]})"),
               nlohmann::json::parse(R"({"idmap": {"mode": "sometimes"}})")});
  // One result for each of the four documents. The first uses only short forms and passes. The
  // others must fail: a port given as a number instead of a string, an extra key beside
  // user_exists, and a mode that is not in the list.
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "");
  EXPECT_NE(errors[1], "");
  EXPECT_NE(errors[2], "");
  EXPECT_NE(errors[3], "");
}

}  // namespace
}  // namespace kyv_core::spec
