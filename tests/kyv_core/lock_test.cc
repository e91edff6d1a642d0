/*
 * Takes named locks on files below a temporary runtime directory and checks where the files land,
 * their modes, how waiting ends and when a lock is let go. A lock lasts as long as its NameLock
 * object, so tests keep it in a variable where it must stay held and drop the result where acquire
 * should throw. Contention comes from a second acquire in the same process, from a hook that frees
 * the holder during a wait, or from a forked child. Fake clocks replace real sleeping, so even a
 * 900 s wait ends quickly and its slept total can be compared exactly.
 */
#include "kyv_core/lock.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::lock {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fake clock that runs a hook on every sleep, so a test can release a
// holder while another acquisition polls.
class HookClock : public clock::Clock {
 public:
  clock::TimePoint now() override { return fake.now(); }
  void sleep_for(clock::Duration d) override {
    // The fake time moves before the hook runs, so the hook sees this sleep already counted.
    fake.sleep_for(d);
    ++sleeps;
    // Runs on the thread inside acquire, with a count that starts at 1, so whatever the hook
    // releases is free for the very next attempt.
    if (on_sleep) on_sleep(sleeps);
  }
  long long unix_seconds() override { return fake.unix_seconds(); }

  clock::FakeClock fake;
  int sleeps = 0;
  std::function<void(int)> on_sleep;
};

// Collects the path given to each wait callback. The closure keeps `this`, so the log must outlive
// the acquire call that uses it.
struct WaitLog {
  std::vector<fs::path> calls;
  NameLock::OnWait fn() {
    return [this](const fs::path& p) { calls.push_back(p); };
  }
};

// Each test gets its own runtime directory.
class NameLockTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("XDG_RUNTIME_DIR", tmp.path().string()); }
  // Joins the text unescaped, so a case about escaping must pass the escaped form: "a%2Fb" gives
  // kyv/default/a%2Fb.lock.
  fs::path lock_file(const std::string& project, const std::string& name) const {
    return tmp.path() / "kyv" / project / (name + ".lock");
  }

  kyv_test::TempDir tmp;
  kyv_test::ScopedEnv env;
  // Fresh for each test, so slept() counts only that test's waiting.
  clock::FakeClock clock;
};

TEST(NameLockPaths, FollowTheRuntimeDirectory) {
  kyv_test::TempDir tmp;
  const fs::path xdg = tmp.path() / "run";
  const fs::path tmpdir = tmp.path() / "tmp";
  fs::create_directories(tmpdir);
  const fs::path fallback = tmpdir / fmt::format("kyv-{}", getuid());
  fs::create_directories(xdg);
  // Set explicitly so that the umask cannot decide whether this directory counts as private.
  fs::permissions(xdg, fs::perms::owner_all);
  const fs::path open_to_all = tmp.path() / "open";
  fs::create_directories(open_to_all);
  fs::permissions(open_to_all, fs::perms::all);
  const fs::path group_writable = tmp.path() / "group";
  fs::create_directories(group_writable);
  // Mode 0770: others have no access here, which shows that group access alone is enough to rule a
  // directory out.
  fs::permissions(group_writable, fs::perms::owner_all | fs::perms::group_all);
  std::ofstream(tmp.path() / "file") << "x";
  struct Case {
    // nullopt unsets the variable, while "" sets it to nothing; both must lead to the fallback.
    std::optional<std::string> xdg;
    fs::path want;
  };
  const Case cases[] = {
      {xdg.string(), xdg / "kyv/default/web.lock"},
      {"", fallback / "kyv/default/web.lock"},
      {std::nullopt, fallback / "kyv/default/web.lock"},
      // A runtime directory that is not ours alone, not a directory, not
      // there or not absolute is passed over for the checked fallback.
      {open_to_all.string(), fallback / "kyv/default/web.lock"},
      {group_writable.string(), fallback / "kyv/default/web.lock"},
      {(tmp.path() / "file").string(), fallback / "kyv/default/web.lock"},
      {(tmp.path() / "missing").string(), fallback / "kyv/default/web.lock"},
      {"relative/run", fallback / "kyv/default/web.lock"},
  };
  for (const auto& c : cases) {
    kyv_test::ScopedEnv env;
    env.set("TMPDIR", tmpdir.string());
    if (c.xdg)
      env.set("XDG_RUNTIME_DIR", *c.xdg);
    else
      env.unset("XDG_RUNTIME_DIR");
    clock::FakeClock clock;
    // The lock is dropped at the end of each round. The fallback cases share one file, so a lock
    // kept longer would make the next case time out.
    auto lock = NameLock::acquire("default", "web", 1s, nullptr, clock);
    EXPECT_EQ(lock.path(), c.want);
    EXPECT_TRUE(fs::is_regular_file(c.want));
  }
  // The shared temporary directory holds a private directory.
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_FALSE(fs::exists(open_to_all / "kyv"));
  EXPECT_FALSE(fs::exists(group_writable / "kyv"));
}

