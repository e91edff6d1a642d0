// The record readers over the five roads: accepted forms, the differences
// between roads, and every refusal with its message and position.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "road.h"
#include "sample.h"

namespace kyv_core::record::sample {
namespace {

using E = std::string (*)(In, std::string_view);

// One row names the road, the record to read, the document and the full message. Every row must
// fail to read; a document that should be accepted belongs in one of the tests further down.
struct Refusal {
  In in;
  // A plain function pointer hides which record type is read, so rows for different records can
  // share one table.
  E read;
  std::string text;
  std::string want;
};

// Each constant picks one instance of the error_of template, and assigning it to E selects the
// matching signature. A new record type needs a line here before rows can use it.
constexpr E policy = error_of<Policy>;
constexpr E deploy = error_of<Deploy>;
constexpr E secret = error_of<Secret>;
constexpr E empty = error_of<Empty>;

// Holds the field names in the order the messages print them. It starts with "one of" because
// there are more than two names; ErrorVariants uses it as well.
const char* const kPolicyKeys = "one of `condition`, `delay`, `max_attempts`, `window`";

// The same mistake is worded differently by road, which is why rows repeat across them. YAML text
// gives the dotted path and the position where the bad value starts: in "max_attempts: -1" the
// value begins at column 15. JSON text gives a position without a path. Value trees and buffered
// content give the bare message, except when building the YAML tree itself fails, as with a
// repeated key.
TEST(RecordRead, Refusals) {
  // A std::string copy is needed because the rows join it to string literals with +, which does
  // not work between two character pointers.
  const std::string keys = kPolicyKeys;
  // Some neighbouring rows only make sense together. An unclosed list under image is refused at
  // its bracket, because a string can never start that way, while under delay the syntax error
  // wins, because a value with several accepted forms is read whole before it is judged. In the
  // JSON tree "aa" sorts before "max_attempts" and is reported, but "zz" sorts after it, so the
  // bad number comes first. Five elements for the four Policy fields give three different
  // messages, one for each JSON kind.
  const Refusal cases[] = {
      // Document level, YAML text.
      {In::YamlText, policy, "", "EOF while parsing a value"},
      {In::YamlText, policy, "# only a comment\n", "EOF while parsing a value"},
      {In::YamlText, policy, "delay: 1\n---\ndelay: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
      {In::YamlText, policy, "~", "invalid type: unit value, expected struct Policy at line 1 column 1"},
      {In::YamlText, policy, "- any\n", "invalid type: sequence, expected struct Policy at line 1 column 1"},
      {In::YamlText, policy, "delay: [\n", "did not find expected node content at line 2 column 1, while parsing a flow node"},
      // A fault before a syntax error or a second document comes first.
      {In::YamlText, policy, "foo: 1\ndelay: [\n", "unknown field `foo`, expected " + keys + " at line 1 column 1"},
      {In::YamlText, policy, "foo: 1\n---\ndelay: 2\n", "unknown field `foo`, expected " + keys + " at line 1 column 1"},
      {In::YamlText, policy, "delay: 1\ndelay: [\n", "duplicate field `delay` at line 2 column 1"},
      {In::YamlText, deploy, "image: [a, b\n", "image: invalid type: sequence, expected a string at line 1 column 8"},
      {In::YamlText, deploy, "labels: {a: b, c: [\n",
       "labels.c: invalid type: sequence, expected a string at line 1 column 19"},
      {In::YamlText, deploy, "policies: [{delay: 1}, {delay: [\n",
       "did not find expected node content at line 2 column 1, while parsing a flow node"},
      // Keys.
      {In::YamlText, policy, "condition: any\nfoo: 1\n", "unknown field `foo`, expected " + keys + " at line 2 column 1"},
      {In::YamlText, policy, "Condition: any\n", "unknown field `Condition`, expected " + keys + " at line 1 column 1"},
      {In::YamlText, policy, "<<: {delay: 1}\n", "unknown field `<<`, expected " + keys + " at line 1 column 1"},
      {In::YamlText, policy, "1: x\n", "unknown field `1`, expected " + keys + " at line 1 column 1"},
      {In::YamlText, policy, "? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      {In::YamlText, policy, "delay: 1\ndelay: 2\n", "duplicate field `delay` at line 2 column 1"},
      {In::YamlText, empty, "a: 1\n", "unknown field `a`, there are no fields at line 1 column 1"},
      {In::YamlText, secret, "x: 1\n", "unknown field `x`, expected `source` or `mode` at line 1 column 1"},
      {In::YamlText, secret, "mode: '0400'\n", "missing field `source` at line 1 column 1"},
      {In::JsonValue, secret, R"({"mode": "0400"})", "missing field `source`"},
      // Values, with the dotted path in front.
      {In::YamlText, policy, "max_attempts: -1\n", "max_attempts: invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {In::YamlText, policy, "max_attempts: 4294967296\n",
       "max_attempts: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {In::YamlText, policy, "max_attempts: '5'\n", "max_attempts: invalid type: string \"5\", expected u32 at line 1 column 15"},
      {In::YamlText, policy, "max_attempts: 2.5\n",
       "max_attempts: invalid type: floating point `2.5`, expected u32 at line 1 column 15"},
      {In::YamlText, policy, "max_attempts: true\n", "max_attempts: invalid type: boolean `true`, expected u32 at line 1 column 15"},
      {In::YamlText, policy, "delay: ~\n", "delay: data did not match any variant of untagged enum IntOrString at line 1 column 8"},
      {In::YamlText, policy, "delay: 1.5\n", "delay: data did not match any variant of untagged enum IntOrString at line 1 column 8"},
      {In::YamlText, policy, "delay: -1\n", "delay: data did not match any variant of untagged enum IntOrString at line 1 column 8"},
      {In::YamlText, deploy, "restart_policy:\n  window: {a: 1}\n",
       "restart_policy.window: data did not match any variant of untagged enum IntOrString at line 2 column 11"},
      {In::YamlText, deploy, "policies:\n- delay: true\n",
       "policies[0].delay: data did not match any variant of untagged enum IntOrString at line 2 column 10"},
      {In::YamlText, deploy, "by_name:\n  web:\n    nope: 1\n",
       "by_name.web: unknown field `nope`, expected " + keys + " at line 3 column 5"},
      {In::YamlText, deploy, "labels:\n  a: [1]\n", "labels.a: invalid type: sequence, expected a string at line 2 column 6"},
      {In::YamlText, deploy, "command: ~\n", "command: invalid type: unit value, expected a sequence at line 1 column 10"},
      {In::YamlText, deploy, "labels: null\n", "labels: invalid type: unit value, expected a map at line 1 column 9"},
      {In::YamlText, deploy, "restart_policy: [any]\n",
       "restart_policy: invalid type: sequence, expected struct Policy at line 1 column 17"},
      {In::YamlText, deploy, "image: [a]\n", "image: invalid type: sequence, expected a string at line 1 column 8"},
      // Words in YAML text.
      {In::YamlText, policy, "condition: ANY\n",
       "condition: unknown variant `ANY`, expected one of `none`, `on-failure`, `any` at line 1 column 12"},
      {In::YamlText, policy, "condition: false\n",
       "condition: unknown variant `false`, expected one of `none`, `on-failure`, `any` at line 1 column 12"},
      {In::YamlText, policy, "condition: {any: ~}\n",
       "condition: invalid type: map, expected a YAML tag starting with '!' at line 1 column 12"},
      {In::YamlText, policy, "condition: !any x\n", "condition: invalid value: string \"x\", expected null at line 1 column 12"},
      {In::YamlText, policy, "condition: !any [x]\n", "condition: invalid type: sequence, expected unit at line 1 column 12"},
      {In::YamlText, policy, "condition: !!null\n", "condition: invalid value: string \"\", expected null at line 1 column 12"},
      {In::YamlText, deploy, "type:\n", "type: unknown variant ``, expected one of `container`, `virtual-machine`, `vm` at line 1 column 6"},
      {In::YamlText, deploy, "type: ~\n", "type: unknown variant `~`, expected one of `container`, `virtual-machine`, `vm` at line 1 column 7"},
      {In::YamlText, deploy, "type: 1\n", "type: unknown variant `1`, expected one of `container`, `virtual-machine`, `vm` at line 1 column 7"},
      // YAML value tree: no positions, keys and texts typed.
      {In::YamlTree, policy, "a: 1\na: 2\n", "duplicate entry with key \"a\" at line 2 column 1"},
      {In::YamlTree, policy, "- any\n", "invalid type: sequence, expected struct Policy"},
      {In::YamlTree, policy, "1: x\n", "invalid type: integer `1`, expected field identifier"},
      {In::YamlTree, policy, "foo: 1\n", "unknown field `foo`, expected " + keys},
      {In::YamlTree, policy, "condition: {any: ~}\n", "invalid type: map, expected a Value::Tagged enum"},
      {In::YamlTree, policy, "condition: !any 1\n", "invalid type: integer `1`, expected unit"},
      {In::YamlTree, deploy, "mode: 5\n", "invalid type: integer `5`, expected a string"},
      {In::YamlTree, deploy, "image: true\n", "invalid type: boolean `true`, expected a string"},
      {In::YamlTree, deploy, "type: ~\n", "invalid type: unit value, expected a Value::Tagged enum"},
      // JSON text: positions at the offending character.
      {In::JsonText, policy, "", "EOF while parsing a value at line 1 column 0"},
      {In::JsonText, policy, "null", "invalid type: null, expected struct Policy at line 1 column 1"},
      {In::JsonText, policy, R"({"delay": 5, "delay": 6})", "duplicate field `delay` at line 1 column 20"},
      {In::JsonText, policy, R"({"max_attempts": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {In::JsonText, policy, R"({"max_attempts": "5"})", "invalid type: string \"5\", expected u32 at line 1 column 18"},
      {In::JsonText, policy, "{\n  \"foo\": 1}", "unknown field `foo`, expected " + keys + " at line 2 column 7"},
      {In::JsonText, policy, R"(["any", "5s", 1, "1m", "x"])", "trailing characters at line 1 column 24"},
      {In::JsonText, policy, R"({"condition": 5})", "expected value at line 1 column 15"},
      {In::JsonText, policy, R"({"condition": "ANY"})",
       "unknown variant `ANY`, expected one of `none`, `on-failure`, `any` at line 1 column 19"},
      {In::JsonText, policy, R"({"condition": {"any": 1}})", "invalid type: integer `1`, expected unit at line 1 column 23"},
      {In::JsonText, policy, R"({"delay": null})", "data did not match any variant of untagged enum IntOrString at line 1 column 14"},
      {In::JsonText, policy, R"({"delay": "x",})", "trailing comma at line 1 column 15"},
      {In::JsonText, policy, R"({"delay" "x"})", "expected `:` at line 1 column 10"},
      {In::JsonText, policy, R"({"delay": "x")", "EOF while parsing an object at line 1 column 13"},
      {In::JsonText, policy, R"({1: 2})", "key must be a string at line 1 column 2"},
      {In::JsonText, policy, R"({} x)", "trailing characters at line 1 column 4"},
      {In::JsonText, policy, R"({"delay": tru})", "expected ident at line 1 column 14"},
      {In::JsonText, policy, R"({"delay": 01})", "invalid number at line 1 column 12"},
      {In::JsonText, policy, "{\"delay\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {In::JsonText, policy, "{\"delay\": \"\\q\"}", "invalid escape at line 1 column 13"},
      {In::JsonText, policy, "{\"delay\": \"\xff\"}", "invalid unicode code point at line 1 column 12"},
      // A fault before a syntax error is reported first, as in document order.
      {In::JsonText, policy, R"({"foo": 1, "delay": tru})", "unknown field `foo`, expected " + keys + " at line 1 column 6"},
      {In::JsonText, policy, R"({"zz": )", "unknown field `zz`, expected " + keys + " at line 1 column 5"},
      {In::JsonText, policy, R"({"delay": "1", "delay": )", "duplicate field `delay` at line 1 column 22"},
      {In::JsonText, policy, R"({"delay": [1, tru})", "expected ident at line 1 column 18"},
      {In::JsonText, policy, R"({"foo": 1} x)", "unknown field `foo`, expected " + keys + " at line 1 column 6"},
      {In::JsonText, policy, R"({"max_attempts": 1, "delay": "x")", "EOF while parsing an object at line 1 column 32"},
      {In::JsonText, policy, R"([["any"]])", "expected value at line 1 column 2"},
      {In::JsonText, deploy, R"({"image": [1, tru})", "invalid type: sequence, expected a string at line 1 column 11"},
      {In::JsonText, deploy, R"({"image": "x", "labels": {"a": "b", "c": 1 )",
       "invalid type: integer `1`, expected a string at line 1 column 42"},
      {In::JsonText, deploy, R"({"image": 8})", "invalid type: integer `8`, expected a string at line 1 column 11"},
      {In::JsonText, deploy, R"({"cpus": 1e999})", "number out of range at line 1 column 14"},
      // JSON value tree: sorted keys, no positions.
      {In::JsonValue, policy, R"({"foo": 1})", "unknown field `foo`, expected " + keys},
      {In::JsonValue, policy, R"({"aa": 1, "max_attempts": "x"})", "unknown field `aa`, expected " + keys},
      {In::JsonValue, policy, R"({"zz": 1, "max_attempts": "x"})", "invalid type: string \"x\", expected u32"},
      {In::JsonValue, policy, R"(["any", "5s", 1, "1m", "x"])", "invalid length 5, expected fewer elements in array"},
      {In::JsonValue, policy, R"("any")", "invalid type: string \"any\", expected struct Policy"},
      {In::JsonValue, policy, R"({"condition": {}})", "invalid value: map, expected map with a single key"},
      {In::JsonValue, policy, R"({"condition": {"any": null, "none": null}})",
       "invalid value: map, expected map with a single key"},
      {In::JsonValue, policy, R"({"condition": {"any": 1}})", "invalid type: integer `1`, expected unit"},
      {In::JsonValue, policy, R"({"condition": 1})", "invalid type: integer `1`, expected string or map"},
      {In::JsonValue, policy, R"({"condition": false})", "invalid type: boolean `false`, expected string or map"},
      {In::JsonValue, deploy, R"({"labels": null})", "invalid type: null, expected a map"},
      {In::JsonValue, deploy, R"({"command": "ls"})", "invalid type: string \"ls\", expected a sequence"},
      {In::JsonValue, deploy, R"({"type": null})", "invalid type: null, expected string or map"},
      {In::JsonValue, deploy, R"({"replicas": -3})", "invalid value: integer `-3`, expected u64"},
      {In::JsonValue, deploy, R"({"privileged": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {In::JsonValue, deploy, R"({"cpus": "2"})", "invalid type: string \"2\", expected f64"},
      // Buffered content.
      {In::BufferedJson, policy, R"(["any", "5s", 1, "1m", "x"])", "invalid length 5, expected 4 elements in sequence"},
      {In::BufferedJson, empty, R"([1])", "invalid length 1, expected 0 elements in sequence"},
      {In::BufferedJson, policy, R"({"delay": "1", "delay": "2"})", "duplicate field `delay`"},
      {In::BufferedJson, policy, R"(true)", "invalid type: boolean `true`, expected struct Policy"},
      {In::BufferedYaml, deploy, "image: 8\n", "invalid type: integer `8`, expected a string"},
      {In::BufferedYaml, deploy, "command:\n", "invalid type: null, expected a sequence"},
  };
  // The document is printed with a mismatch because the table has no row names, and EXPECT keeps
  // going so that one run lists every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in, c.text), c.want) << c.text;
}

// Separates three cases that look alike: a null for an optional field, an empty value where a
// container stands, and a quoted word that only looks like null. The wanted value is mostly a
// default-built record, so a field that was set by mistake shows up too.
TEST(RecordRead, NullAndEmptyForms) {
  // A null optional field is absent on every road.
  for (In in : {In::YamlText, In::YamlTree}) {
    // Covers the empty value, the tilde, three spellings of the word and an explicit null tag, on
    // an optional number and an optional word. The text and the tree road must agree on all of
    // them.
    for (const char* text : {"max_attempts:\n", "max_attempts: ~\n", "max_attempts: null\n", "max_attempts: NULL\n",
                             "max_attempts: !!null ~\n", "condition: Null\n"}) {
      EXPECT_EQ(read_as<Policy>(in, text), Policy{}) << text;
    }
  }
  EXPECT_EQ(read_as<Policy>(In::JsonText, R"({"max_attempts": null, "condition": null})"), Policy{});
  EXPECT_EQ(read_as<Policy>(In::JsonValue, R"({"max_attempts": null})"), Policy{});
  // A quoted null word is a text.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "mode: 'null'\n").mode, "null");
  // An empty YAML value where a record, list or map stands reads as empty;
  // in a value tree a null does too.
  EXPECT_EQ(read_as<Policy>(In::YamlText, "\n---\n").condition, std::nullopt);
  // Only a value left out counts as empty on this road. The same list written as "command: ~" is
  // refused in the Refusals table, whereas the tree road below accepts it.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "command:\nlabels:\npolicies:\n"), Deploy{});
  EXPECT_EQ(read_as<Deploy>(In::YamlTree, "command: ~\nlabels: null\n"), Deploy{});
  // A null node built by hand, with no document behind it, must read the same way as one that came
  // from the parser.
  EXPECT_EQ(from_yaml_tree<Policy>(Node::null()), Policy{});
  // An optional record with no value is absent. A map entry, as on the next line, has no absent
  // state, so the key "web" stays and holds a default Policy.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "restart_policy:\n").restart_policy, std::nullopt);
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "by_name:\n  web:\n").by_name.at("web"), Policy{});
}

// Collects accepted input whose result depends on the road. When a reader changes, a failure here
// means that one road has drifted towards or away from the others, even if all of them still read
// ordinary documents.
TEST(RecordRead, RoadDifferences) {
  // Text fields: YAML text takes any scalar's characters, the other roads a
  // string only (`mode: 5`).
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "mode: 5\nimage: 8\n").mode, "5");
  // The image field is not optional, so a tilde is kept as the text "~" and does not mean absent.
  // Word and number scalars are kept as typed in the same way.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "image: ~\n").image, "~");
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "image: true\n").image, "true");
  // The tree has already settled that 5 is an integer, so the string reader refuses it; quoting
  // the value, as in the next line, keeps it a string.
  EXPECT_EQ(error_of<Deploy>(In::YamlTree, "mode: 5\n"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_as<Deploy>(In::YamlTree, "mode: '5'\n").mode, "5");
  // Positional arrays on the JSON kinds only; missing trailing elements
  // leave their fields absent.
  Policy want{Condition::OnFailure, "10s", std::nullopt, std::nullopt};
  // The two elements fill condition and delay in field order, and the other two fields stay
  // absent. An empty array therefore equals a default Policy. Reordering the fields of the record
  // would change what such arrays mean.
  for (In in : {In::JsonText, In::JsonValue, In::BufferedJson}) {
    EXPECT_EQ(read_as<Policy>(in, R"(["on-failure", "10s"])"), want);
    EXPECT_EQ(read_as<Policy>(in, "[]"), Policy{});
  }
  // Keys in YAML text are the text of their scalar; tags on keys and
  // mappings are ignored; aliases are followed.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "labels:\n  1: x\n").labels.at("1"), "x");
  // Neither the tag on the mapping nor the one on the key changes the lookup: the key still
  // matches delay.
  EXPECT_EQ(read_as<Policy>(In::YamlText, "!tagged {!k delay: 5}\n").delay, "5");
  // Both list items point at one anchor, and each must give a complete Policy of its own. Checking
  // the second item shows that the anchor can be read more than once.
  auto d = read_as<Deploy>(In::YamlText, "restart_policy: &p {delay: 5s}\npolicies: [*p, *p]\n");
  EXPECT_EQ(d.policies.size(), 2u);
  EXPECT_EQ(d.policies[1].delay, "5s");
  // Words: tag forms in YAML, single-key objects in the JSON kinds, aliases.
  EXPECT_EQ(read_as<Policy>(In::YamlText, "condition: !any\n").condition, Condition::Any);
  EXPECT_EQ(read_as<Policy>(In::YamlText, "condition: !any ~\n").condition, Condition::Any);
  EXPECT_EQ(read_as<Policy>(In::YamlTree, "condition: !none\n").condition, Condition::None);
  EXPECT_EQ(read_as<Policy>(In::JsonText, R"({"condition": {"any": null}})").condition, Condition::Any);
  EXPECT_EQ(read_as<Policy>(In::JsonValue, R"({"condition": {"none": null}})").condition, Condition::None);
  // The short name is an alias and gives the same value as "virtual-machine".
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "type: vm\n").type, Kind2::VirtualMachine);
  // Integers in YAML: prefixes, signs; a leading zero stays text.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "replicas: 0x10\n").replicas, 16u);
  // Octal 17 is 8 + 7, so 15. The next line shows that a sign may stand before a base prefix.
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "replicas: 0o17\n").replicas, 15u);
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "replicas: +0b11\n").replicas, 3u);
  // With its leading zero, 0123 is neither decimal nor octal but a string, so a number field
  // refuses it. The delay field below takes either form and keeps all four characters.
  EXPECT_EQ(error_of<Deploy>(In::YamlText, "replicas: 0123\n"),
            "replicas: invalid type: string \"0123\", expected u64 at line 1 column 11");
  EXPECT_EQ(read_as<Policy>(In::YamlText, "delay: 0123\n").delay, "0123");
  // The number form ends up as text too, so code that uses delay has only strings to handle.
  EXPECT_EQ(read_as<Policy>(In::YamlText, "delay: 5\n").delay, "5");
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "cpus: .5\n").cpus, 0.5);
  EXPECT_EQ(read_as<Deploy>(In::YamlText, "privileged: True\n").privileged, true);
  // The word is an ordinary string here, not a boolean, although some YAML readers take yes as
  // true.
  EXPECT_EQ(error_of<Deploy>(In::YamlText, "privileged: yes\n"),
            "privileged: invalid type: string \"yes\", expected a boolean at line 1 column 13");
}

