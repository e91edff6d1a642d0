/*
 * Checks how an exec request is put together from instance defaults, per-call options and the
 * guest's account data, without a daemon. Most tests fill an ExecDefaults and an ExecOptions and
 * hand them to merge, which calls detail::merge_request with a new FilesGuest, and then compare
 * fields of the returned Request. The guest answers from one fixed passwd text, so the expected
 * uids, homes and shells all trace back to those lines. No guest is shared between tests.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kyv_core/exec.h"

namespace kyv_core::exec {
namespace {

// getent finds nothing here, so an account can only come from /etc/passwd. No other path is
// served, so a group name cannot be resolved with this guest.
class FilesGuest : public user::Guest {
 public:
  std::optional<std::string> getent(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::string> read_file(std::string_view path) override {
    ++reads;
    if (path == "/etc/passwd") {
      // The accounts differ mainly in the last field, which the login cases depend on: a usable
      // shell, nologin, false and an empty one.
      return "root:x:0:0:root:/root:/bin/bash\n"
             "alice:x:1000:1000::/home/alice:/bin/zsh\n"
             "www-data:x:33:33::/var/www:/usr/sbin/nologin\n"
             "svc:x:40:40::/srv:/bin/false\n"
             "noshell:x:41:41::/n:\n";
    }
    return std::nullopt;
  }
  // Counts each read_file call, found or not, so zero means no account file was touched.
  int reads = 0;
};

using Env = std::map<std::string, std::string>;
using Argv = std::vector<std::string>;

// The default argv is what the argv checks below expect. term is the fallback for TERM, and
// nullopt means there is none.
Request merge(const spec::ExecDefaults& d, const ExecOptions& o, Argv argv = {"ls", "-l"},
              std::optional<std::string> term = std::nullopt) {
  FilesGuest g;
  return detail::merge_request(g, "web", argv, d, o, term);
}

TEST(BuildRequest, EmptyArgvFailsBeforeResolving) {
  FilesGuest g;
  ExecOptions o;
  // This user has no passwd line, so resolving first would read the file and report a different
  // error.
  o.user = "nobody";
  try {
    detail::merge_request(g, "web", {}, {}, o, std::nullopt);
    FAIL();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Invalid);
    EXPECT_EQ(e.message(), "exec needs a command");
  }
  EXPECT_EQ(g.reads, 0);
}

TEST(BuildRequest, OptionsEnvWinsOverDefaults) {
  spec::ExecDefaults d;
  d.env = {{"A", "1"}, {"B", "2"}};
  auto r = merge(d, ExecOptions().with_env("B", "3"));
  // A comes from the defaults, B from the option. With no user set, no HOME, USER or LOGNAME is
  // added.
  EXPECT_EQ(r.env, (Env{{"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(r.uid, 0u);
  EXPECT_FALSE(r.cwd);
  EXPECT_EQ(r.argv, (Argv{"ls", "-l"}));
  EXPECT_FALSE(r.interactive);
}

TEST(BuildRequest, UserFillsHomeUserLognameAndCwd) {
  ExecOptions o;
  o.user = "alice";
  auto r = merge({}, o);
  EXPECT_EQ(r.env, (Env{{"HOME", "/home/alice"}, {"LOGNAME", "alice"}, {"USER", "alice"}}));
  EXPECT_EQ(r.cwd, "/home/alice");
  EXPECT_EQ(r.uid, 1000u);
  EXPECT_EQ(r.gid, 1000u);

  // Variables already set are kept, wherever they came from.
  spec::ExecDefaults d;
  d.env = {{"USER", "fromdefaults"}};
  auto kept = merge(d, std::move(o).with_env("HOME", "/elsewhere"));
  // Account values only fill gaps: HOME came from the options and USER from the defaults, which
  // leaves LOGNAME to be filled.
  EXPECT_EQ(kept.env.at("HOME"), "/elsewhere");
  EXPECT_EQ(kept.env.at("USER"), "fromdefaults");
  EXPECT_EQ(kept.env.at("LOGNAME"), "alice");
  EXPECT_EQ(kept.cwd, "/home/alice");  // the home, not HOME, gives the directory
}

TEST(BuildRequest, UserChoice) {
  spec::ExecDefaults d;
  d.user = "alice";
  EXPECT_EQ(merge(d, {}).uid, 1000u);
  ExecOptions o;
  o.user = "33";
  // The option replaces the default user, and "33" is looked up by uid.
  EXPECT_EQ(merge(d, o).uid, 33u);
}

TEST(BuildRequest, UnknownNumericUser) {
  ExecOptions o;
  o.user = "1234";
  auto r = merge({}, o);
  EXPECT_EQ(r.uid, 1234u);
  // A number needs no passwd line: the gid takes the same value, and with no home known neither
  // HOME nor a directory is set.
  EXPECT_EQ(r.gid, 1234u);
  EXPECT_TRUE(r.env.empty());
  EXPECT_FALSE(r.cwd);
}

TEST(BuildRequest, UnknownUserFails) {
  ExecOptions o;
  o.user = "mallory";
  EXPECT_THROW(merge({}, o), error::Error);
}

TEST(BuildRequest, LoginShell) {
  struct Case {
    const char* name;
    std::optional<std::string> user;
    std::optional<bool> option_login;
    bool default_login;
    Argv want;
  };
  // "kyv" becomes $0 and the command becomes "$@", so its arguments reach exec without being
  // quoted again.
  const Argv tail = {"-l", "-c", "exec \"$@\"", "kyv", "ls", "-l"};
  auto with = [&](std::string shell) {
    Argv a{std::move(shell)};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // nologin and false could not run the command, so /bin/sh takes their place. An unset option
  // leaves the default in force, while an explicit false overrides it.
  const Case cases[] = {
      {"own_shell", "alice", true, false, with("/bin/zsh")},
      {"nologin", "www-data", true, false, with("/bin/sh")},
      {"false", "svc", true, false, with("/bin/sh")},
      {"no_shell", "noshell", true, false, with("/bin/sh")},
      {"no_user", std::nullopt, true, false, with("/bin/sh")},
      {"from_defaults", "alice", std::nullopt, true, with("/bin/zsh")},
      {"option_turns_it_off", "alice", false, true, Argv{"ls", "-l"}},
      {"off", "alice", std::nullopt, false, Argv{"ls", "-l"}},
  };
  for (const auto& c : cases) {
    spec::ExecDefaults d;
    d.login = c.default_login;
    ExecOptions o;
    o.user = c.user;
    o.login = c.option_login;
    EXPECT_EQ(merge(d, o).argv, c.want) << c.name;
  }
}

TEST(BuildRequest, LoginWithoutUserRunsAsRoot) {
  ExecOptions o;
  o.login = true;
  auto r = merge({}, o);
  EXPECT_EQ(r.uid, 0u);
  EXPECT_EQ(r.gid, 0u);
  // Root's passwd line names /bin/bash, but without a user its shell is not used.
  EXPECT_EQ(r.argv.front(), "/bin/sh");
}

TEST(BuildRequest, Terminal) {
  ExecOptions tty;
  tty.tty = true;
  tty.width = 100;
  // TERM is taken from the environment first, then from term, then from this fixed value. An empty
  // term still counts as given.
  EXPECT_EQ(merge({}, tty).env.at("TERM"), "xterm-256color");
  EXPECT_EQ(merge({}, tty, {"sh"}, "screen").env.at("TERM"), "screen");
  EXPECT_EQ(merge({}, tty, {"sh"}, "").env.at("TERM"), "");
  auto r = merge({}, ExecOptions(tty).with_env("TERM", "vt100"), {"sh"}, "screen");
  EXPECT_EQ(r.env.at("TERM"), "vt100");
  EXPECT_TRUE(r.interactive);
  EXPECT_EQ(r.width, 100);
  EXPECT_FALSE(r.height);
  EXPECT_FALSE(merge({}, {}, {"sh"}, "screen").env.contains("TERM"));
}

TEST(BuildRequest, WorkingDirectoryOrder) {
  spec::ExecDefaults d;
  d.cwd = "/srv";
  ExecOptions o;
  o.user = "alice";
  // An explicit directory, from the options or else the defaults, comes before the user's home.
  EXPECT_EQ(merge(d, o).cwd, "/srv");
  EXPECT_EQ(merge(d, ExecOptions(o).with_cwd("/tmp").with_cwd("/opt")).cwd, "/opt");
  EXPECT_EQ(merge({}, o).cwd, "/home/alice");
}

}  // namespace
}  // namespace kyv_core::exec
