#include "kyv_core/interp.h"

#include <map>

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_core::interp {
namespace {

struct Vars {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> asked;
  Lookup lookup() {
    return [this](std::string_view name) -> std::optional<std::string> {
      asked.emplace_back(name);
      auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

Vars env() {
  Vars v;
  v.values = {{"HOME", "/home/u"}, {"EMPTY", ""}, {"SET", "s"}, {"K", "k"}, {"DOLLAR", "${X}"}};
  return v;
}

TEST(Interpolate, Forms) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"$HOME/x", "/home/u/x"},
      {"${HOME}x", "/home/ux"},
      {"$$HOME", "$HOME"},
      {"$", "$"},
      {"a$", "a$"},
      {"$1", "$1"},
      {"5$ x", "5$ x"},
      {"${EMPTY:-d}", "d"},
      {"${EMPTY-d}", ""},
      {"${UNSET-d}", "d"},
      {"${UNSET:-d}", "d"},
      {"${SET:-d}", "s"},
      {"${EMPTY:+x}", ""},
      {"${EMPTY+x}", "x"},
      {"${UNSET+x}", ""},
      {"${SET:+x}", "x"},
      {"${UNSET:-${OTHER:-z}}", "z"},
      {"${SET:-${UNSET}}", "s"},
      {"${SET:?msg}", "s"},
      {"${EMPTY?msg}", ""},
      {"${UNSET:-a$$b}", "a$b"},
      {"${DOLLAR}", "${X}"},
      {"caf\xC3\xA9 $HOME", "caf\xC3\xA9 /home/u"},
      {"${UNSET:-}", ""},
  };
  for (const auto& c : cases) {
    Vars v = env();
    EXPECT_EQ(interpolate(c.in, v.lookup()), c.want) << c.in;
  }
}

TEST(Interpolate, Failures) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"$DB_HOST",
       "interpolation: variable DB_HOST is not set (use ${DB_HOST:-default} to allow that, or "
       "$$DB_HOST for a literal $ that a shell in the command should see)"},
      {"${UNSET}",
       "interpolation: variable UNSET is not set (use ${UNSET:-default} to allow that, or "
       "$$UNSET for a literal $ that a shell in the command should see)"},
      {"${UNSET:?set it in .env}", "interpolation: UNSET: set it in .env"},
      {"${UNSET:?}", "interpolation: UNSET is required"},
      {"${EMPTY:?}", "interpolation: EMPTY is required"},
      {"${UNSET?need $HOME}", "interpolation: UNSET: need /home/u"},
      {"x ${HOME", "interpolation: unterminated ${ in \"x ${HOME\""},
      {"${}", "interpolation: invalid variable name in ${}"},
      {"${1A}", "interpolation: invalid variable name in ${1A}"},
      {"${A%x}", "interpolation: unsupported expansion ${A%x}"},
      {"${A:x}", "interpolation: unsupported expansion ${A:x}"},
      {"${A:}", "interpolation: unsupported expansion ${A:}"},
  };
  for (const auto& c : cases) {
    Vars v = env();
    try {
      interpolate(c.in, v.lookup());
      ADD_FAILURE() << "no error for " << c.in;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Interpolation) << c.in;
      EXPECT_EQ(e.message(), c.want) << c.in;
    }
  }
}

TEST(Interpolate, ExpansionIsBoundedAndMessagesQuoteLittle) {
  const std::string big(1 << 20, 'v');
  Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "BIG") return big;
    return std::nullopt;
  };
  std::string text;
  for (int i = 0; i < 100; ++i) text += i % 2 ? "${BIG}" : "$BIG";
  try {
    (void)interpolate(text, lookup);
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "interpolation: variables expand to more than 64 MiB of text");
  }
  // Within the bound the text is whole.
  EXPECT_EQ(interpolate("${BIG}${BIG}", lookup).size(), 2 * big.size());

  // An unterminated reference in a long value quotes about 200 characters.
  std::string line = "x ${" + std::string(400000, 'y');
  try {
    (void)interpolate(line, lookup);
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "interpolation: unterminated ${ in \"x ${" + std::string(196, 'y') + "…\"");
  }
}

TEST(Interpolate, WordsNotChosenAreNeverLookedUp) {
  Vars v = env();
  EXPECT_EQ(interpolate("${SET:-${NEVER}}", v.lookup()), "s");
  EXPECT_EQ(v.asked, (std::vector<std::string>{"SET"}));
}

TEST(RefsIn, ListsNamesInOrderAndStopsAtAnUnterminatedBrace) {
  std::vector<std::string> names;
  refs_in("${A:-${B}} $C $$D ${1} ${E", names);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "C"}));
  names.clear();
  refs_in("${A%x} $A", names);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "A"}));
}

TEST(ParseEnvFile, Rules) {
  auto pairs = parse_env_file(
      "# c\n\nexport A=1\n   B = \"two words\"\nC='x'\nD=#x\nE= \nF=\"x'\nexportA=1\nexport  G=1\r\n"
      "\xC2\xA0H=2\xE3\x80\x80\n");
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"B", "two words"}, {"C", "x"}, {"D", "#x"}, {"E", ""},
      {"F", "\"x'"}, {"exportA", "1"}, {"G", "1"}, {"H", "2"}};
  EXPECT_EQ(pairs, want);
}

TEST(ParseEnvFile, LineWithoutEqualsNamesItsNumber) {
  try {
    parse_env_file("A=1\n\n# x\nB=2\n\n\n\n\noops\n");
    FAIL();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Invalid);
    EXPECT_EQ(e.message(), "env file line 9: expected KEY=VALUE");
  }
}

TEST(ParseEnvFile, TabAfterExportIsPartOfTheName) {
  auto pairs = parse_env_file("export\tA=1");
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, "export\tA");
}

}  // namespace
}  // namespace kyv_core::interp
