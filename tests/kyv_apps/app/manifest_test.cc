/*
 * Checks two helpers for a manifest's text: locate_any, which ties an error message to a line and
 * column, and unified_diff, which compares a current text with a proposed one. The search is
 * checked against a fixed table. The diff is checked against the installed `diff` command: the
 * fixture writes both texts to a temporary directory, runs the command on them and rewrites its
 * hunk headers into the form unified_diff uses, so that the two outputs compare as plain strings.
 * Missing final line ends and large inputs are compared with literal text instead.
 */
#include "kyv_apps/app/manifest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/paths.h"

namespace kyv_apps::app::manifest {
namespace {

TEST(Manifest, LocatesProblemsInTheText) {
  const std::string text =
      "services:\n"
      "  web:\n"
      "    image: nginx\n"
      "    portz: [80]\n"
      "  webapp:\n"
      "    image: app\n";
  struct Case {
    const char* message;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;
  };
  const Case cases[] = {
      {"yaml: mapping values are not allowed at line 3 column 12", 3, 12},
      {"bad thing at line 7, column 2", 7, 2},
      {"bad indent at line 9", 9, std::nullopt},
      {"services.web: unknown field `portz`, expected one of `image`, `ports`", 4, 5},
      {"service \"webapp\": image is required", 5, 3},
      {"service \"web\": ports clash", 2, 3},  // the word alone, not inside webapp
      {"secret \"missing\" is not defined", std::nullopt, std::nullopt},
      {"nothing quoted here", std::nullopt, std::nullopt},
      {"at line without a number \"image\"", 3, 5},
  };
  for (const auto& c : cases) {
    Problem p = locate_any(text, c.message);
    EXPECT_EQ(p.line, c.line) << c.message;
    EXPECT_EQ(p.column, c.column) << c.message;
    EXPECT_EQ(p.message, c.message);
  }
  // The rendered form shows the line but not the column; the JSON form has both and leaves out a
  // member that is not set.
  EXPECT_EQ(Problem({2, 3, "x"}).render(), "line 2: x");
  EXPECT_EQ(Problem({std::nullopt, std::nullopt, "x"}).render(), "x");
  EXPECT_EQ(Problem({std::nullopt, std::nullopt, "x"}).to_json().dump(),
            R"({"message":"x"})");
  EXPECT_EQ(Problem({4, 1, "y"}).to_json().dump(), R"({"column":1,"line":4,"message":"y"})");
}

class GnuDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kyv-diff-XXXXXX").string();
    // mkdtemp writes over the X's in the buffer it is given, so tmpl must be a mutable string and
    // names the real directory only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // diff -U3 of the two texts, with both counts written in every hunk
  // header.
  std::string reference(const std::string& a, const std::string& b) {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the command reads them.
    std::ofstream(dir_ / "a", std::ios::binary) << a;
    std::ofstream(dir_ / "b", std::ios::binary) << b;
    auto r = kyv_test::run_command("diff -U3 --label current --label proposed " + (dir_ / "a").string() + " " +
                                   (dir_ / "b").string());
    // diff exits with 1 when the texts differ, which is the usual case here; 2 means that it
    // failed.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.out;
    static const std::regex header(R"(^@@ -(\d+)(,\d+)? \+(\d+)(,\d+)? @@$)");
    std::string out;
    std::size_t at = 0;
    while (at < r.out.size()) {
      auto nl = r.out.find('\n', at);
      std::string line = r.out.substr(at, nl - at);
      at = nl == std::string::npos ? r.out.size() : nl + 1;
      std::smatch m;
      // diff leaves out a count of 1, so `@@ -1 +1 @@` becomes `@@ -1,1 +1,1 @@`. Groups 2 and 4
      // include their comma. Text inside a hunk begins with a space, `-` or `+`, so it cannot
      // match the anchored pattern.
      if (std::regex_match(line, m, header)) {
        line = "@@ -" + m[1].str() + (m[2].matched ? m[2].str() : ",1") + " +" + m[3].str() +
               (m[4].matched ? m[4].str() : ",1") + " @@";
      }
      out += line + "\n";
    }
    return out;
  }

