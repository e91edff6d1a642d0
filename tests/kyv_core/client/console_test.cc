/*
 * Exercises a console log cache that joins successive fetches of an instance's new output into one
 * numbered byte stream held in SQLite. A read hands read_through a position and a Fetch; what the
 * Fetch returns is stored as a chunk, and the answer is the bytes from that position plus the
 * stream's end, which serves as the position of the next read. ConsoleCache points two environment
 * variables at the main cache and the fallback, and inspects the tables over its own SQLite
 * connections. ConsoleSince and ConsoleOnSim reach the same cache through Client, against scripted
 * answers and a simulated incusd. Reads within a test build on each other, so their order matters.
 */
#include "kyv_core/client/console.h"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "support/fixture_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_core::client::console {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The largest position lies past the end of a stream, so a read from here returns no bytes and
// just reports where the stream ends.
constexpr std::uint64_t kNow = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kMiB = 1024 * 1024;

using Answer = std::pair<std::string, std::uint64_t>;

// The returned Fetch owns its body and copies it out on each call, so it can be called again with
// the same result.
Fetch gives(std::string body, bool names_file = false) {
  return [body = std::move(body), names_file] { return Fetched{body, names_file}; };
}

// Holds the length of a chunk instead of its data, which keeps comparisons and failure messages
// short even for chunks of a mebibyte. The defaulted equality lets whole tables be compared as
// vectors.
struct Row {
  std::string project, instance;
  std::int64_t pos;
  std::size_t len;
  std::int64_t at;
  bool operator==(const Row&) const = default;
};

// Lets GoogleTest print a row readably when a comparison of tables fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << fmt::format("{{{} {} pos={} len={} at={}}}", r.project, r.instance, r.pos, r.len,
                           r.at);
}

// The cache lives in a private directory; the state root is a second one.
class ConsoleCache : public ::testing::Test {
 protected:
  // The cache directory has to exist beforehand because the cache does not create it. The state
  // root is just named here, so the tests can see whether the fallback creates it and with which
  // modes.
  void SetUp() override {
    fs::create_directories(cache_dir());
    env.set("KYV_CONSOLE_DIR", cache_dir().string());
    env.set("XDG_STATE_HOME", (tmp.path() / "state").string());
  }

  fs::path cache_dir() const { return tmp.path() / "console"; }
  fs::path cache_db() const { return cache_dir() / "console.db"; }
  fs::path state_db() const { return tmp.path() / "state/kyv/console.db"; }

  Answer read(std::string_view instance, std::uint64_t pos, const Fetch& f) {
    return read_through("default", instance, pos, f, clock);
  }

  // The ASSERT leaves this helper alone, not the calling test. SQLite leaves err null on success,
  // and freeing null does nothing.
  void sql(const fs::path& db, const std::string& text) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, text.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
  }

  // Opening read-only makes a missing database a test failure; a plain open would create an empty
  // one. The ORDER BY gives the rows a fixed order, so callers can compare them by index.
  std::vector<Row> rows(const fs::path& db) {
    std::vector<Row> out;
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT project, instance, pos, length(data), at FROM chunks "
                                 "ORDER BY project, instance, pos",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
      // SQLite's text pointers last only until the next step on the statement, so the strings are
      // copied into the Row before the loop goes on.
      out.push_back(Row{
          reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_int64(st, 2),
          static_cast<std::size_t>(sqlite3_column_int64(st, 3)), sqlite3_column_int64(st, 4)});
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return out;
  }

  kyv_test::TempDir tmp;
  kyv_test::ScopedEnv env;
  // Time moves only when a test advances it, so the expected values of the at column are this
  // start plus the advances made.
  clock::FakeClock clock{1'700'000'000};
};

