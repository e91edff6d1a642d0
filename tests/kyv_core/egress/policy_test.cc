// The egress setting's forms, refusals, writer and schema.
#include "kyv_core/egress/policy.h"

#include <gtest/gtest.h>

#include "../spec/roads.h"
#include "support/errors.h"
#include "support/jsonschema.h"

namespace kyv_core::egress::policy {
namespace {

using kyv_test::roads::In;

// Read on every road and written back compact.
struct Form {
  std::string given;
  std::string written;
};

TEST(EgressSpec, FormsReadAndWrittenBack) {
  const std::vector<Form> cases = {
      {R"("none")", R"("none")"},
      {R"([])", R"([])"},
      {R"(["api.example.com", "*.cdn.example.com:8443"])", R"(["api.example.com","*.cdn.example.com:8443"])"},
      {R"({})", R"([])"},
      {R"({"allow": ["a.example.com"]})", R"(["a.example.com"])"},
      // Keys of the object form other than its two are ignored.
      {R"({"allow": ["a.example.com"], "note": 1, "secrets": ["TOKEN@a.example.com, b.example.com ,"]})",
       R"({"allow":["a.example.com"],"secrets":[{"env":"TOKEN","hosts":["a.example.com","b.example.com",""]}]})"},
      {R"({"secrets": ["GH=gh@github.com", {"env": "NPM", "secret": null, "hosts": ["npmjs.org"], "x": 1}]})",
       R"({"allow":[],"secrets":[{"env":"GH","secret":"gh","hosts":["github.com"]},{"env":"NPM","hosts":["npmjs.org"]}]})"},
      {R"({"secrets": ["A=@h"]})", R"({"allow":[],"secrets":[{"env":"A","secret":"","hosts":["h"]}]})"},
  };
  for (const auto& c : cases) {
    for (In in : kyv_test::roads::kAll) {
      SCOPED_TRACE(std::string(kyv_test::roads::name(in)) + ": " + c.given);
      const auto v = kyv_test::roads::read_as<EgressSpec>(in, c.given);
      const std::string compact = record::to_json(v);
      EXPECT_EQ(compact, c.written);
      EXPECT_TRUE(record::from_json<EgressSpec>(compact) == v);
      EXPECT_TRUE(record::from_yaml<EgressSpec>(record::to_yaml(v)) == v) << record::to_yaml(v);
      EXPECT_TRUE(record::from_yaml_tree<EgressSpec>(record::to_tree(v)) == v);
    }
  }
}

TEST(EgressSpec, Refusals) {
  const std::string repr = "data did not match any variant of untagged enum EgressRepr";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("None")", R"(egress: "None" is not `none`, a list of host[:port] or an object with allow/secrets)"},
      {R"("")", R"(egress: "" is not `none`, a list of host[:port] or an object with allow/secrets)"},
      {"5", repr},
      {"true", repr},
      {R"(["a.example.com", 443])", repr},
      {R"({"allow": "a.example.com"})", repr},
      {R"({"allow": null})", repr},
      {R"({"secrets": ["NO_AT_SIGN"]})", repr},
      {R"({"secrets": [{"env": "A"}]})", repr},
      {R"({"secrets": [{"hosts": ["h"]}]})", repr},
      {R"({"secrets": [{"env": "A", "hosts": "h"}]})", repr},
      {R"({"secrets": [5]})", repr},
  };
  for (const auto& [text, message] : cases) {
    for (In in : kyv_test::roads::kAll) {
      SCOPED_TRACE(std::string(kyv_test::roads::name(in)) + ": " + text);
      // The value stands at the top: no path before the message, which
      // itself begins with "egress: ".
      const In shown = in == In::YamlText ? In::JsonText : in;
      EXPECT_EQ(kyv_test::roads::bare(shown, kyv_test::roads::error_of<EgressSpec>(in, text)), message);
    }
  }
}

TEST(EgressSecretSpec, Parse) {
  const auto s = EgressSecretSpec::parse("TOKEN=gh@ api.github.com ,github.com:8443");
  EXPECT_EQ(s.env, "TOKEN");
  EXPECT_EQ(s.secret, "gh");
  EXPECT_EQ(s.hosts, (std::vector<std::string>{"api.github.com", "github.com:8443"}));
  EXPECT_FALSE(EgressSecretSpec::parse("TOKEN@h").secret.has_value());
  EXPECT_EQ(EgressSecretSpec::parse("A=b=c@h").secret, "b=c");
  const auto e = kyv_test::error_of([] { EgressSecretSpec::parse("TOKEN"); });
  EXPECT_TRUE(e.get<error::Invalid>() != nullptr);
  EXPECT_EQ(e.message(), R"(egress secret "TOKEN": expected NAME@host1,host2 (the hosts it may be sent to))");
  // The secret's own refusals, when it is read alone.
  EXPECT_EQ(kyv_test::roads::error_of<EgressSecretSpec>(In::JsonValue, R"("TOKEN")"), e.message());
  EXPECT_EQ(kyv_test::roads::error_of<EgressSecretSpec>(In::JsonValue, R"({"env": "A"})"),
            "data did not match any variant of untagged enum SecretRepr");
}

TEST(EgressSpec, Schema) {
  const auto doc = nlohmann::json::parse(record::schema_document<EgressSpec>().dump());
  EXPECT_EQ(kyv_test::check_schema(doc), "");
  EXPECT_TRUE(doc["$defs"].contains("EgressSecretSpec"));
  const auto errors = kyv_test::validate(
      doc, {nlohmann::json::parse(R"("none")"), nlohmann::json::parse(R"(["a.example.com"])"),
            nlohmann::json::parse(R"({"allow": [], "secrets": ["A@h", {"env": "B", "secret": null, "hosts": []}]})"),
            nlohmann::json::parse("5"), nlohmann::json::parse(R"({"secrets": [{"env": "B"}]})")});
  EXPECT_EQ(errors, (std::vector<std::string>{"", "", "", errors[3], errors[4]}));
  EXPECT_NE(errors[3], "");
  EXPECT_NE(errors[4], "");
}

}  // namespace
}  // namespace kyv_core::egress::policy
