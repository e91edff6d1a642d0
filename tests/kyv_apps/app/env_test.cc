#include "kyv_apps/app/env.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/errors.h"

namespace kyv_apps::app::env {
namespace {

using Kind = Line::Kind;

TEST(EnvFile, ReadsAndWritesTheStackEnvironmentRules) {
  struct Case {
    const char* name;
    std::string in;
    std::string rendered;
  };
  const Case cases[] = {
      {"four lines", "A=plain\n# a comment\nB='two words'\nC=\"x\\ty\"\n",
       "A=plain\n# a comment\nB=\"two words\"\nC=\"x\\ty\"\n"},
      {"inline comment dropped", "X=5 #note\n", "X=5\n"},
      {"tab before the comment", "X=5\t# note\n", "X=5\n"},
      {"hash inside a value", "X=a#b\n", "X=\"a#b\"\n"},
      {"only a comment after the equals sign", "X= #note\n", "X=\"\"\n"},
      {"export prefix", "export PORT=8080\n", "PORT=8080\n"},
      {"blanks around the key", "  KEY  =  v  \n", "KEY=v\n"},
      {"comment line keeps its indent, loses trailing blanks", "  # c  \nA=1\n", "  # c\nA=1\n"},
      {"blank lines at the end dropped, inner kept", "A=1\n\n   \nB=2\n\n\n  \n", "A=1\n\n\nB=2\n"},
      {"no final line end", "A=1", "A=1\n"},
      {"single quotes are literal and end the value", "A='x\\n$y' trailing words\n", "A=\"x\\\\n$y\"\n"},
      {"double quotes escape and span lines", "A=\"one\ntwo \\\"q\\\" \\\\ \\r\\z\" # c\nB=1\n",
       "A=\"one\\ntwo \\\"q\\\" \\\\ \\rz\"\nB=1\n"},
      {"empty values", "A=\nB=''\nC=\"\"\n", "A=\"\"\nB=\"\"\nC=\"\"\n"},
      {"bare characters", "A=%+,-./:=@_Az09\n", "A=%+,-./:=@_Az09\n"},
      {"a value holding =", "URL=a=b\n", "URL=a=b\n"},
      {"secret reference", "DB=${{secret.db.pass-1_x}}\n", "DB=${{secret.db.pass-1_x}}\n"},
      {"a quoted reference is text", "DB=\"${{secret.db}}\"\n", "DB=\"${{secret.db}}\"\n"},
      {"not exactly a reference", "DB=${{secret.db}}x\n", "DB=\"${{secret.db}}x\"\n"},
      {"a key again keeps its place and the last value", "A=1\nB=2\nA=3\n", "A=3\nB=2\n"},
      {"a plain key made a reference in place", "A=1\nB=2\nA=${{secret.s}}\n", "A=${{secret.s}}\nB=2\n"},
      {"trailing blanks inside double quotes kept", "A=\"x  \"\n", "A=\"x  \"\n"},
      {"CRLF lines", "A=1\r\nB='x'\r\n", "A=1\nB=x\n"},
  };
  for (const auto& c : cases) {
    EnvFile f = EnvFile::parse(c.in);
    EXPECT_EQ(f.render(), c.rendered) << c.name;
    EXPECT_EQ(EnvFile::parse(f.render()), f) << c.name;
  }
}

TEST(EnvFile, KeepsLinesByKind) {
  auto f = EnvFile::parse("# top\nA=1\nS=${{secret.one}}\nT=${{secret.two}}\n\nU=${{secret.one}}\n");
  const std::vector<Line> want = {
      {Kind::text, "", "# top"},     {Kind::plain, "A", "1"}, {Kind::secret, "S", "one"},
      {Kind::secret, "T", "two"},    {Kind::text, "", ""},    {Kind::secret, "U", "one"},
  };
  EXPECT_EQ(f.lines(), want);
  EXPECT_EQ(f.secret_names(), (std::vector<std::string>{"one", "two", "one"}));
  EXPECT_TRUE(EnvFile::parse("").empty());
  EXPECT_TRUE(EnvFile::parse("\n\n  \n").empty());
}

TEST(EnvFile, RefusesBrokenLinesNamingThem) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"A=1\nnoequals\n", "line 2: expected KEY=value"},
      {"1A=x\n", "line 1: environment variable \"1A\": letters, digits and _, not starting with a digit"},
      {"A-B=x\n", "line 1: environment variable \"A-B\": letters, digits and _, not starting with a digit"},
      {"=x\n", "line 1: environment variable \"\": letters, digits and _, not starting with a digit"},
      {"export =x\n", "line 1: environment variable \"\": letters, digits and _, not starting with a digit"},
      {"# c\nA='open\nB=1\n", "line 2: unterminated quote"},
      {"A=1\nB=\"open\nstill open\n", "line 2: unterminated quote"},
      {"A=\"x\" y\n", "line 1: text after the closing quote"},
      {"A=\"x\ny\" z\n", "line 2: text after the closing quote"},
      {"A=\"a\nb\"\nC\n", "line 3: expected KEY=value"},
      {"S=${{secret..x}}\n",
       "line 1: secret name \".x\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {"S=${{secret.}}\n", "line 1: secret name \"\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {"S=${{secret.a b}}\n",
       "line 1: secret name \"a b\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {"S=${{secret." + std::string(129, 'a') + "}}\n",
       "line 1: secret name \"" + std::string(129, 'a') +
           "\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
  };
  for (const auto& c : cases) {
    auto e = kyv_test::error_of([&] { EnvFile::parse(c.in); });
    EXPECT_EQ(e.message(), c.message) << c.in;
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid) << c.in;
  }
}