// The steps run on one stream. "abc" fills 0 to 2 and "de" fills 3 to 4, so reading from 1 gives
// "bcde" with end 5. "f" read from kNow is stored at 5 but not returned, and the end becomes 6.
// Position 9 lies beyond that end and is answered with no bytes and end 6, not 9.
TEST_F(ConsoleCache, PositionsFollowTheStream) {
  struct Step {
    std::uint64_t pos;
    const char* incusd;
    Answer want;
  };
  const Step steps[] = {
      {0, "abc", {"abc", 3}}, {3, "de", {"de", 5}}, {1, "", {"bcde", 5}},   {kNow, "", {"", 5}},
      {kNow, "f", {"", 6}},   {9, "", {"", 6}},     {0, "", {"abcdef", 6}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(read("web", s.pos, gives(s.incusd)), s.want) << "pos " << s.pos << " " << s.incusd;
  }
  // Each fetch that brought bytes made one row, starting where the previous one ended; the empty
  // fetches added none.
  EXPECT_EQ(rows(cache_db()), (std::vector<Row>{{"default", "web", 0, 3, 1'700'000'000},
                                                {"default", "web", 3, 2, 1'700'000'000},
                                                {"default", "web", 5, 1, 1'700'000'000}}));
  // The group may write here, unlike in the fallback database, which is restricted to its owner.
  struct stat st {};
  ASSERT_EQ(::stat(cache_db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(ConsoleCache, ProjectsAndInstancesAreSeparateStreams) {
  EXPECT_EQ(read_through("p1", "web", 0, gives("one"), clock), (Answer{"one", 3}));
  EXPECT_EQ(read_through("p2", "web", 0, gives("two!"), clock), (Answer{"two!", 4}));
  EXPECT_EQ(read_through("p1", "db", 0, gives("x"), clock), (Answer{"x", 1}));
  // The end is still 3: neither the same instance name in p2 nor another instance in p1 moved this
  // stream.
  EXPECT_EQ(read_through("p1", "web", 0, gives(""), clock), (Answer{"one", 3}));
}

TEST_F(ConsoleCache, NothingNewRefreshesTheLastChunk) {
  read("web", 0, gives("abc"));
  read("web", 3, gives("de"));
  clock.advance(100s);
  // Position 2 is inside the first chunk, so the answer joins its last byte "c" with the whole of
  // "de". Only the chunk at 3 gets the new time; the one at 0 keeps its old one.
  EXPECT_EQ(read("web", 2, gives("")), (Answer{"cde", 5}));
  EXPECT_EQ(rows(cache_db()), (std::vector<Row>{{"default", "web", 0, 3, 1'700'000'000},
                                                {"default", "web", 3, 2, 1'700'000'100}}));
  // An instance without output writes nothing.
  EXPECT_EQ(read("quiet", 0, gives("")), (Answer{"", 0}));
  EXPECT_EQ(rows(cache_db()).size(), 2u);
}

TEST_F(ConsoleCache, ARepeatedNamedFileIsStoredOnce) {
  EXPECT_EQ(read("file", 0, gives("log", true)), (Answer{"log", 3}));
  // With names_file set, bytes equal to the last chunk are taken as the same log fetched again, so
  // the end stays at 3. The unnamed "plain" stream below counts the same bytes as new output and
  // goes on to 6.
  EXPECT_EQ(read("file", 3, gives("log", true)), (Answer{"", 3}));
  EXPECT_EQ(read("plain", 0, gives("log")), (Answer{"log", 3}));
  EXPECT_EQ(read("plain", 3, gives("log")), (Answer{"log", 6}));
  // Only an exact repeat of the last chunk counts as the same file.
  EXPECT_EQ(read("file", 3, gives("log2", true)), (Answer{"log2", 7}));
  // Two chunks for each stream: "log" and "log2" for file, "log" twice for plain.
  EXPECT_EQ(rows(cache_db()).size(), 4u);
}

TEST_F(ConsoleCache, KeepsTheLastTwoMebibytes) {
  const std::string mib(kMiB, 'x');
  // Reading from kNow stores each mebibyte without handing it back.
  for (int i = 0; i < 3; ++i) read("web", kNow, gives(mib));
  // Trimming drops old bytes but does not renumber the rest. Position 0 is gone, so the answer
  // begins at the oldest byte kept, while the end still counts all 3 MiB written.
  auto [bytes, end] = read("web", 0, gives(""));
  EXPECT_EQ(end, 3 * kMiB);
  EXPECT_EQ(bytes.size(), 2 * kMiB);  // starts at byte 1 MiB
  const auto r = rows(cache_db());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].pos, static_cast<std::int64_t>(kMiB));

  // A chunk straddling the cut stays whole.
  const std::string big(kMiB + kMiB / 2, 'y');
  read("big", kNow, gives(big));
  read("big", kNow, gives(big));
  EXPECT_EQ(read("big", 0, gives("")).first.size(), 3 * kMiB);
}

TEST_F(ConsoleCache, AnInstanceIdleFor30DaysGoesWhenAnotherStarts) {
  const auto day = 24h;
  read("old", 0, gives("a"));
  clock.advance(2 * day);
  read("recent", 0, gives("b"));
  clock.advance(29 * day);        // old: 31 days idle, recent: 29
  read("recent", 1, gives("c"));  // not a first chunk: no clean-up
  EXPECT_EQ(rows(cache_db()).size(), 3u);
  clock.advance(1s);
  // The first chunk of an instance sets off the clean-up. By now "old" has been idle for 31 days
  // and a second and goes, while "recent" was written to a second ago.
  read("new", 0, gives("d"));
  std::vector<std::string> left;
  for (const auto& row : rows(cache_db())) left.push_back(row.instance);
  // "recent" appears twice because there is one entry per chunk. Its first chunk, 29 days and a
  // second old, is kept too.
  EXPECT_EQ(left, (std::vector<std::string>{"new", "recent", "recent"}));
}

TEST_F(ConsoleCache, AFetchFailureIsReportedAndChangesNothing) {
  read("web", 0, gives("abc"));
  // The rows include their times, and the clock moves on before the failing read, so even a mere
  // refresh of the last chunk would show up as a difference.
  const auto before = rows(cache_db());
  clock.advance(10s);
  const Fetch failing = []() -> Fetched {
    throw error::Error(error::Api{"GET", "/1.0/instances/web/console", 500, "boom"});
  };
  try {
    read("web", 3, failing);
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "incusd: GET /1.0/instances/web/console: boom (HTTP 500)");
  }
  EXPECT_EQ(rows(cache_db()), before);
  // The write lock was given back.
  EXPECT_EQ(read("web", 3, gives("de")), (Answer{"de", 5}));
}

TEST_F(ConsoleCache, ADatabaseFailureAnswersIncusdWithTheCallersPosition) {
  read("web", 0, gives("abc"));
  // The trigger lets the database open and be read but aborts each insert, so the failure comes
  // when the fetched piece is stored.
  sql(cache_db(),
      "CREATE TRIGGER full BEFORE INSERT ON chunks BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // Not end 0: the next read would replay everything cached.
  EXPECT_EQ(read("web", 3, gives("de")), (Answer{"de", 3}));
  EXPECT_EQ(rows(cache_db()).size(), 1u);
  // The failed read left the caller at 3, so the next one goes on from there, and this time "de"
  // is stored and moves the end to 5.
  sql(cache_db(), "DROP TRIGGER full;");
  EXPECT_EQ(read("web", 3, gives("de")), (Answer{"de", 5}));
}

TEST_F(ConsoleCache, FallsBackToTheStateRoot) {
  env.set("KYV_CONSOLE_DIR", (tmp.path() / "missing").string());
  EXPECT_EQ(read("web", 0, gives("abc")), (Answer{"abc", 3}));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));  // never created by the cache
  ASSERT_TRUE(fs::exists(state_db()));
  EXPECT_EQ(rows(state_db()).size(), 1u);
  // The second read finds the chunk stored by the first, so the fallback works as a full cache and
  // does not just pass fetches through.
  EXPECT_EQ(read("web", 1, gives("")), (Answer{"bc", 3}));
  // Console output can hold secrets: the fallback is the user's alone,
  // also when an earlier run left it open to others.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(state_db()), 0600u);
  EXPECT_EQ(mode(state_db().parent_path()), 0700u);
  EXPECT_EQ(mode(tmp.path() / "state"), 0700u);
  // Opens the file to 0644 and its directory to 0755, so that the next read has something to
  // tighten.
  fs::permissions(state_db(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
  fs::permissions(state_db().parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
  EXPECT_EQ(read("web", 3, gives("d")), (Answer{"d", 4}));
  EXPECT_EQ(mode(state_db()), 0600u);
  EXPECT_EQ(mode(state_db().parent_path()), 0700u);
  // Whether SQLite's side files exist at this point depends on its journal state, so they are
  // checked only if present. They can carry the same console output as the database.
  for (const char* journal : {"-wal", "-shm"}) {
    const fs::path p = state_db().string() + journal;
    if (fs::exists(p)) {
      EXPECT_EQ(mode(p) & 077, 0u) << p;
    }
  }
}

TEST_F(ConsoleCache, WithoutAnyCacheReadsStillAnswer) {
  std::ofstream(tmp.path() / "plainfile") << "x";
  env.set("KYV_CONSOLE_DIR", (tmp.path() / "missing").string());
  // A path below a regular file cannot be created by anyone, root included, so this blocks the
  // fallback whichever user runs the tests.
  env.set("XDG_STATE_HOME", (tmp.path() / "plainfile/sub").string());
  try {
    open();
    ADD_FAILURE() << "opened a cache";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Io);
  }
  // With nowhere to store the bytes there is no stream to measure, so the caller's own position
  // comes back as the end: 0 stays 0 and 7 stays 7, although three bytes were returned.
  EXPECT_EQ(read("web", 0, gives("abc")), (Answer{"abc", 0}));
  EXPECT_EQ(read("web", 7, gives("abc")), (Answer{"abc", 7}));
  // The cache may fail quietly, but a failed fetch has no answer to give and still reaches the
  // caller.
  const Fetch failing = []() -> Fetched { throw error::Error::protocol("down"); };
  EXPECT_THROW(read("web", 0, failing), error::Error);
  forget("default", "web");  // silent
}

TEST_F(ConsoleCache, OpenAtNamesTheFailingStep) {
  try {
    // SQLite creates a missing file but not a missing directory, so the open itself fails and the
    // message names the path.
    open_at(tmp.path() / "missing/console.db");
    ADD_FAILURE() << "opened";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Invalid);
    EXPECT_EQ(e.message(), fmt::format("console log database: open {}: unable to open database file",
                                       (tmp.path() / "missing/console.db").string()));
  }
  // A file that is not a database fails at the first statement.
  std::ofstream(tmp.path() / "junk.db") << std::string(4096, 'j');
  try {
    open_at(tmp.path() / "junk.db");
    ADD_FAILURE() << "opened";
  } catch (const error::Error& e) {
    // Only the prefix is compared, which leaves the wording after it open.
    EXPECT_EQ(e.message().rfind("console log database: ", 0), 0u) << e.message();
  }
}

// Permission bits do not hold root back, so the check runs as another user in a child process. The
// child reports through its exit code, since GoogleTest failures recorded there would not reach
// the parent.
TEST_F(ConsoleCache, AReadOnlyCacheIsRefusedAndTheStateRootServes) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  open_at(cache_db());  // owned by root, 0644: read-only for others
  ::chmod(cache_db().c_str(), 0644);
  // The unprivileged user must own the state root to create the fallback database in it.
  fs::create_directories(tmp.path() / "state");
  ASSERT_EQ(::chown((tmp.path() / "state").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Execute permission alone lets the child pass through the directories to paths it knows,
  // without listing or writing them.
  fs::permissions(tmp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(cache_dir(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // Giving up root cannot be undone, so it happens in a child. That child leaves through _exit,
  // which skips the fixture's destructors and so keeps the temporary directory for the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    // The group has to change first: once the user id is no longer root, the process may not
    // change its group. Exit code 100 marks a failed switch.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
    // Each check that fails sets its own bit, so one exit code can report several: 6 would mean a
    // wrong message and a wrong fallback answer.
    try {
      open_at(cache_db());
      code |= 1;
    } catch (const error::Error& e) {
      if (e.message() != fmt::format("{} is read-only", cache_db().string())) code |= 2;
    }
    try {
      clock::FakeClock c;
      if (read_through("default", "web", 0, gives("abc"), c) != Answer{"abc", 3}) code |= 4;
    } catch (...) {
      code |= 8;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: opened read-only file, 2: wrong message, 4/8: no fallback";
  EXPECT_EQ(rows(state_db()).size(), 1u);
}

TEST_F(ConsoleCache, ForgetDropsOneInstance) {
  read("web", 0, gives("abc"));
  read("db", 0, gives("xyz"));
  forget("default", "web");
  // Forgetting an instance without any rows is no error.
  forget("default", "never-seen");
  std::vector<std::string> left;
  for (const auto& row : rows(cache_db())) left.push_back(row.instance);
  EXPECT_EQ(left, std::vector<std::string>{"db"});
  // A later instance of the same name starts again at position 0.
  EXPECT_EQ(read("web", 0, gives("new")), (Answer{"new", 3}));
}

// Two processes reading the same instance at once: every fetched piece is
// stored exactly once and each reader sees a gapless prefix of the stream.
TEST_F(ConsoleCache, ConcurrentReadersInTwoProcesses) {
  constexpr int kReads = 40;
  // The pipe is a starting gate. Nothing is written to it; a child's read returns 0 once all write
  // ends are closed, so each child closes its own copy first or it would wait for ever.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int k = 0; k < 2; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char b;
      if (::read(go[0], &b, 1) != 0) ::_exit(10);
      std::string seen;
      std::uint64_t pos = 0;
      int i = 0;
      // Each fetch makes a new token, such as "<0:7>" for the eighth fetch of the first child, so
      // a lost or doubled piece can be told apart later.
      const Fetch f = [&] { return Fetched{fmt::format("<{}:{}>", k, i++), false}; };
      try {
        for (int n = 0; n < kReads; ++n) {
          auto [bytes, end] = read_through("default", "web", pos, f);
          seen += bytes;
          // Starting at 0 and going on from each returned end, the bytes gathered must add up to
          // that end. A gap or a repeat would make the two differ.
          if (seen.size() != end) ::_exit(11);
          pos = end;
        }
      } catch (...) {
        ::_exit(12);
      }
      // The temporary stream is closed at the end of this statement, so the text reaches the file
      // before _exit, which would not flush it.
      std::ofstream(tmp.path() / fmt::format("seen{}", k)) << seen;
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // both start now
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_FALSE(fs::exists(state_db())) << "a reader fell back to the state root";
  // An empty fetch reads the whole stream without adding to it. Its size equals the end only if
  // nothing was trimmed from the front.
  const auto [all, end] = read("web", 0, gives(""));
  EXPECT_EQ(all.size(), end);
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < kReads; ++i) {
      const auto token = fmt::format("<{}:{}>", k, i);
      // The closing bracket keeps tokens distinct: "<0:1>" is not found inside "<0:12>".
      const auto at = all.find(token);
      ASSERT_NE(at, std::string::npos) << token;
      EXPECT_EQ(all.find(token, at + 1), std::string::npos) << token << " stored twice";
    }
    std::ifstream in(tmp.path() / fmt::format("seen{}", k));
    const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A reader may have finished before the other's last pieces arrived, so it is held to a prefix
    // and not to the full stream.
    EXPECT_EQ(all.substr(0, seen.size()), seen);
  }
}

// The client's console read against a scripted incusd.
class ConsoleSince : public ConsoleCache {
 protected:
  // Answers the console requests in turn with `answers`, every other
  // request with an empty sync answer.
  void serve(std::vector<std::string> answers) {
    answers_ = std::move(answers);
    server_ = std::make_unique<kyv_test::FixtureServer>([this](kyv_test::FixtureConnection& c) {
      const std::string req = c.read_request();
      std::string reply;
      {
        std::lock_guard l(mu_);
        // Once the script is used up, console requests also get the empty success, so serve({})
        // accepts whatever is sent.
        if (req.find("/console") != std::string::npos && next_ < answers_.size()) {
          reply = answers_[next_++];
        } else {
          reply = kyv_test::json_response(200, {{"type", "sync"}, {"metadata", nullptr}});
        }
      }
      c.send(reply);
    });
    client.socket = server_->socket();
  }

  std::mutex mu_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
  // Declared after the lock and the answers, so it is destroyed before them; its handler uses them
  // through this.
  std::unique_ptr<kyv_test::FixtureServer> server_;
  Client client;
};

TEST_F(ConsoleSince, ReadsThroughTheCacheInTheClientsProject) {
  // A 200 with a filename in Content-Disposition counts as a named file, so the repeated "boot\n"
  // adds nothing. "more" comes without that header and is appended: 5 + 4 gives the end 9.
  serve({kyv_test::http_response(200, "boot\n",
                                 {"Content-Disposition: attachment; filename=console.log"}),
         kyv_test::http_response(200, "boot\n",
                                 {"Content-Disposition: attachment; filename=console.log"}),
         kyv_test::http_response(404, "not here"), kyv_test::http_response(200, "more")});
  const Client c = client.in_project("kyv-team");
  EXPECT_EQ(c.console_since("a b", 0), (Answer{"boot\n", 5}));
  EXPECT_EQ(c.console_since("a b", 5), (Answer{"", 5}));        // the same file again
  EXPECT_EQ(c.console_since("a b", 0), (Answer{"boot\n", 5}));  // 404: nothing new
  EXPECT_EQ(c.console_since("a b", kNow), (Answer{"", 9}));
  const auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The name is percent-encoded for the URL only; the cache row below keeps it as "a b".
  EXPECT_EQ(kyv_test::request_line(reqs[0]),
            "GET /1.0/instances/a%20b/console?project=kyv-team HTTP/1.1");
  const auto r = rows(cache_db());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].project, "kyv-team");
  EXPECT_EQ(r[0].instance, "a b");
}

TEST_F(ConsoleSince, OtherStatusesAreApiErrors) {
  struct Case {
    std::string answer;
    const char* want;
  };
  // A body without incusd's JSON error leaves the message empty, hence the two spaces before
  // "(HTTP 502)". Even 204, a success status, is an error here.
  const Case cases[] = {
      {kyv_test::json_response(500, {{"type", "error"}, {"error", "console broke"}}),
       "incusd: GET /1.0/instances/web/console: console broke (HTTP 500)"},
      {kyv_test::http_response(502, "<html>bad gateway</html>"),
       "incusd: GET /1.0/instances/web/console:  (HTTP 502)"},
      {kyv_test::http_response(204, ""), "incusd: GET /1.0/instances/web/console:  (HTTP 204)"},
  };
  std::vector<std::string> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  serve(answers);
  for (const auto& c : cases) {
    try {
      client.console_since("web", 0);
      ADD_FAILURE() << "no error for " << c.want;
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Api);
      EXPECT_EQ(e.message(), c.want);
    }
  }
  // The read-only open in rows succeeds only if the database exists, so this also shows that the
  // failed reads had created it, without storing a chunk.
  EXPECT_TRUE(rows(cache_db()).empty());
}

TEST_F(ConsoleSince, DeletingTheInstanceDropsItsCacheOnlyWhenTheDeleteSucceeds) {
  serve({});
  const Client c = client.in_project("kyv-team");
  read_through("kyv-team", "web", 0, gives("abc"), clock);
  // "web2" shares a prefix with "web", so a clean-up matching by prefix would be caught at the
  // end.
  read_through("kyv-team", "web2", 0, gives("xyz"), clock);

  // A snapshot's delete is not the instance's.
  c.mutate("DELETE", "/1.0/instances/web/snapshots/s1", nullptr, "delete snapshot", 5s);
  EXPECT_EQ(rows(cache_db()).size(), 2u);

  kyv_test::FixtureServer refusing([](kyv_test::FixtureConnection& conn) {
    conn.read_request();
    conn.send(kyv_test::json_response(400, {{"type", "error"}, {"error", "Instance is running"}}));
  });
  // The copy keeps the project and differs in its socket, so the refused delete aims at the same
  // cached instance.
  Client refused = c;
  refused.socket = refusing.socket();
  EXPECT_THROW(refused.mutate("DELETE", "/1.0/instances/web", nullptr, "delete web", 5s),
               error::Error);
  EXPECT_EQ(rows(cache_db()).size(), 2u);

  // The query string is not part of the instance name: "web?force=1" still clears the rows of
  // "web".
  c.mutate("DELETE", "/1.0/instances/web?force=1", nullptr, "delete web", 5s);
  std::vector<std::string> left;
  for (const auto& row : rows(cache_db())) left.push_back(row.instance);
  EXPECT_EQ(left, std::vector<std::string>{"web2"});
}

// Against the simulated incusd.
class ConsoleOnSim : public ConsoleCache {
 protected:
  // The base SetUp must be called by hand, since this override replaces it; without it the two
  // environment variables would not point into the temporary directory.
  void SetUp() override {
    ConsoleCache::SetUp();
    client.socket = sim.socket();
  }
  kyv_test::Sim sim;
  Client client;
};

TEST_F(ConsoleOnSim, ConsoleReadsThroughTheCache) {
  sim.add_instance("web", "default", "Running");
  sim.append_console("web", "boot ok\n");
  EXPECT_EQ(client.console_since("web", 0), (Answer{"boot ok\n", 8}));
  // The same log file again is nothing new.
  EXPECT_EQ(client.console_since("web", 8), (Answer{"", 8}));
  // "boot ok\n" holds bytes 0 to 7, and byte 5 is the "o" of "ok".
  EXPECT_EQ(client.console_since("web", 5), (Answer{"ok\n", 8}));
  EXPECT_EQ(client.console_since("web", kNow), (Answer{"", 8}));
  // A missing instance has no console output; that is not an error.
  EXPECT_EQ(client.console_since("nothere", 0), (Answer{"", 0}));

  // The fault applies to one request, so the next read succeeds and shows that the cached text
  // came through the failure unchanged.
  sim.add_fault({{"kind", "error"},
                 {"path", "/1.0/instances/web/console"},
                 {"status", 500},
                 {"message", "console broke"},
                 {"times", 1}});
  try {
    client.console_since("web", 0);
    ADD_FAILURE() << "no error";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.message(), "incusd: GET /1.0/instances/web/console: console broke (HTTP 500)");
  }
  EXPECT_EQ(client.console_since("web", 0), (Answer{"boot ok\n", 8}));
}

TEST_F(ConsoleOnSim, DeletingAnInstanceForgetsItsConsole) {
  sim.add_instance("web", "default", "Stopped");
  sim.append_console("web", "first life\n");
  EXPECT_EQ(client.console_since("web", 0).second, 11u);
  client.mutate("DELETE", "/1.0/instances/web", nullptr, "delete web", client.op_timeout);
  sim.add_instance("web", "default", "Stopped");
  sim.append_console("web", "again\n");
  // Had the 11 bytes of the first instance stayed, the new text would have been appended after
  // them, giving both texts and the end 17 instead of 6.
  EXPECT_EQ(client.console_since("web", 0), (Answer{"again\n", 6}));
}

}  // namespace
}  // namespace kyv_core::client::console
