// Git sources: the record's forms, URL and ref checks, credentials by
// secret name, which pushes concern a source, and random hex.
#include "kyv_apps/app/git.h"

#include <gtest/gtest.h>

#include <set>

#include "kyv_core/text.h"
#include "support/errors.h"

namespace kyv_apps::app::git {
namespace {

namespace record = kyv_core::record;
using kyv_test::message_of;

// Reads each value into a GitSource and writes it back, so the expected text pins the member order
// and what is left out: null, false and absent members vanish, while a missing ref is written as
// "main". An array is read by position, in the same order as the members. Unknown members are
// refused at the top level but ignored inside auth, where the members present decide the kind.
TEST(GitSource, ReadsAndWrites) {
  struct Case {
    std::string json;
    std::string want;  // the pretty text written back, or the message
  };
  const Case cases[] = {
      {R"({"url":"https://g.example/a.git"})", R"({"url":"https://g.example/a.git","ref":"main"})"},
      {R"({"submodules":false,"auth":null,"subdir":null,"ref":"v1","url":"u"})", R"({"url":"u","ref":"v1"})"},
      {R"({"url":"u","subdir":"app","submodules":true,"auth":{"username":"bot","token_secret":"gh"}})",
       R"({"url":"u","ref":"main","subdir":"app","auth":{"token_secret":"gh","username":"bot"},"submodules":true})"},
      {R"({"url":"u","auth":{"ssh_key_secret":"k","extra":1}})",
       R"({"url":"u","ref":"main","auth":{"ssh_key_secret":"k"}})"},
      // A token is tried before a key.
      {R"({"url":"u","auth":{"ssh_key_secret":"k","token_secret":"t"}})",
       R"({"url":"u","ref":"main","auth":{"token_secret":"t"}})"},
      {R"({"url":"u","auth":{"user":"x"}})", "data did not match any variant of untagged enum GitAuth"},
      {R"({"url":"u","auth":"t"})", "data did not match any variant of untagged enum GitAuth"},
      {R"(["u","dev",null,null,true])", R"({"url":"u","ref":"dev","submodules":true})"},
      {R"(["u","dev",null,null,true,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"ref":"main"})", "missing field `url`"},
      {R"({"url":"u","branch":"x"})",
       "unknown field `branch`, expected one of `url`, `ref`, `subdir`, `auth`, `submodules`"},
  };
  for (const auto& c : cases) {
    std::string got;
    // Result and message share one variable, so one expected column serves both outcomes. A syntax
    // error in a test's own JSON is a different exception type and is not caught here.
    try {
      got = record::to_json(record::from_json_value<GitSource>(nlohmann::json::parse(c.json)));
    } catch (const kyv_core::error::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// The reasons also show which check comes first. "ext::sh -c x" is refused for its space before
// the helper prefix is looked at, and "-u/r" for its dash before it counts as a path. Without a
// scheme, a colon ahead of any slash with text on both sides means ssh, so "host:o/r" passes while
// "a/b:c", "host:" and ":path" are local paths.
TEST(GitSource, Transports) {
  struct Case {
    std::string url;
    std::string want;  // https, http, ssh, git, or the reason
  };
  const std::string long_url = "https://h/" + std::string(2038, 'a');
  const Case cases[] = {
      {"https://github.com/o/r.git", "https"},
      {"http://h/r", "http"},
      {"git@github.com:o/r.git", "ssh"},
      {"ssh://git@h:2222/o/r", "ssh"},
      {"git+ssh://h/r", "ssh"},
      {"host:o/r", "ssh"},
      {"git://h/r", "git"},
      {"git://user@h/r", "git"},
      {long_url, "https"},
      {long_url + "a", "empty or too long"},
      {"", "empty or too long"},
      {"HTTPS://h/r", "only https, http, ssh and git URLs"},
      {"file:///srv/r", "no host"},
      {"ftp://h/r", "only https, http, ssh and git URLs"},
      {"https://user:pw@h/r", "credentials in the URL; store a token as an org secret instead"},
      {"http://user@h/r", "credentials in the URL; store a token as an org secret instead"},
      {"https:///r", "no host"},
      {"ssh://-oProxyCommand=x/r", "no host"},
      {"/srv/repo", "a local path; only remote repositories can be fetched"},
      {"./repo", "a local path; only remote repositories can be fetched"},
      {"a/b:c", "a local path; only remote repositories can be fetched"},
      {"host:", "a local path; only remote repositories can be fetched"},
      {":path", "a local path; only remote repositories can be fetched"},
      {"ext::sh -c x", "must not start with '-' or contain whitespace"},
      {"ext::sh", "transport helpers (ext::, fd::) are not allowed"},
      {"-u/r", "must not start with '-' or contain whitespace"},
      {"https://h/r\n", "must not start with '-' or contain whitespace"},
      {"https://h/r\xC2\xA0", "must not start with '-' or contain whitespace"},
      {"https://h/r\xC2\x9B", "must not start with '-' or contain whitespace"},
      {"@:x", "no host"},
  };
  // Indexed by the numeric value of what transport() returns, so the order here must follow that
  // enumeration.
  const char* names[] = {"https", "http", "ssh", "git"};
  for (const auto& c : cases) {
    std::string got;
    try {
      got = names[static_cast<int>(transport(c.url))];
    } catch (const kyv_core::error::Error& e) {
      got = e.message();
      // The message starts with the quoted URL. That part is checked once here and cut off, so the
      // table needs to hold only the reason.
      std::string prefix = "git URL " + kyv_core::text::quote(c.url) + ": ";
      EXPECT_TRUE(got.starts_with(prefix)) << got;
      // The min keeps substr from throwing when a message is shorter than the prefix; the case
      // then fails as an ordinary comparison.
      got = got.substr(std::min(prefix.size(), got.size()));
    }
    EXPECT_EQ(got, c.want) << c.url;
  }
}

TEST(GitSource, Refs) {
  // Bytes outside ASCII are fine, as are slashes between parts, and 255 characters is the longest
  // length accepted.
  for (std::string ok : std::vector<std::string>{"main", "feature/x", "v1.2.3", "refs/heads/dev", "caf\xC3\xA9", std::string(255, 'r')}) {
    EXPECT_EQ(message_of([&] { validate_ref(ok); }), "(no error)") << ok;
  }
  // Many of these mean something else to git: a leading dash looks like an option, ".." is a
  // range, ':' splits a refspec, and '~', '^' and "@{" select other commits. The last entry is one
  // character over the limit. The message only quotes the ref and gives no reason.
  for (std::string bad : std::vector<std::string>{"", "-x", "/x", ".x", "x/", "x.", "x.lock", "a..b", "a@{1}", "a//b", "a b", "a:b", "a~1",
                          "a^", "a*", "a?", "a[", "a\\b", "a\x7f", std::string(256, 'r')}) {
    EXPECT_EQ(message_of([&] { validate_ref(bad); }), "git ref " + kyv_core::text::quote(bad)) << bad;
  }
}

// The second case has both a bad URL and a bad ref, and the URL is the one reported. An inner "."
// in subdir passes, but a leading one does not.
TEST(GitSource, ChecksInOrder) {
  // Members not named here keep their defaults, so each case changes just what it is about.
  auto src = [](std::string url, std::string ref = "main") { return GitSource{.url = std::move(url), .ref = std::move(ref)}; };
  // Works on its own copy and returns it, so a case can be adjusted inside the table's
  // initializer.
  auto with = [](GitSource s, auto f) {
    f(s);
    return s;
  };
  struct Case {
    GitSource s;
    std::string want;
  };
  const std::string ok = "(no error)";
  // GitAuth without a kind is a token, which needs https, while a deploy key needs ssh. A username
  // may be neither empty nor contain ':', the character that separates name and password in HTTP
  // basic authentication.
  const Case cases[] = {
      {src("https://h/r"), ok},
      {src("/local", "bad ref"), "git URL \"/local\": a local path; only remote repositories can be fetched"},
      {src("https://h/r", "a..b"), "git ref \"a..b\""},
      {with(src("https://h/r"), [](GitSource& s) { s.subdir = "app/./web"; }), ok},
      {with(src("https://h/r"), [](GitSource& s) { s.subdir = "./app"; }),
       "subdir \"./app\": a relative path inside the repository"},
      {with(src("https://h/r"), [](GitSource& s) { s.subdir = "../app"; }),
       "subdir \"../app\": a relative path inside the repository"},
      {with(src("https://h/r"), [](GitSource& s) { s.subdir = "/app"; }),
       "subdir \"/app\": a relative path inside the repository"},
      {with(src("https://h/r"), [](GitSource& s) { s.subdir = ""; }), "subdir \"\": a relative path inside the repository"},
      {with(src("git@h:o/r"), [](GitSource& s) { s.auth = GitAuth{.secret = "tok"}; }),
       "token auth needs an https:// URL (a token is never sent in clear)"},
      {with(src("https://h/r"), [](GitSource& s) { s.auth = GitAuth{.secret = ".tok"}; }),
       "secret name \".tok\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {with(src("https://h/r"), [](GitSource& s) { s.auth = GitAuth{.secret = "tok", .username = "a:b"}; }),
       "git username \"a:b\""},
      {with(src("https://h/r"), [](GitSource& s) { s.auth = GitAuth{.secret = "tok", .username = ""}; }),
       "git username \"\""},
      {with(src("https://h/r"), [](GitSource& s) { s.auth = GitAuth{.kind = GitAuth::Kind::SshKey, .secret = "k"}; }),
       "a deploy key needs an SSH URL (ssh://... or git@host:owner/repo)"},
      {with(src("git@h:o/r"), [](GitSource& s) { s.auth = GitAuth{.kind = GitAuth::Kind::SshKey, .secret = "k y"}; }),
       "secret name \"k y\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {with(src("git@h:o/r"), [](GitSource& s) { s.auth = GitAuth{.kind = GitAuth::Kind::SshKey, .secret = "app.web.deploy-key"}; }),
       ok},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { (void)c.s.validate(); }), c.want) << c.s.url;
}

// A plain ref stands for a branch or a tag of that exact name, case included, whereas a ref given
// in full matches only itself and is not prefixed again.
TEST(GitSource, MatchesPush) {
  GitSource main{.url = "u", .ref = "main"};
  EXPECT_TRUE(main.matches_push("refs/heads/main"));
  EXPECT_TRUE(main.matches_push("refs/tags/main"));
  EXPECT_FALSE(main.matches_push("refs/heads/Main"));
  EXPECT_FALSE(main.matches_push("main"));
  GitSource dev{.url = "u", .ref = "refs/heads/dev"};
  EXPECT_TRUE(dev.matches_push("refs/heads/dev"));
  EXPECT_FALSE(dev.matches_push("refs/heads/refs/heads/dev"));
  // Forty hex digits, upper case too, name a fixed commit, so not even a branch with that very
  // name concerns this source.
  GitSource pinned{.url = "u", .ref = std::string(40, 'A')};
  EXPECT_FALSE(pinned.matches_push("refs/heads/" + std::string(40, 'A')));
  // Seven hex digits are too few to count as a commit, so this is treated as a branch name. A full
  // one has 40 or 64 digits; 39 is refused below.
  GitSource short_sha{.url = "u", .ref = "abc1234"};
  EXPECT_TRUE(short_sha.matches_push("refs/heads/abc1234"));
  EXPECT_TRUE(is_sha(std::string(64, 'f')));
  EXPECT_FALSE(is_sha(std::string(39, 'f')));
}

// The argument counts bytes and each gives two digits: 4 gives 8, 16 gives 32 and 0 gives an empty
// string.
TEST(RandomHex, LengthDigitsAndVariety) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string h = random_hex(4);
    ASSERT_EQ(h.size(), 8u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    seen.insert(h);
  }
  // Fifty draws of 32 bits hardly ever repeat, but a repeat is possible, so the bound leaves room
  // for a few.
  EXPECT_GT(seen.size(), 45u);
  EXPECT_EQ(random_hex(0), "");
  EXPECT_EQ(random_hex(16).size(), 32u);
}

}  // namespace
}  // namespace kyv_apps::app::git