TEST(NameLockPaths, RefusesAForeignOrSymlinkedTemporaryDirectory) {
  kyv_test::TempDir tmp;
  // The name is predictable, kyv-1000 for uid 1000, so the test can put something there before
  // acquire looks.
  const fs::path fallback = tmp.path() / fmt::format("kyv-{}", getuid());
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  kyv_test::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string()).unset("XDG_RUNTIME_DIR");
  clock::FakeClock clock;

  fs::create_directory_symlink(elsewhere, fallback);
  EXPECT_THROW(NameLock::acquire("default", "web", 0s, nullptr, clock), error::Error);
  // Refusing is not enough: nothing may have been created through the link first.
  EXPECT_FALSE(fs::exists(elsewhere / "kyv"));
  // Removes the link itself and leaves its target, which frees the name for the real directory
  // below.
  fs::remove(fallback);

  fs::create_directory(fallback);
  // Any id but our own will do. Only root can give a directory away, so other users skip from
  // here, with the symlink half already checked.
  const uid_t other = getuid() + 4242;
  if (getuid() != 0 || ::chown(fallback.c_str(), other, other) != 0) {
    GTEST_SKIP() << "needs root to give the directory another owner";
  }
  try {
    NameLock::acquire("default", "web", 0s, nullptr, clock);
    ADD_FAILURE() << "a directory of another user was used";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Io);
    EXPECT_NE(e.message().find("not a directory owned by user"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(fs::exists(fallback / "kyv"));
}

TEST_F(NameLockTest, NamesCannotLeaveTheLockDirectory) {
  struct Case {
    std::string project, name;
    fs::path want;
  };
  // A dot is escaped only in first place, a slash everywhere, so "../x" becomes "%2E.%2Fx", a
  // single path component that is not "..". The percent sign is escaped as well, which keeps a
  // name that already contains "%2F" apart from one with a real slash.
  const Case cases[] = {
      {"..", "..", lock_file("%2E.", "%2E.")},
      {"../x", "../../evil", lock_file("%2E.%2Fx", "%2E.%2F..%2Fevil")},
      {"default", "a/b", lock_file("default", "a%2Fb")},
      {"default", "50%", lock_file("default", "50%25")},
      {"kyv-team", "web.1_x", lock_file("kyv-team", "web.1_x")},
  };
  for (const auto& c : cases) {
    auto lock = NameLock::acquire(c.project, c.name, 0s, nullptr, clock);
    EXPECT_EQ(lock.path(), c.want) << c.project << " " << c.name;
  }
}

TEST_F(NameLockTest, DirectoriesAreMadePrivateAndFilesOwnerOnly) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    // A fatal assertion cannot be used in a lambda that returns a value. If lstat fails, the
    // zeroed struct yields mode 0 and the caller's comparison fails too.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  {
    // The inner scope frees the lock, since the acquire further down asks for the same name with
    // no time to wait.
    auto lock = NameLock::acquire("default", "web", 0s, nullptr, clock);
    EXPECT_EQ(mode(tmp.path() / "kyv"), 0700u);
    EXPECT_EQ(mode(tmp.path() / "kyv/default"), 0700u);
    EXPECT_EQ(mode(lock.path()), 0600u);
  }
  // What an earlier version left wider is narrowed.
  fs::permissions(tmp.path() / "kyv", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  // Mode 0644. The file now exists, so a mode passed only at creation would leave it like this.
  fs::permissions(lock_file("default", "web"), fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
  auto lock = NameLock::acquire("default", "web", 0s, nullptr, clock);
  EXPECT_EQ(mode(tmp.path() / "kyv"), 0700u);
  EXPECT_EQ(mode(lock.path()), 0600u);
}

TEST_F(NameLockTest, AFifoOrDirectoryAtTheLockPathFailsAtOnceNamingIt) {
  const fs::path path = lock_file("default", "web");
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A FIFO with a reader opens for writing; it is still refused.
  for (bool reader : {false, true}) {
    // Declared outside the `if` so that the reader stays open while acquire runs.
    fd::UniqueFd r;
    // O_NONBLOCK lets this open return although nobody has the FIFO open for writing.
    if (reader) r = fd::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    try {
      // With 900 s allowed, treating the FIFO as a held lock would end in the timeout error, not
      // in the Io error expected here.
      NameLock::acquire("default", "web", 900s, nullptr, clock);
      ADD_FAILURE() << "locked a FIFO";
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Io);
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(e.message().rfind(fmt::format("lock {}: ", path.string()), 0), 0u) << e.message();
      // Without a reader, a non-blocking open for writing already fails, before the file type can
      // be looked at, so only the prefix is checked in that round.
      if (reader) {
        EXPECT_NE(e.message().find("not a regular file"), std::string::npos) << e.message();
      }
    }
  }
  fs::create_directories(lock_file("default", "db"));
  try {
    NameLock::acquire("default", "db", 900s, nullptr, clock);
    ADD_FAILURE() << "locked a directory";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message().rfind(fmt::format("lock {}: ", lock_file("default", "db").string()), 0), 0u)
        << e.message();
  }
}

