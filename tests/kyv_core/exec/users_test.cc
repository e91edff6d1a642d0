/*
 * Checks how a user spec such as "alice", "1001" or "alice:staff" is turned into a uid, gid, home
 * and shell. The small parsers are tried on tables of input first, then file_entry and
 * resolve_user run against a FakeGuest that holds its getent answers and files in memory. Names
 * are looked up through getent and the account files, and a getent line counts only if it belongs
 * to the key that was asked for. Each guest starts empty, so a test states every source it relies
 * on.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kyv_core/exec.h"

namespace kyv_core::exec {
namespace {

using user::Guest;

// A guest whose getent answers and files are given; it records what was
// asked.
class FakeGuest : public Guest {
 public:
  std::map<std::string, std::string> getent_answers;  // "db key" -> line
  // Answers every passwd question with the first entry, as getent does for
  // a key that looks like an option.
  std::optional<std::string> getent_all_passwd;
  // Maps a path to its whole content. A path not listed reads as nullopt, which is how a guest
  // without that file is modelled.
  std::map<std::string, std::string> files;
  // Questions in the order they came, as "getent passwd alice" or "read /etc/passwd".
  std::vector<std::string> asked;

  std::optional<std::string> getent(std::string_view db, std::string_view key) override {
    std::string q = std::string(db) + " " + std::string(key);
    // Recorded before the lookup, so questions that find nothing show up too.
    asked.push_back("getent " + q);
    // Takes priority over getent_answers, but for passwd only; group questions still go to the
    // map.
    if (db == "passwd" && getent_all_passwd) return getent_all_passwd;
    auto it = getent_answers.find(q);
    if (it == getent_answers.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> read_file(std::string_view path) override {
    asked.push_back("read " + std::string(path));
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// Some lines are bad on purpose: broken has a uid that is not a number and short has six fields
// instead of seven. The blanks around alice must be trimmed, and bob's shell is empty.
const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "  alice:x:1000:1000:Alice:/home/alice:/bin/zsh  \n"
    "broken:x:abc:1:bad uid:/:/bin/sh\n"
    "short:x:5:5:six:fields\n"
    "bob:x:1001:1001::/home/bob:\n"
    "www-data:x:33:33:www:/var/www:/usr/sbin/nologin\n";

// nogid and weird can be found by name but give no usable gid, so asking for them must fail like
// an unknown group.
const char* kGroup =
    "root:x:0:\n"
    "staff:x:50:alice\n"
    "nogid:x:\n"
    "weird:x:notanumber:\n";

TEST(ParseId, NumbersAndNames) {
  struct Case {
    const char* part;
    std::optional<std::uint32_t> want;
  };
  // One leading plus is accepted, a minus is not. 4294967295 is the largest 32-bit value; one more
  // gives nothing instead of wrapping round to 0, which would be root. Leading zeros do not mean
  // octal.
  const Case cases[] = {
      {"0", 0u},        {"1000", 1000u},   {"+5", 5u},          {"4294967295", 4294967295u},
      {"4294967296", {}}, {"-5", {}},      {"+", {}},           {"-", {}},
      {"", {}},         {"12a", {}},       {"++5", {}},         {" 5", {}},
      {"alice", {}},    {"007", 7u},
  };
  for (const auto& c : cases) EXPECT_EQ(user::parse_id(c.part), c.want) << c.part;
}

TEST(ParsePasswd, Lines) {
  auto bob = parse_passwd("bob:x:1001:1001::/home/bob:");
  ASSERT_TRUE(bob);
  // The empty seventh field becomes an absent shell, not an empty string.
  EXPECT_EQ(*bob, (GuestUser{"bob", 1001, 1001, "/home/bob", std::nullopt}));

  // Surrounding blanks and the CRLF are dropped, and an eighth field is ignored without becoming
  // part of the shell.
  auto alice = parse_passwd("  alice:x:1000:100:A:/home/alice:/bin/zsh:extra\r\n");
  ASSERT_TRUE(alice);
  EXPECT_EQ(*alice, (GuestUser{"alice", 1000, 100, "/home/alice", "/bin/zsh"}));

  // An empty name is kept as "", unlike an empty home, which becomes absent.
  auto empty_name = parse_passwd(":x:1:2:::");
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(empty_name->name, "");
  EXPECT_FALSE(empty_name->home);

  for (const char* bad : {"short:x:5:5:six:fields", "broken:x:abc:1::/:/bin/sh",
                          "g:x:1:-1::/:/bin/sh", "", "justtext"}) {
    EXPECT_FALSE(parse_passwd(bad)) << bad;
  }
}

TEST(GetentAnswer, MatchesOnlyTheKeyAskedFor) {
  struct Case {
    const char* answer;
    const char* key;
    bool want;
  };
  // A key matches the first field as text or the third as a number, so "+0" matches root's 0.
  // "staff" alone has no third field, so "50" cannot match it.
  const Case cases[] = {
      {"alice:x:1000:1000::/home/alice:/bin/sh", "alice", true},
      {"root:x:0:0:root:/root:/bin/bash", "-sfiles", false},  // getent listed everything
      {"root:x:0:0:root:/root:/bin/bash", "alicia", false},
      {"root:x:0:0:root:/root:/bin/bash", "0", true},
      {"root:x:0:0:root:/root:/bin/bash", "+0", true},
      {"daemon:x:1:1::/:/bin/sh", "0", false},
      {"staff:x:50:alice", "staff", true},
      {"staff:x:50:alice", "50", true},
      {"staff", "50", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user::getent_answer_matches(c.answer, c.key), c.want) << c.answer << " / " << c.key;
  }
}

TEST(FileEntry, ByNameOrUid) {
  FakeGuest g;
  g.files["/etc/passwd"] = kPasswd;
  EXPECT_EQ(user::file_entry(g, "alice")->uid, 1000u);
  EXPECT_EQ(user::file_entry(g, "1001")->name, "bob");
  // "+33" is read as the number 33 and compared with the uid field.
  EXPECT_EQ(user::file_entry(g, "+33")->name, "www-data");
  EXPECT_FALSE(user::file_entry(g, "broken"));  // unparsable lines are skipped
  EXPECT_FALSE(user::file_entry(g, "short"));
  EXPECT_FALSE(user::file_entry(g, "nobody"));
  // A guest with no passwd file gives no entry rather than an error.
  FakeGuest none;
  EXPECT_FALSE(user::file_entry(none, "root"));
}

// One spec with the sources available to it. name becomes part of the test's name, so it must be
// unique and use only letters, digits and underscores.
struct ResolveCase {
  const char* name;
  const char* spec;
  bool with_files;
  bool with_getent;
  GuestUser want;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, Spec) {
  const auto& c = GetParam();
  FakeGuest g;
  if (c.with_files) {
    g.files["/etc/passwd"] = kPasswd;
    g.files["/etc/group"] = kGroup;
  }
  if (c.with_getent) {
    // carol and devs are in neither file, so resolving them shows that getent was used.
    g.getent_answers["passwd carol"] = "carol:x:2000:2000::/home/carol:/bin/bash";
    g.getent_answers["group devs"] = "devs:x:3000:carol";
  }
  EXPECT_EQ(user::resolve_user(g, "web", c.spec), c.want);
}

// For "alice:staff" the passwd line gives 1000 and 1000, then staff's 50 replaces the gid. For
// "carol:staff" getent knows carol but not staff, so the gid comes from the group file. A bare
// number with no entry serves as both uid and gid and leaves the other fields absent.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"root_by_number", "0", true, false, {"root", 0, 0, "/root", "/bin/bash"}},
        ResolveCase{"root_without_passwd", "0", false, false, {std::nullopt, 0, 0, {}, {}}},
        ResolveCase{"unknown_number", "1234", true, false, {std::nullopt, 1234, 1234, {}, {}}},
        ResolveCase{"name_from_file", "alice", true, false,
                    {"alice", 1000, 1000, "/home/alice", "/bin/zsh"}},
        ResolveCase{"name_with_numeric_group", "alice:1000", true, false,
                    {"alice", 1000, 1000, "/home/alice", "/bin/zsh"}},
        ResolveCase{"name_with_group_name", "alice:staff", true, false,
                    {"alice", 1000, 50, "/home/alice", "/bin/zsh"}},
        ResolveCase{"number_with_group_name", "1001:staff", true, false,
                    {"bob", 1001, 50, "/home/bob", std::nullopt}},
        ResolveCase{"name_from_getent", "carol", false, true,
                    {"carol", 2000, 2000, "/home/carol", "/bin/bash"}},
        ResolveCase{"group_from_getent", "carol:devs", false, true,
                    {"carol", 2000, 3000, "/home/carol", "/bin/bash"}},
        ResolveCase{"getent_known_but_group_from_file", "carol:staff", true, true,
                    {"carol", 2000, 50, "/home/carol", "/bin/bash"}},
        ResolveCase{"numeric_group_with_plus", "0:+7", true, false,
                    {"root", 0, 7, "/root", "/bin/bash"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveUser, NumericUserNeverAsksGetent) {
  FakeGuest g;
  g.files["/etc/passwd"] = kPasswd;
  user::resolve_user(g, "web", "0");
  // The whole list is compared, so this also requires that the file is read just once.
  EXPECT_EQ(g.asked, (std::vector<std::string>{"read /etc/passwd"}));
}

TEST(ResolveUser, Failures) {
  struct Case {
    const char* spec;
    const char* message;
  };
  // The message names only the part that failed. "alice:staff:x" is split at its first colon,
  // which makes "staff:x" the group.
  const Case cases[] = {
      {"nobody", "no such user nobody in web"},
      {"-5", "no such user -5 in web"},  // a sign makes it a name
      {"alice:nogroup", "no such group nogroup in web"},
      {"alice:nogid", "no such group nogid in web"},
      {"alice:weird", "no such group weird in web"},
      {"alice:staff:x", "no such group staff:x in web"},
  };
  for (const auto& c : cases) {
    FakeGuest g;
    g.files["/etc/passwd"] = kPasswd;
    g.files["/etc/group"] = kGroup;
    try {
      user::resolve_user(g, "web", c.spec);
      ADD_FAILURE() << c.spec << " resolved";
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Invalid) << c.spec;
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// getent treats "-sfiles" as an option and lists every entry, root first:
// that answer must not make the user root.
TEST(ResolveUser, GetentAnswerForAnotherEntryIsIgnored) {
  FakeGuest g;
  g.getent_all_passwd = "root:x:0:0:root:/root:/bin/bash";
  g.files["/etc/passwd"] = kPasswd;
  try {
    auto u = user::resolve_user(g, "web", "-sfiles");
    ADD_FAILURE() << "resolved to uid " << u.uid;
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "no such user -sfiles in web");
  }
  // The same getent answer for the name it does belong to is taken.
  EXPECT_EQ(user::resolve_user(g, "web", "root").uid, 0u);
}

TEST(ResolveUser, GetentGroupAnswerForAnotherGroupFallsBackToFile) {
  FakeGuest g;
  g.files["/etc/passwd"] = kPasswd;
  g.files["/etc/group"] = kGroup;
  // Root's line is given as the answer for staff. Taking it would yield gid 0; the name does not
  // match, so the file's 50 is used.
  g.getent_answers["group staff"] = "root:x:0:";
  EXPECT_EQ(user::resolve_user(g, "web", "alice:staff").gid, 50u);
}

}  // namespace
}  // namespace kyv_core::exec
