// Top-level secret definitions: the reader's refusals and the rules of
// `validate`, first broken rule first.
#include <gtest/gtest.h>

#include "kyv_core/flex.h"
#include "kyv_core/spec/secret.h"
#include "roads.h"

namespace kyv_core::spec::secret {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;

// Covers what fails while reading, before `validate` can run: unknown keys, wrong types, unknown
// words and repeated keys.
TEST(SecretDef, ReaderRefusals) {
  // The message lists the fields in a fixed order, so a field added to SecretDef has to be added
  // here at the same position.
  const std::string keys =
      "one of `file`, `environment`, `external`, `name`, `age`, `driver`, `refresh`, `on_change`, `rotate`";
  struct Case {
    std::string text;
    std::string message;
    // A case without its own list runs on all roads. Three are limited to the JSON roads, among
    // them the bare null, which YAML reads as an empty definition, as checked after the loop.
    std::vector<In> roads = kyv_test::roads::kAll;
  };
  // The rows for `external` show two stages: null and 1 fit neither side of the union, while
  // "sure" fits as a string and fails only when its word is read as a boolean.
  const std::vector<Case> cases = {
      {R"({"value": "x"})", "unknown field `value`, expected " + keys},
      {R"({"Name": "x"})", "unknown field `Name`, expected " + keys},
      {R"({"external": null})", "data did not match any variant of untagged enum BoolOrString"},
      {R"({"external": 1})", "data did not match any variant of untagged enum BoolOrString"},
      {R"({"external": "sure"})", R"(expected a boolean, got "sure")"},
      {R"({"rotate": "psql -c x"})", R"(invalid type: string "psql -c x", expected a sequence)"},
      {R"({"rotate": ["a", 1]})", "invalid type: integer `1`, expected a string", kyv_test::roads::kJson},
      {R"({"on_change": "often"})", "unknown variant `often`, expected one of `none`, `restart`, `roll`"},
      {R"({"file": 5})", "invalid type: integer `5`, expected a string", kyv_test::roads::kJson},
      {R"({"file": {}})", "invalid type: map, expected a string"},
      {"null", "invalid type: null, expected struct SecretDef", kyv_test::roads::kJson},
      {R"("db")", R"(invalid type: string "db", expected struct SecretDef)"},
      {R"({"file": "a", "file": "b"})", "duplicate field `file`", {In::YamlText, In::JsonText, In::Buffered}},
  };
  for (const auto& c : cases) {
    for (In in : c.roads)
      EXPECT_EQ(bare(in, error_of<SecretDef>(in, c.text)), c.message) << c.text << " via " << name(in);
  }
  // In YAML a key without value is a definition without fields.
  EXPECT_EQ(read_as<SecretDef>(In::YamlTree, "null"), SecretDef{});
  // The entry must exist and equal a default SecretDef. Reading lets it through; `validate` then
  // refuses such an empty definition for having no source. The extra parentheses keep the comma in
  // the map type from splitting the macro's arguments.
  EXPECT_EQ((read_as<std::map<std::string, SecretDef>>(In::YamlText, "db:\n").at("db")), SecretDef{});
}

// These texts all pass the reader; only the combination or content of the fields is judged. The
// row with both a misplaced name and an empty rotate fixes an order: the name is reported first.
TEST(SecretDef, Validate) {
  // `external: false` does not count as a source, so together with `file` it is valid, while
  // `external: true` with a driver makes two.
  const std::string one = "needs exactly one of file, environment, external, age, or driver (with name)";
  // Applies to the name of an external secret. A driver's name only has to be non-empty: a single
  // space passes there.
  const std::string store = "1-128 characters of [A-Za-z0-9_.-], not starting with '.'";
  // The longest name allowed. The cases use it as it is, and once with one more letter, 129 in
  // all, which must be refused.
  const std::string long_ok(128, 'a');
  struct Case {
    std::string yaml;
    std::string message;  // empty: valid
  };
  // Limits worth keeping: an age text of only whitespace is empty, but other text is not examined;
  // only the first word of rotate must be non-empty, so `[x, '']` passes and `['', x]` does not;
  // refresh is compared as a duration, so 9.9s fails and 10000ms equals the minimum of 10s. The
  // last row takes its ending from the duration parser itself, so a reworded parser message does
  // not break it.
  const std::vector<Case> cases = {
      {"{}", one},
      {"{file: a, environment: B}", one},
      {"{external: true, driver: local, name: x}", one},
      {"{external: false, file: a}", ""},
      {"{environment: TOKEN, on_change: none, rotate: [reload]}", ""},
      {"{file: a, name: x, rotate: []}", "name goes with external or driver"},
      {"{age: YWdl, name: x}", "name goes with external or driver"},
      {"{driver: onepassword}", "driver needs name: the driver's reference to the secret"},
      {"{driver: onepassword, name: ''}", "driver needs name: the driver's reference to the secret"},
      {"{driver: onepassword, name: ' '}", ""},
      {"{external: true}", ""},
      {"{external: yes, name: " + long_ok + "}", ""},
      {"{external: true, name: " + long_ok + "a}", "secret name \"" + long_ok + "a\": " + store},
      {"{external: true, name: ''}", "secret name \"\": " + store},
      {"{external: true, name: .hidden}", "secret name \".hidden\": " + store},
      {"{external: true, name: a/b}", "secret name \"a/b\": " + store},
      {"{external: true, name: café}", "secret name \"café\": " + store},
      {"{external: true, name: Db_2.prod-X}", ""},
      {"{age: \" \\n\\t \"}", "age is empty"},
      {"{age: not-really-age}", ""},
      {"{file: a, rotate: []}", "rotate needs a command: [argv...]"},
      {"{file: a, rotate: ['']}", "rotate needs a command: [argv...]"},
      {"{file: a, rotate: ['', x]}", "rotate needs a command: [argv...]"},
      {"{file: a, rotate: [x, '']}", ""},
      {"{external: true, refresh: 1h}", "refresh goes with driver"},
      {"{file: a, refresh: 1h}", "refresh goes with driver"},
      {"{driver: d, name: n, refresh: 9s}", "refresh \"9s\": at least 10s"},
      {"{driver: d, name: n, refresh: 9.9s}", "refresh \"9.9s\": at least 10s"},
      {"{driver: d, name: n, refresh: 10s}", ""},
      {"{driver: d, name: n, refresh: 10000ms}", ""},
      {"{driver: d, name: n, refresh: 1h}", ""},
      {"{driver: d, name: n, refresh: soon}", "refresh: " + flex::parse_duration("soon").error()},
  };
  for (const auto& c : cases) {
    auto r = record::from_yaml<SecretDef>(c.yaml).validate();
    // Success is mapped to an empty text, so one comparison serves valid and invalid rows, and the
    // error is read only when there is one.
    EXPECT_EQ(r ? std::string() : r.error(), c.message) << c.yaml;
  }
}

}  // namespace
}  // namespace kyv_core::spec::secret