TEST_F(NameLockTest, AComposeProjectLockIsApartFromInstanceLocks) {
  auto project = NameLock::acquire_compose("default", "compose", 0s, nullptr, clock);
  // The project lock sits one level down in compose/, while an instance called "compose" uses
  // compose.lock beside that directory, so the two paths cannot meet.
  EXPECT_EQ(project.path(), tmp.path() / "kyv/default/compose/compose.lock");
  // An instance named like the project, or like the directory, has its own lock.
  auto instance = NameLock::acquire("default", "compose", 0s, nullptr, clock);
  WaitLog log;
  try {
    NameLock::acquire_compose("default", "compose", 1s, log.fn(), clock);
    ADD_FAILURE() << "took a held project lock";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), fmt::format("timed out after 1s waiting for the lock on compose project compose ({}) "
                                       "held by another kyv",
                                       project.path().string()));
  }
  // One entry for the whole second of waiting: the callback is not repeated for each poll.
  EXPECT_EQ(log.calls, std::vector<fs::path>{project.path()});
  // The first project lock is still held, so with a zero timeout this would throw if both projects
  // shared a file.
  auto other = NameLock::acquire_compose("shop", "compose", 0s, nullptr, clock);
}

TEST_F(NameLockTest, DoesNotFollowASymlinkedLockFile) {
  // Left missing on purpose: an open that followed the link and created the file would make it
  // appear.
  const fs::path target = tmp.path() / "target";
  fs::create_directories(lock_file("default", "web").parent_path());
  fs::create_symlink(target, lock_file("default", "web"));
  EXPECT_THROW(NameLock::acquire("default", "web", 0s, nullptr, clock), error::Error);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(NameLockTest, WaiterIsToldOnceAndGetsTheLockAfterRelease) {
  // Optional, so the hook can destroy the lock at a chosen moment while the second acquire is
  // still running.
  std::optional<NameLock> first = NameLock::acquire("default", "web", 0s, nullptr, clock);
  HookClock hook;
  hook.on_sleep = [&](int n) {
    if (n == 3) first.reset();
  };
  WaitLog log;
  auto second = NameLock::acquire("default", "web", 10s, log.fn(), hook);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], lock_file("default", "web"));
  // Released during the third poll's sleep: taken at the next attempt.
  EXPECT_EQ(hook.sleeps, 3);
  // Three polls of 100 ms each.
  EXPECT_EQ(hook.fake.slept(), 300ms);
}

