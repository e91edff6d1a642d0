// The article before "kyv" in what people read: "a kyv", never "an kyv",
// in every string literal of the sources (adjacent literals joined, as the
// compiler joins them) and in the built guide, tool descriptions and server
// instructions.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kyv_daemon/guide.h"
#include "kyv_daemon/registry.h"

namespace {

namespace fs = std::filesystem;

// Where `text` says "an kyv" as words (any case); "can kyv" is not one.
bool says_an_kyv(std::string_view text) {
  std::string low(text);
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = low.find("an kyv"); at != std::string::npos; at = low.find("an kyv", at + 1)) {
    if (at == 0 || !std::isalnum(static_cast<unsigned char>(low[at - 1]))) return true;
  }
  return false;
}

// The string literals of a C++ source, adjacent ones joined. Comments and
// character literals are skipped; escapes are kept as written except that a
// backslash-newline continues the literal.
std::vector<std::string> literals_of(const std::string& s) {
  std::vector<std::string> out;
  bool joining = false;  // only blanks and comments since the last literal
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      i = s.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const auto e = s.find("*/", i + 2);
      i = e == std::string::npos ? n : e + 2;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(s[i - 1])))) {
      for (++i; i < n && s[i] != '\''; ++i)
        if (s[i] == '\\') ++i;
      ++i;
      joining = false;
      continue;
    }
    if (c == 'R' && i + 1 < n && s[i + 1] == '"') {
      const auto open = s.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      const auto e = s.find(close, open + 1);
      const std::string body = s.substr(open + 1, (e == std::string::npos ? n : e) - open - 1);
      if (joining && !out.empty()) out.back() += body;
      else out.push_back(body);
      joining = true;
      i = e == std::string::npos ? n : e + close.size();
      continue;
    }
    if (c == '"') {
      std::string body;
      for (++i; i < n && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < n) {
          if (s[i + 1] == '\n') {
            ++i;
            continue;
          }
          body += s[i++];
        }
        body += s[i];
      }
      ++i;
      if (joining && !out.empty()) out.back() += body;
      else out.push_back(body);
      joining = true;
      continue;
    }
    joining = false;
    ++i;
  }
  return out;
}

TEST(UserText, TheReaderJoinsAdjacentLiteralsAndSkipsComments) {
  const std::string src =
      "// an kyv in a comment\n"
      "auto a = \"from an \"\n  /* gap */ \"kyv.yaml\";\n"
      "auto b = R\"x(raw \"an\" kyv)x\";\n"
      "char q = '\"'; auto c = \"scan kyv\";\n";
  const auto got = literals_of(src);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "from an kyv.yaml");
  EXPECT_TRUE(says_an_kyv(got[0]));
  EXPECT_EQ(got[1], "raw \"an\" kyv");
  EXPECT_EQ(got[2], "scan kyv");
  EXPECT_FALSE(says_an_kyv(got[2]));
  EXPECT_TRUE(says_an_kyv("An kyv account"));
}

TEST(UserText, NoSourceLiteralSaysAnKyv) {
  const fs::path root = fs::path(KYV_SOURCE_DIR) / "src";
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".cc" && ext != ".h" && ext != ".md")) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    ++files;
    if (ext == ".md") {
      EXPECT_FALSE(says_an_kyv(ss.str())) << e.path();
      continue;
    }
    for (const auto& lit : literals_of(ss.str())) EXPECT_FALSE(says_an_kyv(lit)) << e.path() << ": " << lit;
  }
  EXPECT_GT(files, 100u);
}

TEST(UserText, TheGuideToolsAndInstructionsNeverSayAnKyv) {
  std::size_t n = 0;
  const auto* topics = kyv_daemon::daemon::guide::topics(n);
  ASSERT_GT(n, 0u);
  for (std::size_t i = 0; i < n; ++i) EXPECT_FALSE(says_an_kyv(topics[i].second)) << topics[i].first;
  auto r = kyv_daemon::daemon::registry(std::make_shared<kyv_daemon::daemon::Daemon>());
  ASSERT_FALSE(r->tools.empty());
  for (const auto& t : r->tools) EXPECT_FALSE(says_an_kyv(t.describe().dump())) << t.name;
  ASSERT_TRUE(r->instructions);
  EXPECT_FALSE(says_an_kyv(*r->instructions));
}

}  // namespace
