/*
 * Pins how a list of words becomes the one command-line string an OCI image takes, and which lists
 * are refused. quote is checked first on single words, then oci_command_line, which gives either
 * the whole line or an error text. check_oci_command comes last: it joins entrypoint and command,
 * runs them through the same rules and puts the service name in front of the error.
 */
#include "kyv_core/plan/oci.h"

#include <gtest/gtest.h>

namespace kyv_core::plan::oci {
namespace {

using Words = std::vector<std::string>;

// Double quotes are the usual wrapping, and single quotes take over once the word itself holds a
// double quote. An empty word has to be written as a quoted pair, or the argument would vanish
// from the line.
TEST(OciQuote, BareQuotedAndEmptyWords) {
  EXPECT_EQ(quote("nginx"), "nginx");
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("daemon off;"), "\"daemon off;\"");
  EXPECT_EQ(quote("it's"), "\"it's\"");
  EXPECT_EQ(quote("say \"hi\""), "'say \"hi\"'");
  // The literal is split before the b because a hex escape swallows every hex digit after it, and
  // b is one.
  EXPECT_EQ(quote("a\xc2\xa0" "b"), "\"a\xc2\xa0" "b\"");  // a no-break space counts as a space
}

TEST(OciCommandLine, Lines) {
  struct Case {
    Words words;
    std::string want;
  };
  // The string itself holds two backslashes before the n. Inside the double quotes the shell turns
  // them into one, printf %b then reads \n as a line break, and eval runs the two-line script.
  const std::string script_ab = "sh -c 'eval \"$(printf %b \"echo a\\\\necho b\")\"'";
  const Case cases[] = {
      {{}, ""},
      {{"nginx", "-g", "daemon off;"}, "nginx -g \"daemon off;\""},
      {{"echo", "it's"}, "echo \"it's\""},
      {{"echo", "say \"hi\""}, "echo 'say \"hi\"'"},
      {{"echo", ""}, "echo \"\""},
      {{"sh", "-c", "echo a\necho b"}, script_ab},
      {{"/bin/bash", "-e", "-o", "pipefail", "-c", "a\nb"},
       "/bin/bash -e -o pipefail -c 'eval \"$(printf %b \"a\\\\nb\")\"'"},
      {{"env", "FOO=1", "sh", "-c", "a\nb"}, "env FOO=1 sh -c 'eval \"$(printf %b \"a\\\\nb\")\"'"},
      {{"sh", "-ec", "a\r\nb"}, "sh -ec 'eval \"$(printf %b \"a\\\\r\\\\nb\")\"'"},
      // Both quote kinds on one line, and every character the outer shell
      // would expand, become octal escapes.
      {{"sh", "-c", "echo \"it's\" $HOME `id` \\"},
       "sh -c 'eval \"$(printf %b \"echo \\\\0042it\\\\0047s\\\\0042 \\\\0044HOME \\\\0140id\\\\0140 \\\\0134\")\"'"},
  };
  for (const auto& c : cases) {
    auto got = oci_command_line(c.words);
    ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(OciCommandLine, Refusals) {
  const std::string line_break =
      "argument \"a\\nb\" has a line break, which an OCI command line cannot carry. Only the script of `sh -c "
      "SCRIPT` (or bash, ash, dash, zsh, ksh) may span lines; put the text in a file or pass it through such a shell";
  const std::string both =
      "argument \"'\\\"\" has both ' and \" in it, which an OCI command line cannot carry; use `sh -c SCRIPT` (kyv "
      "rewrites a shell script) or a file";
  struct Case {
    Words words;
    std::string want;
  };
  const Case cases[] = {
      {{"bash", "--norc", "-c", "a\nb"}, line_break},  // the search stops at --norc
      {{"sh", "-c"}, ""},                              // no script, nothing to refuse
      {{"echo", "a\nb"}, line_break},
      {{"echo", "'\""}, both},
      {{"echo", "'\"", "a\nb"}, both},  // the first failing word decides
      {{"sh", "x", "-c", "a\nb"}, line_break},
      {{"sh", "-c", "ok", "a\nb"}, line_break},  // only the word after -c is the script
  };
  for (const auto& c : cases) {
    auto got = oci_command_line(c.words);
    // An empty want marks a list that must be accepted.
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), c.want);
  }
  // A line break wins over both quote kinds in one non-script word.
  auto mixed = oci_command_line({"echo", "'\"\n"});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(mixed.error().find("has a line break") != std::string::npos);
}

TEST(CheckOciCommand, OnlyOciImagesAreChecked) {
  Words multi{"echo", "a\nb"};
  auto refused = check_oci_command("w\"eb", "docker:nginx", std::nullopt, multi);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("service \"w\\\"eb\": argument \"a\\nb\" has a line break")) << *refused;
  // The shell and -c come from the entrypoint and the script from the command, so this passes only
  // if both are joined before the check.
  EXPECT_TRUE(check_oci_command("web", "docker:nginx", Words{"sh", "-c"}, Words{"a\nb"}) == std::nullopt);
  EXPECT_EQ(check_oci_command("web", "images:debian/12", std::nullopt, multi), std::nullopt);
  // The scheme is matched by exact case, so this image is not treated as an OCI one.
  EXPECT_EQ(check_oci_command("web", "Docker:nginx", std::nullopt, multi), std::nullopt);
  EXPECT_EQ(check_oci_command("web", "debian/12", std::nullopt, multi), std::nullopt);
  EXPECT_TRUE(check_oci_command("web", "registry:app", std::nullopt, multi).has_value());
}

}  // namespace
}  // namespace kyv_core::plan::oci
