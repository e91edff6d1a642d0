// The git runner: the hardened command line and environment, the child's
// descriptors, progress and failure lines, the time limit killing every
// process of a run, bounded output, and the small helpers beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kyv_apps/app/git.h"
#include "kyv_core/clock.h"
#include "support/errors.h"
#include "support/scoped_env.h"

namespace kyv_apps::app::git {
namespace {

namespace fs = std::filesystem;
using kyv_test::message_of;

// A stand-in for git that records what it was started with and then acts
// as FAKE_MODE says.
constexpr const char* kFakeGit = R"(#!/bin/sh
d="$FAKE_OUT"
printf '%s\n' "$@" > "$d/argv"
/usr/bin/env > "$d/env"
ls /proc/self/fd > "$d/fds"
pwd > "$d/cwd"
case "$FAKE_MODE" in
  silent) exit 3 ;;
  lines) printf 'a\r\n   \nb  \n' >&2; exit 1 ;;
  warn) printf '  warning: x \n' >&2; printf 'out\377put'; exit 0 ;;
  sleep) sleep 1000 & echo $! > "$d/child"; wait ;;
  flood) yes 'noise noise noise noise noise noise noise' | head -c 104857600 >&2
         printf '\nthe last line\n' >&2; exit 1 ;;
  bigout) head -c 3000000 /dev/zero; exit 0 ;;
  signal) kill -9 $$ ;;
esac
exit 0
)";

// A file that cannot be opened gives an empty string, not an error. The time limit test relies on
// this: the stat file of a process that is gone reads as empty.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The newline that ends the text adds no extra element, so "0\n1\n" gives two entries, while blank
// lines in between are kept. Empty text gives an empty vector, so the .at(0) calls below throw if
// the fake git wrote nothing.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Linux shows one directory entry per live thread here, so comparing the count before and after a
// run reveals a helper thread that was left behind.
std::size_t task_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Gives each test its own directory with the fake git in it and points KYV_GIT_BIN there. A run
// leaves its records under out/, which the test reads back through out(); FAKE_MODE picks how the
// script behaves after writing them.
class GitRun : public ::testing::Test {
 protected:
  // out/ must exist before a run because the script redirects into it, and work/ because the run
  // starts there. The home directory is only named by run(), not created here.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kyv-gitrun-" + random_hex(6));
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "work");
    bin_ = dir_ / "git";
    // The temporary stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(bin_) << kFakeGit;
    fs::permissions(bin_, fs::perms::owner_all);
    env_.set("KYV_GIT_BIN", bin_.string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the same fetch in a chosen mode. A failed run leaves as an exception, which the tests
  // catch with message_of; the returned string is what the child wrote to stdout.
  std::string run(const std::string& mode, std::vector<std::string>* progress = nullptr,
                  kyv_core::clock::Clock& clock = kyv_core::clock::system(), EnvPairs extra = {}) {
    EnvPairs env = {{"FAKE_OUT", (dir_ / "out").string()}, {"FAKE_MODE", mode}};
    // The caller's pairs go in beside the FAKE_ ones, which is how the HOME case below reaches the
    // runner.
    env.insert(env.end(), extra.begin(), extra.end());
    return git(dir_ / "work", {"fetch", "--depth=1", "origin"}, env, dir_ / "home",
               [&](const std::string& l) {
                 if (progress) progress->push_back(l);
               },
               clock);
  }
  std::string out(const char* name) { return slurp(dir_ / "out" / name); }

  fs::path dir_;
  fs::path bin_;
  kyv_test::ScopedEnv env_;
};

// The script prints one argument per line, so comparing whole vectors pins the order as well as
// the content. The -c options have to stand before "fetch", since git takes its global options
// ahead of the subcommand.
TEST_F(GitRun, HardenedArgumentsThenTheCallers) {
  EXPECT_EQ(run("ok"), "");
  std::vector<std::string> want = {
      "-c", "core.hooksPath=/dev/null",  "-c", "protocol.file.allow=never",   "-c", "protocol.ext.allow=never",
      "-c", "protocol.allow=never",      "-c", "protocol.https.allow=always", "-c", "protocol.http.allow=always",
      "-c", "protocol.ssh.allow=always", "-c", "protocol.git.allow=always",   "-c", "submodule.recurse=false",
      "-c", "core.fsmonitor=false",      "-c", "credential.helper=",          "-c", "advice.detachedHead=false",
      "fetch", "--depth=1", "origin"};
  EXPECT_EQ(lines_of(out("argv")), want);
  // The child gets no PWD from the runner, so its shell prints the resolved directory. canonical()
  // resolves the expected side too, or a temporary directory behind a symbolic link would not
  // compare equal.
  EXPECT_EQ(fs::path(lines_of(out("cwd")).at(0)), fs::canonical(dir_ / "work"));
}

