// A service's environment: the four tables the reader fills, the refusals,
// and how a record built by hand is written.
#include "kyv_core/spec/env.h"

#include <gtest/gtest.h>

#include "roads.h"

namespace kyv_core::spec::env {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;

// The same text goes down each road and has to fill the four tables alike. A scalar lands in vars
// as text, so the number 1 becomes "1". An object with a secret key goes to env_secrets unless its
// "as" says file.
TEST(Environment, SplitsVariablesAndSecrets) {
  for (In in : kyv_test::roads::kAll) {
    SCOPED_TRACE(kyv_test::roads::name(in));
    auto e = read_as<Environment>(
        in, R"({"B": "x", "A": 1, "DB": {"secret": "db"}, "KEY": {"secret": "k", "as": "file", "on_change": "roll"},)"
            R"( "T": {"secret": "t", "as": "env", "on_change": "none"}})");
    EXPECT_EQ(e.vars, (std::map<std::string, std::string>{{"A", "1"}, {"B", "x"}}));
    EXPECT_EQ(e.env_secrets, (std::map<std::string, std::string>{{"DB", "db"}, {"T", "t"}}));
    EXPECT_EQ(e.file_secrets, (std::map<std::string, std::string>{{"KEY", "k"}}));
    // DB gives no on_change and so has no entry here, while T's explicit "none" is kept. An absent
    // mode and OnChange::None are therefore two different states.
    EXPECT_EQ(e.change_modes, (std::map<std::string, secret::OnChange>{{"KEY", secret::OnChange::Roll},
                                                                       {"T", secret::OnChange::None}}));
    EXPECT_FALSE(e.empty());
  }
}

TEST(Environment, Refusals) {
  const std::string untagged = "data did not match any variant of untagged enum EnvMapOrList";
  struct Case {
    std::string text;
    std::string message;
  };
  // Wrong shapes collapse into the one untagged message, whatever the inner cause. A list entry
  // without an equals sign gets its own text, and the first such entry is the one named: PORT, not
  // B. Of the two empty secret names DB is reported, although Z stands first in the input.
  const Case cases[] = {
      {"null", untagged},
      {"5", untagged},
      {"[1]", untagged},
      {R"(["A=1", ["B=2"]])", untagged},
      {R"({"A": null})", untagged},
      {R"({"A": ["x"]})", untagged},
      {R"({"A": {"x": 1}})", untagged},
      {R"({"A": {"secret": "db", "extra": 1}})", untagged},
      {R"({"A": {"as": "file"}})", untagged},
      {R"({"A": {"secret": 5}})", untagged},
      {R"({"A": {"secret": "db", "as": "files"}})", untagged},
      {R"({"A": {"secret": "db", "on_change": "Roll"}})", untagged},
      {R"(["A=1", "PORT", "B"])", R"(environment entry "PORT" has no value: write PORT=VALUE)"},
      {R"(["A\"B"])", R"(environment entry "A\"B" has no value: write A"B=VALUE)"},
      {R"({"Z": {"secret": ""}, "DB": {"secret": "", "as": "file"}})",
       "environment DB: secret needs a top-level secret's name"},
  };
  for (const auto& c : cases) {
    for (In in : kyv_test::roads::kAll) {
      EXPECT_EQ(bare(in, error_of<Environment>(in, c.text)), c.message) << c.text << " via " << name(in);
    }
  }
  // YAML text says where.
  EXPECT_EQ(error_of<Environment>(In::YamlText, "DB: {secret: ''}\n"),
            "DB: environment DB: secret needs a top-level secret's name at line 1 column 5");
}

TEST(Environment, EmptyFormsAndWriterOfHandBuiltRecords) {
  for (const char* text : {"{}", "[]"}) {
    for (In in : kyv_test::roads::kAll) EXPECT_TRUE(read_as<Environment>(in, text).empty()) << text;
  }
  EXPECT_TRUE(record::Codec<Environment>::skip(Environment{}));
  Environment only_modes;
  only_modes.change_modes["X"] = secret::OnChange::Roll;
  // empty() does not count change_modes, so a record that holds nothing but a mode is still empty,
  // in step with the writer below.
  EXPECT_TRUE(only_modes.empty());
  EXPECT_EQ(record::to_json(only_modes), "{}");  // a mode without its secret is not written

  // A name in several tables is written once, from the first of them.
  Environment e;
  e.vars["A"] = "plain";
  e.env_secrets["A"] = "a";
  e.env_secrets["B"] = "b";
  e.file_secrets["B"] = "b2";
  e.file_secrets["C"] = "c";
  e.change_modes["C"] = secret::OnChange::Restart;
  // A keeps its plain value over its secret, and B its env_secrets form over its file form, which
  // is why B has no "as" key. C comes from file_secrets, so it needs "as" to be read back into
  // that table.
  const std::string json = R"({"A":"plain","B":{"secret":"b"},"C":{"as":"file","on_change":"restart","secret":"c"}})";
  EXPECT_EQ(record::to_json(e), json);
  EXPECT_EQ(record::to_yaml(e), "A: plain\nB:\n  secret: b\nC:\n  as: file\n  on_change: restart\n  secret: c\n");
  auto back = record::from_json<Environment>(json);
  // Reading back does not restore e: the shadowed A in env_secrets and B in file_secrets were
  // never written.
  EXPECT_EQ(back.env_secrets, (std::map<std::string, std::string>{{"B", "b"}}));
  EXPECT_EQ(back.file_secrets, (std::map<std::string, std::string>{{"C", "c"}}));
}

}  // namespace
}  // namespace kyv_core::spec::env