  std::filesystem::path dir_;
};

std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  for (auto l : ls) out += std::string(l) + "\n";
  return out;
}

TEST_F(GnuDiff, HunksMatchDiff) {
  const std::string compose = lines({"services:", "  web:", "    image: nginx", "    ports:", "      - \"80:80\"",
                                     "    environment:", "      A: 1", "      B: 2", "  db:", "    image: postgres",
                                     "    volumes:", "      - data:/var/lib/postgresql", "volumes:", "  data: {}"});
  struct Case {
    const char* name;
    std::string a;
    std::string b;
  };
  // With three lines of context, two changes share a hunk while at most six unchanged lines lie
  // between them: 2 to 7 join, 2 to 8 split. The repeated and moved lines allow several equally
  // short edits, and unified_diff must pick the same one as diff.
  const std::vector<Case> cases = {
      {"one line changed", compose, [&] {
         auto s = compose;
         s.replace(s.find("nginx"), 5, "caddy");
         return s;
       }()},
      {"added at the end", compose, compose + "secrets:\n  s:\n    file: ./s\n"},
      {"removed at the start", compose, compose.substr(compose.find('\n') + 1)},
      {"everything new", "", compose},
      {"everything gone", compose, ""},
      {"two far changes make two hunks", lines({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}),
       lines({"x", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "y"})},
      {"a gap of six joins", lines({"1", "2", "3", "4", "5", "6", "7", "8"}),
       lines({"x", "2", "3", "4", "5", "6", "7", "y"})},
      {"a gap of seven splits", lines({"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
       lines({"x", "2", "3", "4", "5", "6", "7", "8", "y"})},
      {"repeated lines slide", lines({"a", "", "", "b", "", "c"}), lines({"a", "", "b", "", "", "", "c"})},
      {"moved block", lines({"a", "b", "c", "d", "e", "f"}), lines({"d", "e", "a", "b", "c", "f"})},
  };
  for (const auto& c : cases) EXPECT_EQ(unified_diff(c.a, c.b), reference(c.a, c.b)) << c.name;
}

TEST_F(GnuDiff, RandomTextsMatchDiff) {
  // A fixed seed repeats the same texts in every run. Six short words over at most 13 lines make
  // repeated lines common, which is where the choice between equal edits matters.
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"a", "b", "c", "", "  x: 1", "d"};
  auto text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) s += words[rng() % words.size()] + "\n";
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::string a = text();
    std::string b = rng() % 3 == 0 ? a : text();
    std::string got = unified_diff(a, b);
    // Besides the third of the rounds that copy a, two separate texts can come out equal by
    // chance, so the texts themselves are compared.
    if (a == b) {
      EXPECT_EQ(got, "");
      continue;
    }
    ASSERT_EQ(got, reference(a, b)) << "a:\n" << a << "b:\n" << b;
  }
}

TEST(Manifest, DiffTreatsAFinalLineEndAsNoLine) {
  // diff itself would report the missing line end here, so these results are written out. The
  // texts passed to reference() end every line with a newline.
  EXPECT_EQ(unified_diff("a\nb", "a\nb\n"), "");
  EXPECT_EQ(unified_diff("", ""), "");
  EXPECT_EQ(unified_diff("a", "b"), "--- current\n+++ proposed\n@@ -1,1 +1,1 @@\n-a\n+b\n");
  // An empty side has start 0 and count 0, not start 1.
  EXPECT_EQ(unified_diff("", "x\n"), "--- current\n+++ proposed\n@@ -0,0 +1,1 @@\n+x\n");
}

TEST(Manifest, DiffOfLargeTextsStaysLinear) {
  // Texts with no line in common: a quadratic path table would hold
  // billions of entries.
  std::string a;
  std::string b;
  for (int i = 0; i < 20000; ++i) {
    a += "a" + std::to_string(i) + "\n";
    b += "b" + std::to_string(i) + "\n";
  }
  auto d = unified_diff(a, b);
  EXPECT_TRUE(d.starts_with("--- current\n+++ proposed\n@@ -1,20000 +1,20000 @@\n-a0\n"));
}

}  // namespace
}  // namespace kyv_apps::app::manifest
