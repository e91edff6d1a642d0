/*
 * Checks reading, refusing and writing a DomainSpec, whose host is required and whose other fields
 * may be left out. Forms sends accepted texts through the roads in kAll and then compares the
 * written JSON and a YAML round trip. Refusals checks the messages and which fault is reported
 * first. ByRoad covers inputs that the JSON and YAML roads treat differently. Expected values come
 * from with(), which changes a default record.
 */
#include "kyv_core/spec/domain.h"

#include <gtest/gtest.h>

#include "kyv_core/spec/roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::kAll;
using kyv_test::roads::read_as;

// Lets a case name only the fields that differ from a default DomainSpec. The callable takes the
// record by reference and its result is ignored.
DomainSpec with(auto set) {
  DomainSpec d;
  set(d);
  return d;
}

// The third column is the normal written form, with fields in record order whatever the input
// order. An empty host is still written. https keeps false apart from absent, so "no" is written
// as false, whereas strip_prefix and www_redirect are left out when false. Switches also take
// words, in capitals too: "YES" gives true. Ports 0 and 65535 are the ends of the u16 range.
TEST(DomainRead, Forms) {
  struct Case { std::string text; DomainSpec want; std::string json; };
  const Case cases[] = {
      {R"({"host": "a.example.com"})", with([](DomainSpec& d) { d.host = "a.example.com"; }),
       R"({"host":"a.example.com"})"},
      {R"({"host": "", "https": "no"})", with([](DomainSpec& d) { d.https = false; }), R"({"host":"","https":false})"},
      {R"({"host": "auto", "https": true, "port": 65535})",
       with([](DomainSpec& d) {
         d.host = "auto";
         d.https = true;
         d.port = 65535;
       }),
       R"({"host":"auto","port":65535,"https":true})"},
      {R"({"host": "h", "path": null, "port": null, "redirect": null, "strip_prefix": false, "www_redirect": "off"})",
       with([](DomainSpec& d) { d.host = "h"; }), R"({"host":"h"})"},
      {R"({"www_redirect": "YES", "strip_prefix": true, "redirect": "https://x", "path": "/api", "port": 0, "host": "h"})",
       with([](DomainSpec& d) {
         d.host = "h";
         d.path = "/api";
         d.port = 0;
         d.redirect = "https://x";
         d.strip_prefix = true;
         d.www_redirect = true;
       }),
       R"({"host":"h","path":"/api","port":0,"redirect":"https://x","strip_prefix":true,"www_redirect":true})"},
  };
  for (const auto& c : cases) {
    for (In in : kAll) EXPECT_TRUE(read_as<DomainSpec>(in, c.text) == c.want) << name(in) << ": " << c.text;
    DomainSpec d = record::from_json<DomainSpec>(c.text);
    EXPECT_EQ(record::to_json(d), c.json);
    // Writing what was just read must give the same text again, so the written form is stable
    // after one pass.
    EXPECT_EQ(record::to_json(record::from_json<DomainSpec>(record::to_json(d))), c.json);  // byte-stable
    EXPECT_TRUE(record::from_yaml<DomainSpec>(record::to_yaml(d)) == d) << record::to_yaml(d);
  }
}

// A switch given null, a number or an array fails on its type, while "maybe" is a string and fails
// later, as a word, with its own message. Null is refused for https although path, port and
// redirect accept it. A bad port is reported even when host is missing, so the check for missing
// fields comes after the entries are read.
TEST(DomainRead, Refusals) {
  const std::string bool_any = "data did not match any variant of untagged enum BoolOrString";
  struct Case { std::string text; std::string message; };
  const Case cases[] = {
      {R"({"path": "/"})", "missing field `host`"},
      {R"({"Host": "h"})",
       "unknown field `Host`, expected one of `host`, `path`, `port`, `https`, `redirect`, `strip_prefix`, "
       "`www_redirect`"},
      {R"({"host": "h", "https": null})", bool_any},
      {R"({"host": "h", "strip_prefix": 1})", bool_any},
      {R"({"host": "h", "www_redirect": []})", bool_any},
      {R"({"host": "h", "https": "maybe"})", R"(expected a boolean, got "maybe")"},
      {R"({"host": "h", "port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"host": "h", "port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"host": "h", "port": "80"})", R"(invalid type: string "80", expected u16)"},
      {R"("a.example.com")", R"(invalid type: string "a.example.com", expected struct DomainSpec)"},
      {R"({"host": "h", "port": "x", "zz": 1})", R"(invalid type: string "x", expected u16)"},
      {R"({"port": "x"})", R"(invalid type: string "x", expected u16)"},
  };
  for (const auto& c : cases) {
    // One message has to serve all roads, so the cases with two faults keep their keys in an order
    // that sorting doesn't change: host, port, zz.
    for (In in : kAll) EXPECT_EQ(bare(in, error_of<DomainSpec>(in, c.text)), c.message) << name(in) << ": " << c.text;
  }
  // Text keeps the written order, a JSON value sorts the keys.
  EXPECT_EQ(bare(In::JsonText, error_of<DomainSpec>(In::JsonText, R"({"host": "h", "aa": 1, "port": "x"})")),
            "unknown field `aa`, expected one of `host`, `path`, `port`, `https`, `redirect`, `strip_prefix`, "
            "`www_redirect`");
  // Sorted, port comes before zz, so the port fault is met first although zz was written earlier.
  EXPECT_EQ(error_of<DomainSpec>(In::JsonValue, R"({"host": "h", "zz": 1, "port": "x"})"),
            R"(invalid type: string "x", expected u16)");
  // Column 20 is the closing quote of the second "host".
  EXPECT_EQ(error_of<DomainSpec>(In::JsonText, R"({"host": "h", "host": "i"})"),
            "duplicate field `host` at line 1 column 20");
  EXPECT_EQ(error_of<DomainSpec>(In::JsonValue, R"({"host": 5})"), "invalid type: integer `5`, expected a string");
  // The YAML text road takes the number's text, where a JSON value refuses it just above.
  EXPECT_EQ(read_as<DomainSpec>(In::YamlText, "host: 5\n").host, "5");
}

TEST(DomainRead, ByRoad) {
  // Positional arrays in the JSON kinds.
  for (In in : {In::JsonText, In::JsonValue, In::Buffered}) {
    EXPECT_EQ(read_as<DomainSpec>(in, R"(["h"])").host, "h") << name(in);
    // Null holds a place in the array: it skips path so that 80 lands on port.
    EXPECT_TRUE(read_as<DomainSpec>(in, R"(["h", null, 80])") == with([](DomainSpec& d) {
                  d.host = "h";
                  d.port = 80;
                }))
        << name(in);
    // The empty array fails here, because the first element is the required host.
    EXPECT_EQ(bare(in, error_of<DomainSpec>(in, "[]")), "invalid length 0, expected struct DomainSpec with 7 elements");
    EXPECT_EQ(bare(in, error_of<DomainSpec>(in, "null")), "invalid type: null, expected struct DomainSpec");
  }
  // The first seven elements are valid for their fields, with false rather than null for the last
  // two switches, so only the surplus eighth can cause the refusal.
  const char* eight = R"(["h", null, null, true, null, false, false, 1])";
  EXPECT_EQ(error_of<DomainSpec>(In::JsonValue, eight), "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(error_of<DomainSpec>(In::Buffered, eight), "invalid length 8, expected 7 elements in sequence");
  EXPECT_EQ(bare(In::JsonText, error_of<DomainSpec>(In::JsonText, eight)), "trailing characters");
  // YAML: no arrays; a null entry is an empty mapping.
  EXPECT_EQ(error_of<DomainSpec>(In::YamlTree, "[h]"), "invalid type: sequence, expected struct DomainSpec");
  // Null passes as a mapping without entries, and then fails for lack of a host.
  EXPECT_EQ(error_of<DomainSpec>(In::YamlTree, "null"), "missing field `host`");
  // The path starts with the list index, and the position is that of the empty entry after its
  // dash.
  EXPECT_EQ(error_of<std::vector<DomainSpec>>(In::YamlText, "- host: a\n-\n"), "[1]: missing field `host` at line 2 column 2");
  EXPECT_EQ(error_of<std::vector<DomainSpec>>(In::JsonValue, R"({"host": "a"})"), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace kyv_core::spec