// Texts of random lines from pieces that exercise quoting, escapes,
// comments, references and repeated keys; reading what was written gives
// what was read.
TEST(EnvFile, RenderReadsBackOverAGeneratedCorpus) {
  std::mt19937 rng(41);
  const std::vector<std::string> keys = {"A", "B", "_x", "PORT", "export"};
  const std::vector<std::string> values = {
      "plain", "", "'single $x # y'", "\"dq \\t \\\" \\\\ \\n\"", "two words #comment", "a#b", "${{secret.db}}",
      "\"${{secret.db}}\"", "x=y", "\"multi\nline\"", "'ü'", "\"\\q\"", "  spaced  ",
  };
  const std::vector<std::string> others = {"", "   ", "# note", "  #indented  "};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    int lines = static_cast<int>(rng() % 8);
    for (int i = 0; i < lines; ++i) {
      if (rng() % 4 == 0) {
        text += others[rng() % others.size()];
      } else {
        if (rng() % 5 == 0) text += "export ";
        text += keys[rng() % keys.size()] + "=" + values[rng() % values.size()];
      }
      text += rng() % 7 == 0 ? "\r\n" : "\n";
    }
    EnvFile once;
    try {
      once = EnvFile::parse(text);
    } catch (const kyv_core::error::Error& e) {
      ADD_FAILURE() << e.message() << " for " << text;
      continue;
    }
    EXPECT_EQ(EnvFile::parse(once.render()), once) << text;
  }
}

}  // namespace
}  // namespace kyv_apps::app::env

namespace kyv_apps::app::env {
namespace {

TEST(EnvFileEdits, FromMapSetRemoveAndPairs) {
  EnvFile f = EnvFile::from_map({{"B", EnvValue::plain("x y")}, {"A", EnvValue::secret_ref("db.shop.url")}});
  EXPECT_EQ(f.render(), "A=${{secret.db.shop.url}}\nB=\"x y\"\n");
  EXPECT_EQ(kyv_test::message_of([] { EnvFile::from_map({{"1A", EnvValue::plain("x")}}); }),
            "environment variable \"1A\": letters, digits and _, not starting with a digit");
  EXPECT_EQ(kyv_test::message_of([] { EnvFile::from_map({{"A", EnvValue::secret_ref(".x")}}); }),
            "secret name \".x\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'");

  EnvFile g = EnvFile::parse("# top\nA=1\n\nB=2\n");
  g.set("B", EnvValue::secret_ref("pw"));  // in place
  g.set("C", EnvValue::plain("3"));        // appended
  EXPECT_EQ(g.render(), "# top\nA=1\n\nB=${{secret.pw}}\nC=3\n");
  g.remove("A");
  g.remove("missing");
  EXPECT_EQ(g.render(), "# top\n\nB=${{secret.pw}}\nC=3\n");
  auto vars = g.vars();
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0].name, "B");
  EXPECT_TRUE(vars[0].secret);
  EXPECT_EQ(vars[0].value, "pw");
  EXPECT_EQ(g.pairs(), nlohmann::json::parse(R"([["B",{"secret":"pw"}],["C","3"]])"));
  EXPECT_EQ(g.secret_names(), std::vector<std::string>{"pw"});
}

}  // namespace
}  // namespace kyv_apps::app::env