// Guards against documents that are small to write but costly to read: deep nesting, aliases that
// multiply, long text repeated through aliases, and depth hidden behind an alias. Each needs its
// own bound, since a document can stay within the others.
TEST(RecordRead, Limits) {
  std::string deep;
  // 129 brackets are enough to pass the limit in both formats. They are never closed, so the
  // readers must stop on depth before they reach the missing end.
  for (int i = 0; i < 129; ++i) deep += "[";
  try {
    // The plain parser has no record shape to check, so it goes down until the limit stops it. The
    // first bracket stands at column 13, which puts the 128th at column 140.
    json::parse("{\"command\": " + deep);
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded at line 1 column 140");
  }
  // The record reader meets the first list element's wrong shape first.
  EXPECT_EQ(error_of<Deploy>(In::JsonText, "{\"command\": " + deep),
            "invalid type: sequence, expected a string at line 1 column 14");
  std::string ydeep = "command: " + deep;
  // Only the phrase is searched for, so the path and position around it may change without
  // breaking the test.
  EXPECT_NE(error_of<Deploy>(In::YamlText, ydeep).find("recursion limit exceeded"), std::string::npos);
  std::string ok;
  // 127 lists inside the top mapping are still accepted by the depth check. The read may fail for
  // the shape of the list, so the test asks only that the message does not mention recursion.
  for (int i = 0; i < 127; ++i) ok += "[";
  ok += std::string(127, ']');
  EXPECT_EQ(error_of<Deploy>(In::YamlText, "command: " + ok).find("recursion"), std::string::npos);
  // Aliases that multiply (a "billion laughs") are cut off.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // The variable prev trails c by one letter, so each new line refers to the line before it.
  char prev = 'a';
  // Every step multiplies the size by ten: a holds 10 items, b stands for 100, and j, the tenth
  // name, for ten thousand million. The source stays at ten short lines, so the limit has to count
  // what aliases expand to and not what was typed.
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    laughs += fmt::format("{}: &{} [*{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}, *{}]\n", c, c, prev, prev, prev, prev,
                          prev, prev, prev, prev, prev, prev);
  }
  EXPECT_NE(error_of<Deploy>(In::YamlText, laughs).find("repetition limit exceeded"), std::string::npos);
  // One long text aliased many times is bounded by its bytes.
  std::string wide = "a: &a '" + std::string(1 << 20, 'x') + "'\nb: [";
  // The text is 1 MiB and is aliased 100 times, well past the bound. There are few nodes here, so
  // a count of repetitions alone would not catch it. The comma after the last alias is allowed in
  // a flow list.
  for (int i = 0; i < 100; ++i) wide += "*a, ";
  wide += "]\n";
  try {
    (void)yaml::parse_tree(wide);
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    // The aliases b[0] to b[63] add up to exactly 64 MiB, which is still allowed; b[64] is the
    // first one over. Each alias takes four columns and the first is at column 5, so this one is
    // at 5 + 4 * 64 = 261.
    EXPECT_EQ(e.message(), "b[64]: aliases expand to more than 64 MiB of text at line 2 column 261");
  }
  // Depth through aliases counts as depth.
  std::string nest = "a: &a " + std::string(100, '[') + std::string(100, ']') + "\nb: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*a]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n";
  // Neither run of brackets goes past the limit by itself. Only when the depth of the anchored
  // value is added to the depth at the alias does the sum exceed it.
  EXPECT_NE(error_of<Deploy>(In::YamlText, nest).find("recursion limit exceeded"), std::string::npos);
}

