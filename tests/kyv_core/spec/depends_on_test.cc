/*
 * Checks how a depends_on field is read from its list and map forms, which inputs are refused, and
 * how it is written back. The Svc record gives the field a document to sit in, and deps() builds
 * the map a read should produce. Accepted texts go through each input road in kAll and are
 * compared as whole maps. Refused texts are compared by message, after bare(), because the text
 * roads add a position to it.
 */
#include "kyv_core/spec/depends_on.h"

#include <gtest/gtest.h>

#include "kyv_core/spec/roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::kAll;
using kyv_test::roads::read_as;
using C = DependCondition;

// A service record's one field, as the sandbox record holds it.
struct Svc {
  DependsOn depends_on;
  bool operator==(const Svc&) const = default;
  static const record::Table<Svc>& table() {
    // The codec needs the spec:: prefix: inside Svc a plain depends_on would find the member
    // instead. The static table is built once, on the first call.
    static const record::Table<Svc> t("Svc", {record::field("depends_on", &Svc::depends_on, spec::depends_on)});
    return t;
  }
};

DependsOn deps(std::initializer_list<std::pair<const char*, C>> l) {
  DependsOn m;
  // Assignment through the key means a name listed twice would keep its last condition.
  for (auto [k, c] : l) m[k] = Dependency{c};
  return m;
}

// A list entry carries no condition, so it reads as ServiceStarted, and ["web", "db", "web"] gives
// two entries, not three. In the map form an entry's body may be an object or a positional array,
// and an empty one of either kind also means ServiceStarted.
TEST(DependsOnRead, ListAndMapForms) {
  struct Case { std::string text; DependsOn want; };
  const Case cases[] = {
      {R"({"depends_on": ["web", "db", "web"]})", deps({{"db", C::ServiceStarted}, {"web", C::ServiceStarted}})},
      {R"({"depends_on": []})", {}},
      {R"({"depends_on": {}})", {}},
      {R"({"depends_on": ["db", "5"]})", deps({{"5", C::ServiceStarted}, {"db", C::ServiceStarted}})},
      {R"({"depends_on": ["", "x"]})", deps({{"", C::ServiceStarted}, {"x", C::ServiceStarted}})},
      {R"({"depends_on": {"db": {"condition": "service_healthy"}, "cache": {}}})",
       deps({{"cache", C::ServiceStarted}, {"db", C::ServiceHealthy}})},
      {R"({"depends_on": {"db": ["service_healthy"]}})", deps({{"db", C::ServiceHealthy}})},
      {R"({"depends_on": {"db": []}})", deps({{"db", C::ServiceStarted}})},
      {R"({"depends_on": {"db": {"condition": {"service_healthy": null}}}})", deps({{"db", C::ServiceHealthy}})},
  };
  for (const auto& c : cases) {
    for (In in : kAll) EXPECT_EQ(read_as<Svc>(in, c.text).depends_on, c.want) << name(in) << ": " << c.text;
  }
  // A name given twice: the later entry wins.
  EXPECT_EQ(record::from_json<Svc>(R"({"depends_on": {"db": {}, "db": {"condition": "service_healthy"}}})").depends_on,
            deps({{"db", C::ServiceHealthy}}));
}

// A fault inside either form makes that form fail to match, so a wrong type, an unknown condition,
// an extra key and a second array element can't be told apart by message. Condition words are
// case-sensitive.
TEST(DependsOnRead, OneMessageForEveryFault) {
  const std::string msg = "data did not match any variant of untagged enum DependsOnRepr";
  for (const char* text : {
           R"({"depends_on": {"db": null}})",
           R"({"depends_on": {"db": "service_healthy"}})",
           R"({"depends_on": {"db": {"condition": "healthy"}}})",
           R"({"depends_on": {"db": {"condition": "Service_Healthy"}}})",
           R"({"depends_on": {"db": {"condition": "service_healthy", "timeout": "30s"}}})",
           R"({"depends_on": {"db": ["service_healthy", "service_started"]}})",
           R"({"depends_on": {"db": {"condition": {"service_healthy": 1}}}})",
           R"({"depends_on": "db"})",
           R"({"depends_on": null})",
           R"({"depends_on": 5})",
           R"({"depends_on": ["db", 5]})",
       }) {
    for (In in : kAll) EXPECT_EQ(bare(in, error_of<Svc>(in, text)), msg) << name(in) << ": " << text;
  }
  // A repeated key inside one entry is refused even when both values agree, unlike a repeated
  // service name.
  EXPECT_EQ(bare(In::JsonText, error_of<Svc>(In::JsonText,
                                              R"({"depends_on": {"db": {"condition": "service_healthy", "condition": "service_healthy"}}})")),
            msg);
  // YAML: an unquoted number is no name, nor a number key.
  EXPECT_EQ(bare(In::YamlText, error_of<Svc>(In::YamlText, "depends_on: [db, 5]\n")), msg);
  // Quoting decides: the key 5 is a number and refused, while '5' below is a name.
  EXPECT_EQ(bare(In::YamlTree, error_of<Svc>(In::YamlTree, "depends_on: {5: {}}\n")), msg);
  EXPECT_EQ(read_as<Svc>(In::YamlTree, "depends_on: [db, '5']\n").depends_on,
            deps({{"5", C::ServiceStarted}, {"db", C::ServiceStarted}}));
}

// A list doesn't come back as a list: each name is written with its condition spelled out, and
// [web, db] comes out as db, then web.
TEST(DependsOnWrite, AlwaysTheMap) {
  Svc s = record::from_yaml<Svc>("depends_on: [web, db]\n");
  EXPECT_EQ(record::to_json(s),
            R"({"depends_on":{"db":{"condition":"service_started"},"web":{"condition":"service_started"}}})");
  EXPECT_EQ(record::to_yaml(record::from_yaml<Svc>("depends_on: {db: {condition: service_healthy}}\n")),
            "depends_on:\n  db:\n    condition: service_healthy\n");
  // An empty map is left out entirely.
  EXPECT_EQ(record::to_json(Svc{}), "{}");
  // condition_name gives the enumerator's spelling, not the document word service_healthy.
  EXPECT_EQ(condition_name(C::ServiceHealthy), "ServiceHealthy");
  EXPECT_EQ(condition_name(C::ServiceStarted), "ServiceStarted");
}

}  // namespace
}  // namespace kyv_core::spec