TEST_F(GitRun, EnvironmentIsExactlyTheTable) {
  // Set in this process only to be absent from the child: the exact comparison below fails if it
  // is passed on.
  env_.set("KYV_SOMETHING_OF_THE_DAEMON", "leak");
  struct Case {
    bool with_path;
    EnvPairs extra;
    std::string home;
  };
  const std::string home = (dir_ / "home").string();
  const Case cases[] = {
      {true, {}, home},
      {false, {}, home},
      {true, {{"HOME", "/caller/home"}}, "/caller/home"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that removing PATH lasts for one case. The third case needs PATH
    // back, because getenv must not return null when the expected list is built.
    kyv_test::ScopedEnv path;
    if (!c.with_path) path.unset("PATH");
    run("ok", nullptr, kyv_core::clock::system(), c.extra);
    std::vector<std::string> want = {"HOME=" + c.home,
                                     "GIT_TERMINAL_PROMPT=0",
                                     "GIT_CONFIG_NOSYSTEM=1",
                                     "GIT_CONFIG_GLOBAL=/dev/null",
                                     "GIT_ASKPASS=/bin/false",
                                     "SSH_ASKPASS=/bin/false",
                                     "LC_ALL=C"};
    if (c.with_path) want.push_back(std::string("PATH=") + std::getenv("PATH"));
    want.push_back("FAKE_OUT=" + (dir_ / "out").string());
    want.push_back("FAKE_MODE=ok");
    // The shell adds its own PWD; everything else is the runner's.
    auto got = lines_of(out("env"));
    std::erase_if(got, [](const std::string& l) { return l.starts_with("PWD=") || l.starts_with("OLDPWD="); });
    // Sorting makes the order irrelevant but keeps duplicates, so a second HOME beside the
    // caller's would still fail the comparison.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "with PATH " << c.with_path;
  }
}

TEST_F(GitRun, ChildInheritsOnlyItsThreeStreams) {
  // A descriptor the daemon left inheritable by mistake.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 does not set close-on-exec on the copy, and the original was opened without it, so both
  // would survive exec unless the runner deals with them. Number 77 lies well past the others,
  // which catches closing that stops at the first gap.
  ASSERT_GE(::dup2(leaked, 77), 0);
  run("ok");
  ::close(77);
  ::close(leaked);
  // ls itself holds one more: the directory it lists.
  EXPECT_EQ(lines_of(out("fds")), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// Each stderr line loses its trailing whitespace and blank lines are dropped, while leading spaces
// stay: "a\r" is reported as "git: a" and "  warning: x " as "git:   warning: x". On failure the
// last line that is left becomes the reason, or "no output" if there is none.
TEST_F(GitRun, ProgressAndFailureLines) {
  struct Case {
    std::string mode;
    std::vector<std::string> progress;
    std::string error;  // empty when the run succeeds
  };
  const Case cases[] = {
      {"lines", {"git: a", "git: b"}, "git fetch failed: b"},
      {"silent", {}, "git fetch failed: no output"},
      {"signal", {}, "git fetch failed: no output"},
      {"warn", {"git:   warning: x"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    std::string result;
    std::string msg = message_of([&] { result = run(c.mode, &got); });
    if (c.error.empty()) {
      // This is the text message_of gives when the callable returns without throwing.
      EXPECT_EQ(msg, "(no error)") << c.mode;
      // The script writes the byte 0377, which is not valid UTF-8. It comes back as the three
      // bytes of U+FFFD, the replacement character.
      EXPECT_EQ(result, "out\xEF\xBF\xBDput") << c.mode;
    } else {
      EXPECT_EQ(msg, c.error) << c.mode;
    }
    EXPECT_EQ(got, c.progress) << c.mode;
  }
}

// The limit is exclusive: exactly 600 seconds still passes and one nanosecond more does not. The
// fake clock lets the run reach it without waiting that long.
TEST_F(GitRun, LimitKillsTheWholeRun) {
  EXPECT_FALSE(over_limit(std::chrono::seconds(600)));
  EXPECT_TRUE(over_limit(std::chrono::seconds(600) + std::chrono::nanoseconds(1)));

  const std::size_t threads = task_count();
  kyv_core::clock::FakeClock clock;
  std::vector<std::string> progress;
  EXPECT_EQ(message_of([&] { run("sleep", &progress, clock); }), "git fetch took longer than 600s");
  EXPECT_TRUE(progress.empty());
  // The two bounds together say that the runner notices the limit only after passing it, and
  // overshoots by no more than one second of clock time.
  EXPECT_GT(clock.slept(), std::chrono::seconds(600));
  EXPECT_LE(clock.slept(), std::chrono::seconds(601));
  // The helper git started is gone too (at most a zombie awaiting init).
  const std::string child = lines_of(out("child")).at(0);
  // The state letter follows the program name, which stands in parentheses, so ") Z " matches a
  // zombie. An empty text means that the process is already gone.
  std::string stat = slurp("/proc/" + child + "/stat");
  if (!stat.empty()) {
    EXPECT_NE(stat.find(") Z "), std::string::npos) << stat;
  }
  EXPECT_EQ(task_count(), threads);
}

// Linux reports this high-water mark in KiB. It does not fall when memory is freed, so a
// difference of two readings shows growth beyond the earlier peak.
long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The flood is 100 MiB of 42-byte lines, about 2.5 million, followed by one last line. That line
// must still arrive as progress and as the reason for the failure, while memory may grow by less
// than 32 MiB.
TEST_F(GitRun, OutputIsBounded) {
  const long before = peak_rss_kib();
  std::size_t lines = 0;
  std::string last;
  std::string msg = message_of([&] {
    // Calls git directly to count the lines, since collecting them through run() would add to the
    // memory being measured.
    git(dir_ / "work", {"fetch"}, {{"FAKE_OUT", (dir_ / "out").string()}, {"FAKE_MODE", "flood"}}, dir_,
        [&](const std::string& l) {
          ++lines;
          last = l;
        });
  });
  EXPECT_EQ(msg, "git fetch failed: the last line");
  EXPECT_EQ(last, "git: the last line");
  EXPECT_LT(lines, 20000u);  // only the kept tail is read for progress
  EXPECT_LT(peak_rss_kib() - before, 32 * 1024);

  // Three million zero bytes are cut to kept_stdout without failing the run. Zero bytes are valid
  // UTF-8, so no replacement changes the size.
  EXPECT_EQ(run("bigout").size(), kept_stdout);
}

// A program that cannot be started is reported with the system's reason, apart from the "git fetch
// failed" of one that ran.
TEST_F(GitRun, MissingProgram) {
  env_.set("KYV_GIT_BIN", (dir_ / "no-such-git").string());
  EXPECT_EQ(message_of([&] { run("ok"); }), "cannot run git: No such file or directory");
}

TEST(GitHelpers, Redact) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@g.example:8443/o/r.git", "https://g.example:8443/o/r.git"},
      {"http://a@b@g.example/r", "http://g.example/r"},
      {"https://g.example/path@x/r.git", "https://g.example/path@x/r.git"},
      {"https://tok@g.example", "https://g.example"},
      {"https://u@g.example?x=1@y/r", "https://y/r"},
      {"ssh://git@g.example/r.git", "ssh://git@g.example/r.git"},
      {"git@g.example:o/r.git", "git@g.example:o/r.git"},
      {"git://u@g.example/r", "git://u@g.example/r"},
      {"HTTPS://u@g.example/r", "HTTPS://u@g.example/r"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact(in), want) << in;
}

TEST(GitHelpers, TempDir) {
  // Neither of the two levels exists yet, so make() has to create the missing parents.
  const fs::path parent = fs::temp_directory_path() / ("kyv-tmpdir-" + random_hex(6)) / "deep";
  fs::path seen;
  {
    TempDir a = TempDir::make(parent);
    TempDir b = TempDir::make(parent);
    seen = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), parent);
    const std::string name = a.path().filename().string();
    // Five characters of prefix and sixteen that differ between directories.
    EXPECT_EQ(name.size(), 5u + 16u);
    EXPECT_TRUE(name.starts_with(".tmp-"));
    struct stat st{};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    // The mask keeps the special bits too, so this demands exactly owner-only access with nothing
    // else set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // A file and nested directories make sure that dropping the object removes a tree, not just an
    // empty directory.
    std::ofstream(a.path() / "f") << "x";
    fs::create_directories(a.path() / "d" / "e");
    fs::remove_all(b.path());  // already gone: dropping it is quiet
  }
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_TRUE(fs::is_empty(parent));
  fs::remove_all(parent.parent_path());
}

}  // namespace
}  // namespace kyv_apps::app::git