// A mode may be given as a number, but its digits are then taken as the octal text and not
// converted. The rule therefore looks at how the number was spelled: 400 passes, while 9 is not an
// octal digit and 4e2 is refused although its value is 400.
TEST(RecordRead, OctalModeRule) {
  struct Case {
    In in;
    std::string text;
    std::string want;  // the mode read, or the message
  };
  // Shared tail of the refusals. Each row puts the offending spelling in front and, on the text
  // roads, the position behind.
  const std::string hint = " is not an octal mode like 0400 (write the mode as quoted text, e.g. \"0400\")";
  // Quoting decides the rows with 0o400: as quoted text it is returned unchanged, while the plain
  // form is a YAML integer and is refused. The message still shows 0o400 and not 256, so the
  // original spelling has to survive parsing, on the tree road as well. The JSON text position is
  // the last character of the number, column 27 for 4e2.
  const Case cases[] = {
      {In::YamlText, "source: s\nmode: 400\n", "400"},
      {In::YamlText, "source: s\nmode: 0400\n", "0400"},  // a leading zero stays text
      {In::YamlText, "source: s\nmode: '0o400'\n", "0o400"},
      {In::YamlText, "source: s\nmode: 0o400\n", "mode: secret mode \"0o400\"" + hint + " at line 2 column 7"},
      {In::YamlText, "source: s\nmode: 0x100\n", "mode: secret mode \"0x100\"" + hint + " at line 2 column 7"},
      {In::YamlText, "source: s\nmode: 9\n", "mode: secret mode \"9\"" + hint + " at line 2 column 7"},
      {In::YamlTree, "source: s\nmode: 0o400\n", "secret mode \"0o400\"" + hint},
      {In::JsonText, R"({"source": "s", "mode": 400})", "400"},
      {In::JsonText, R"({"source": "s", "mode": 4e2})", "secret mode \"4e2\"" + hint + " at line 1 column 27"},
      {In::JsonValue, R"({"source": "s", "mode": 400})", "400"},
      {In::JsonValue, R"({"source": "s", "mode": 256.5})", "secret mode \"256.5\"" + hint},
      {In::JsonValue, R"({"source": "s", "mode": 9})", "secret mode \"9\"" + hint},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The placeholder makes a mode that was silently dropped visible, since no row expects that
      // text.
      got = read_as<Secret>(c.in, c.text).mode.value_or("<absent>");
    } catch (const error::Error& e) {
      // Success and failure land in the same string, so a row needs no flag to say which of the
      // two it expects.
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The kind of error follows the format and not the fault: an unknown field is Invalid from either
// YAML road and Json from either JSON road. Callers that branch on the kind depend on this.
TEST(RecordRead, ErrorVariants) {
  // Turns a throwing call into a value that can be compared. Other exception types are not caught
  // and would fail the test.
  auto kind_of = [](auto f) {
    try {
      f();
    } catch (const error::Error& e) {
      return e.kind();
    }
    // Reached only when nothing was thrown. No check below expects Protocol, so a call that
    // wrongly succeeds is reported as a mismatch.
    return error::Kind::Protocol;
  };
  EXPECT_EQ(kind_of([] { from_yaml<Policy>("foo: 1"); }), error::Kind::Invalid);
  EXPECT_EQ(kind_of([] { from_yaml_tree<Policy>(yaml::parse_tree("foo: 1")); }), error::Kind::Invalid);
  EXPECT_EQ(kind_of([] { from_json<Policy>(R"({"foo": 1})"); }), error::Kind::Json);
  // The nlohmann parse succeeds, since the text is valid JSON, so the Json kind here comes from
  // the record reader and not from a parser.
  EXPECT_EQ(kind_of([] { from_json_value<Policy>(nlohmann::json::parse(R"({"foo": 1})")); }), error::Kind::Json);
  try {
    from_json<Policy>("{\n \"foo\": 1}");
  } catch (const error::Error& e) {
    // Must be an ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(e.get<error::Json>(), nullptr);
    // The description leaves out the position, which is held in separate fields; only the full
    // message joins them.
    EXPECT_EQ(e.get<error::Json>()->error.description, "unknown field `foo`, expected " + std::string(kPolicyKeys));
    EXPECT_EQ(e.get<error::Json>()->error.line, 2u);
    // Column 6 is the closing quote of the key: one space, the opening quote, three letters, then
    // the quote.
    EXPECT_EQ(e.get<error::Json>()->error.column, 6u);
  }
}

}  // namespace
}  // namespace kyv_core::record::sample