TEST_F(NameLockTest, TimeoutsFailWithTheDurationNameAndPath) {
  const auto held = NameLock::acquire("default", "web", 0s, nullptr, clock);
  struct Case {
    clock::Duration timeout;
    const char* shown;
    // Equal to the timeout in each case, so the last poll must not overshoot: 1500ms is fifteen
    // sleeps of 100 ms.
    clock::Duration slept;
  };
  const Case cases[] = {
      {0s, "0ns", 0s},  // fails at once, without sleeping
      {1500ms, "1.5s", 1500ms},
      {100ms, "100ms", 100ms},
      {900s, "900s", 900s},
  };
  for (const auto& c : cases) {
    clock::FakeClock fake;
    WaitLog log;
    try {
      NameLock::acquire("default", "web", c.timeout, log.fn(), fake);
      ADD_FAILURE() << "acquired a held lock";
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Invalid);
      EXPECT_EQ(e.message(), fmt::format("timed out after {} waiting for the lock on web ({}) held "
                                         "by another kyv",
                                         c.shown, lock_file("default", "web").string()));
    }
    // Holds for the zero timeout too: the waiter is told even when it gives up at once.
    EXPECT_EQ(log.calls.size(), 1u);
    EXPECT_EQ(fake.slept(), c.slept);
  }
}

TEST_F(NameLockTest, ProjectsAreIndependent) {
  WaitLog log;
  auto a = NameLock::acquire("p1", "web", 0s, log.fn(), clock);
  // The first lock is still held, and a zero timeout would turn any clash into an error.
  auto b = NameLock::acquire("p2", "web", 0s, log.fn(), clock);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_NE(a.path(), b.path());
}

TEST_F(NameLockTest, DroppingReleasesAndKeepsTheFile) {
  { auto held = NameLock::acquire("default", "web", 0s, nullptr, clock); }
  // If release unlinked the file, one process could hold a lock on the old file while another
  // locked a new one under the same name.
  EXPECT_TRUE(fs::exists(lock_file("default", "web")));
  WaitLog log;
  auto again = NameLock::acquire("default", "web", 0s, log.fn(), clock);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_EQ(clock.slept(), 0s);
}

TEST_F(NameLockTest, AKilledHolderReleases) {
  // The child writes one byte once it holds the lock, so the parent need not guess how long to
  // wait.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // No exception may leave this block, or the child would carry on as a second copy of the test
    // run.
    try {
      clock::FakeClock c;
      auto held = NameLock::acquire("default", "web", 0s, nullptr, c);
      (void)!::write(ready[1], "x", 1);
      // pause returns after a handled signal, hence the loop. `held` never leaves scope, so only
      // the child's death can free the lock.
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(ready[1]);
  char b = 0;
  // Blocks until the child has the lock. If the child fails instead, its end of the pipe closes
  // and read returns 0; that works only because the parent closed its own write end.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);

  EXPECT_THROW(NameLock::acquire("default", "web", 0s, nullptr, clock), error::Error);
  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped its descriptors are closed, so the acquire below needs no waiting
  // time.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  WaitLog log;
  auto mine = NameLock::acquire("default", "web", 0s, log.fn(), clock);
  EXPECT_TRUE(log.calls.empty());
  EXPECT_TRUE(fs::exists(lock_file("default", "web")));
}

}  // namespace
}  // namespace kyv_core::lock
