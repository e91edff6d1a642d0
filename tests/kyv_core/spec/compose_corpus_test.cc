// kyv.yaml documents in the short and long forms of every key, read on every
// road, written out and read back, and judged by the document's schema.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kyv_core/spec.h"
#include "roads.h"
#include "support/jsonschema.h"
#include "support/paths.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::In;

// Opened as binary so that the comparison sees the exact bytes. A file that cannot be opened gives
// an empty string, not an error.
std::string slurp(const std::string& name) {
  std::ifstream in(kyv_test::source_dir() / "tests/kyv_core/spec/corpus/compose" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The document as JSON text: its YAML value tree printed.
std::string json_of(const std::string& yaml) { return record::json::print(record::yaml::parse_tree(yaml)); }

// Each name stands for a pair of files, NAME.yaml as input and NAME.json as the expected output.
const char* const kCorpus[] = {"short", "long", "empty"};

class ComposeCorpus : public ::testing::TestWithParam<const char*> {
 protected:
  std::string yaml() const { return slurp(std::string(GetParam()) + ".yaml"); }
  std::string golden() const { return slurp(std::string(GetParam()) + ".json"); }
};

TEST_P(ComposeCorpus, EveryRoadReadsTheSame) {
  const std::string yaml = this->yaml();
  const std::string json = json_of(yaml);
  for (In in : kyv_test::roads::kAll) {
    // The YAML roads get the document as written, the others its JSON print; all must give the
    // same record.
    const bool from_yaml = in == In::YamlText || in == In::YamlTree || in == In::BufferedYaml;
    SCOPED_TRACE(kyv_test::roads::name(in));
    const auto doc = kyv_test::roads::read_as<ComposeFile>(in, from_yaml ? yaml : json);
    // The golden file ends with a newline that to_json does not write.
    EXPECT_EQ(record::to_json(doc) + "\n", golden());
  }
}

TEST_P(ComposeCorpus, WrittenAndReadBack) {
  const ComposeFile doc = record::from_yaml<ComposeFile>(yaml());
  const std::string compact = record::to_json(doc);
  // Records are compared by their compact JSON, so a difference that this form does not show would
  // pass here.
  const auto same = [&](const ComposeFile& back) { EXPECT_EQ(record::to_json(back), compact); };
  same(record::from_json<ComposeFile>(compact));
  same(record::from_json<ComposeFile>(record::to_json_pretty(doc)));
  same(record::from_json_value<ComposeFile>(record::to_json_value(doc)));
  same(record::from_yaml<ComposeFile>(record::to_yaml(doc)));
  same(record::from_yaml_tree<ComposeFile>(record::to_tree(doc)));
  same(record::from_yaml_tree<ComposeFile>(record::yaml::parse_tree(record::to_yaml(doc))));
  // Each service alone, as library mode and the tools exchange it.
  for (const auto& [name, svc] : doc.services) {
    SCOPED_TRACE(name);
    const std::string one = record::to_json(svc);
    EXPECT_EQ(record::to_json(record::from_yaml<SandboxSpec>(record::to_yaml(svc))), one);
    // Buffered reading starts from an already parsed tree, unlike the text and value roads beside
    // it.
    EXPECT_EQ(record::to_json(record::from_buffered<SandboxSpec>(record::json::parse(one))), one);
    EXPECT_EQ(record::to_json(record::from_json_value<SandboxSpec>(record::to_json_value(svc))), one);
  }
}

// The written form is checked as well, because the writer may choose a different form of a key
// than the source used.
TEST_P(ComposeCorpus, SchemaAcceptsTheDocumentAndItsWrittenForm) {
  const ComposeFile doc = record::from_yaml<ComposeFile>(yaml());
  const auto errors =
      kyv_test::validate(compose_schema(), {nlohmann::json::parse(json_of(yaml())), record::to_json_value(doc)});
  // One result per document, in the order given, where an empty string means accepted. The size is
  // asserted first so that the indexing below stays in range.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "") << "as written";
  EXPECT_EQ(errors[1], "") << "as written back";
}

INSTANTIATE_TEST_SUITE_P(Spec, ComposeCorpus, ::testing::ValuesIn(kCorpus));

}  // namespace
}  // namespace kyv_core::spec