namespace kyv_core::record::sample {
namespace {

// Checks the parsed tree itself before any record is read from it. Code that merges or rewrites
// nodes needs the merge key, tags, quoting style and positions, all of which are gone once a
// record has been read.
TEST(RecordTree, KeepsWhatTheLoaderNeeds) {
  Node t = yaml::parse_tree("base: &b {image: x, mode: '5'}\nweb:\n  <<: *b\n  image: y\n  cmd: !vm\n  e:\n  n: ~\n");
  // The pointer refers to a node inside t, so t has to stay alive and unchanged while it is used.
  const Node* web = t.find("web");
  ASSERT_NE(web, nullptr);
  // The merge key stays a key, its value the anchor's copy.
  ASSERT_EQ(web->entries.size(), 5u);
  EXPECT_EQ(web->entries[0].key.text, "<<");
  EXPECT_TRUE(web->entries[0].value.same_data(*t.find("base")));
  // The quoting style comes through the alias as well, so '5' can still be told from a plain 5.
  EXPECT_EQ(web->entries[0].value.find("mode")->style, node::Style::SingleQuoted);
  // Tags, empty versus ~, and positions.
  EXPECT_EQ(web->find("cmd")->tag, "!vm");
  // An empty value and a tilde must stay distinct, because the text road treats them differently
  // for lists and maps.
  EXPECT_TRUE(web->find("e")->is_empty_plain());
  EXPECT_TRUE(web->find("n")->is_null());
  EXPECT_FALSE(web->find("n")->is_empty_plain());
  // Lines and columns count from 1, and the mark is that of the value y, not of its key.
  EXPECT_EQ(web->find("image")->start, (Mark{4, 10}));
  // A record is then read from the tree without positions.
  EXPECT_EQ(from_yaml_tree<Deploy>(*t.find("base")).mode, "5");
}

// Keys are compared by value and not by spelling: 0x1 equals 1, a tilde equals null, and True
// equals true. Sequences used as keys are compared by their content.
TEST(RecordTree, RepeatedKeys) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The position is that of the second key, and a nested map puts its path in front. The name of
  // the key is left out when it is a sequence.
  const Case cases[] = {
      {"a: 1\na: 2\n", "duplicate entry with key \"a\" at line 2 column 1"},
      {"x:\n  0x1: a\n  1: b\n", "x: duplicate entry with key 1 at line 3 column 3"},
      {"? ~\n: 1\n? null\n: 2\n", "duplicate entry with null key at line 3 column 3"},
      {"true: 1\nTrue: 2\n", "duplicate entry with key true at line 2 column 1"},
      {"? [a]\n: 1\n? [a]\n: 2\n", "duplicate entry in YAML map at line 3 column 3"},
  };
  for (const auto& c : cases) {
    // No row expects "ok", so a document that is accepted by mistake fails the comparison.
    std::string got = "ok";
    try {
      yaml::parse_tree(c.text);
    } catch (const error::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  // The plain parse keeps them for the record readers.
  EXPECT_EQ(yaml::parse("a: 1\na: 2\n").entries.size(), 2u);
}

}  // namespace
}  // namespace kyv_core::record::sample
