/*
 * Exercises the audit log through its public calls and, from outside, through the sqlite3 command
 * line, forked children and a Python checker. Tests that need control of time open a log on a
 * shared fake clock, append to the audit chain, the history chain or both, and then ask verify or
 * history_verify whether the hashes still link up. The two chains live in one database file, and
 * the tampering tests run the same steps over both. Tests that compete for the write lock finish
 * with the holder released, so that the final checks read a settled file.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit_support.h"
#include "support/errors.h"
#include "support/paths.h"

namespace {

using namespace kyv_audit_test;
using kyv_server::audit::Actor;
using kyv_server::audit::canonical;
using kyv_server::audit::clip;
using nlohmann::json;

// Masks off the file type so the result compares directly with an octal mode. The struct starts
// zeroed, so a failed stat yields 0 and the comparisons against 0700 or 0600 fail.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The shared pointer lets a test keep moving the time after the log is open, because the lambda
// made in open_log holds its own reference to the same atomic.
auto clock_at(std::int64_t t) { return std::make_shared<std::atomic<std::int64_t>>(t); }

// ---------------------------------------------------------------- file

TEST(AuditFile, CreatesPrivateDirectoryAndFileAndResetsAnOpenFile) {
  kyv_test::TempDir dir;
  // Neither directory exists yet, so the open has to create two levels, and both are checked for
  // mode 0700.
  const auto path = dir.path() / "state" / "deeper" / "audit.db";
  auto log = AuditLog::open(path, AuditLog::Options::command_line());
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(log->head(), 0);

  const auto other = dir.path() / "open.db";
  { std::ofstream(other).put('\0').flush(); }
  // Truncates the byte just written, so the open meets an existing file of zero length with mode
  // 0644 rather than a missing one.
  std::filesystem::resize_file(other, 0);
  ::chmod(other.c_str(), 0644);
  AuditLog::open(other, AuditLog::Options::command_line());
  EXPECT_EQ(mode_of(other), 0600u);
}

TEST(AuditFile, NewerSchemaIsRefusedAndLeftAlone) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "audit.db";
  // Builds a file holding only a version table that claims schema 3, one above the 2 the error
  // text names.
  ASSERT_EQ(cli(path, "CREATE TABLE audit_version (version INTEGER NOT NULL); INSERT INTO audit_version VALUES (3);")
                .status,
            0);
  // The dump taken before and after the refused open shows that nothing was migrated or added on
  // the way to the error.
  const std::string before = cli(path, ".dump").out;
  const auto err = kyv_test::error_of([&] { AuditLog::open(path, AuditLog::Options::command_line()); });
  EXPECT_EQ(err.kind(), kyv_core::error::Kind::Invalid);
  EXPECT_EQ(err.message(), "the audit log is schema version 3, newer than this kyv understands (2); upgrade kyv");
  EXPECT_EQ(cli(path, ".dump").out, before);
}

TEST(AuditFile, TwoProcessesMigrateANewFileOnce) {
  kyv_test::TempDir dir;
  // Each round races on a fresh file, since a migration can only be contested once per file.
  for (int round = 0; round < 15; ++round) {
    const auto path = dir.path() / fmt::format("r{}.db", round);
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
      // The child closes its own copy of the write end first; otherwise its read would never see
      // end of file. The read returns when the last copy is closed, which needs the parent to
      // close its copy too.
      kids.push_back(spawn([&] {
        ::close(gate[1]);
        char c;
        (void)!::read(gate[0], &c, 1);
        AuditLog::open(path, AuditLog::Options::command_line());
      }));
    }
    ::close(gate[0]);
    ::close(gate[1]);  // both children go at once
    for (pid_t p : kids) EXPECT_EQ(wait_for(p), 0) << "round " << round;
    // One row per schema step. A step applied twice would show up as a repeated number in the
    // list.
    EXPECT_EQ(cli(path, "SELECT group_concat(version) FROM audit_version;").out, "1,2\n") << "round " << round;
  }
}

// ---------------------------------------------------------------- chain helpers

TEST(AuditCanonical, GoldenTexts) {
  const struct {
    json value;
    std::string text;
  } cases[] = {
      {json{{"b", json::array({1, nullptr})}, {"a", "x"}}, R"({"a":"x","b":[1,null]})"},
      {json{{"z", json{{"b", 1}, {"a", json{{"d", true}, {"c", false}}}}}, {"aa", 1}, {"a", 2}},
       R"({"a":2,"aa":1,"z":{"a":{"c":false,"d":true},"b":1}})"},
      {json(1.0), "1.0"},
      {json(1e21), "1e21"},
      {json(1.5e-7), "1.5e-7"},
      {json(0.1), "0.1"},
      {json(-7), "-7"},
      {json(18446744073709551615ull), "18446744073709551615"},
      {json("q\"b\\s"), R"("q\"b\\s")"},
      {json("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
      {json(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
      {json("\x7f"), "\"\x7f\""},
      {json("caf\u00e9 \u2028"), "\"caf\u00e9 \u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.value), c.text) << c.text;
}

TEST(AuditClip, GoldenTexts) {
  const std::string euro = "\u20ac";  // three bytes
  // The limit of 300 falls after two of the euro sign's three bytes, so the whole character goes
  // and 298 bytes remain.
  const std::string actor = std::string(298, 'a') + euro;  // 301 bytes, crossing byte 300
  // Control characters are removed, including 0x7f and U+0085, while the no-break space U+00A0
  // stays. In the repair case 0xff becomes the three-byte U+FFFD, making five bytes; a limit of 4
  // would split it, so only "ab" is left.
  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {actor, 300, std::string(298, 'a')},
      {"ab\ncd", 100, "abcd"},
      {"a\x7f" "b", 100, "ab"},
      {"x\u0085y\u00a0", 100, "xy\u00a0"},
      {"\n\t\r", 100, ""},
      {"ok\xff", 100, "ok\ufffd"},
      // Repaired before the cut, so the cut never lands inside the repair.
      {"ab\xff", 4, "ab"},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.limit), c.out) << c.in;
}

TEST(AuditActor, Constructors) {
  EXPECT_EQ(Actor::local(1000).name, "local(uid 1000)");
  EXPECT_EQ(Actor::local(std::nullopt).name, "local");
  // The claimed name is trimmed and lowercased, and the same text serves as both name and email,
  // yet the kind stays Anonymous because nothing has proved the claim.
  const Actor claimed = Actor::claimed("  Bob@Example.COM \n");
  EXPECT_EQ(claimed.name, "bob@example.com");
  EXPECT_EQ(claimed.user_email, "bob@example.com");
  EXPECT_EQ(claimed.kind, kyv_server::audit::ActorKind::Anonymous);
  EXPECT_EQ(Actor::webhook("github").name, "webhook:github");
  EXPECT_EQ(Actor::webhook("github").kind, kyv_server::audit::ActorKind::Webhook);
}

TEST(AuditActor, FromPrincipal) {
  namespace auth = kyv_server::auth;
  using K = auth::PrincipalKind;
  using kyv_server::audit::ActorKind;
  auth::Principal person;
  person.user.id = 7;
  person.user.email = "ann@example.com";
  const auto org = kyv_core::org::OrgId::parse("acme");
  // The want fields are the optional columns of the actor; an empty one means the column must be
  // absent, not zero.
  struct Case {
    const char* what;
    K kind;
    std::int64_t user_id;
    std::string name;
    ActorKind actor_kind;
    std::optional<std::int64_t> want_user;
    std::optional<std::int64_t> want_token;
    std::optional<std::string> want_token_name;
  };
  const Case cases[] = {
      {"session", K{K::Session{1}}, 7, "ann@example.com", ActorKind::Person, 7, {}, {}},
      {"edge access", K{K::Access{}}, 7, "ann@example.com", ActorKind::Person, 7, {}, {}},
      {"api token", K{K::ApiToken{4, "ci", {}, {}}}, 7, "ann@example.com", ActorKind::Agent, 7, 4, "ci"},
      {"workspace", K{K::Workspace{org, "dev"}}, 0, "workspace", ActorKind::Agent, {}, {}, "workspace:dev"},
      {"agent", K{K::Agent{"tailnet:bot"}}, 0, "tailnet:bot", ActorKind::Agent, {}, {}, {}},
      {"superadmin token", K{K::Superadmin{auth::SuperadminSource{auth::SuperadminSource::Token{3, "ops"}}}},
       0, "token:ops", ActorKind::Superadmin, {}, 3, "ops"},
      {"superadmin as a user", K{K::Superadmin{auth::SuperadminSource{auth::SuperadminSource::Token{3, "ops"}}}},
       7, "token:ops", ActorKind::Superadmin, 7, 3, "ops"},
  };
  for (const auto& c : cases) {
    auto p = person;
    // Id 0 stands for a principal without a user. The email stays filled in from person, so those
    // cases also show that it is dropped along with the id.
    p.user.id = c.user_id;
    p.kind = c.kind;
    const Actor a = Actor::from_principal(p);
    EXPECT_EQ(a.name, c.name) << c.what;
    EXPECT_EQ(a.kind, c.actor_kind) << c.what;
    EXPECT_EQ(a.user_id, c.want_user) << c.what;
    EXPECT_EQ(a.user_email.has_value(), c.want_user.has_value()) << c.what;
    EXPECT_EQ(a.token_id, c.want_token) << c.what;
    EXPECT_EQ(a.token_name, c.want_token_name) << c.what;
  }
}

// ---------------------------------------------------------------- append

TEST(AuditAppend, FirstRowsChainAndClipAndCountChanges) {
  kyv_test::TempDir dir;
  auto log = open_log(dir.path() / "audit.db", clock_at(kNow));
  EXPECT_EQ(log->generation(), 0u);
  // Three kinds of emptiness at once: an empty org is kept as "", a target made only of control
  // characters becomes absent, and null details become an empty object.
  auto e = entry("sandbox_create", "", std::string("\n\t"), nullptr);
  e.action = "sandbox\n_create";
  const auto first = log->append(e);
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.time, kNow);
  // The first row has no predecessor, so its previous hash is 64 zero digits.
  EXPECT_EQ(first.prev_hash, std::string(64, '0'));
  EXPECT_EQ(first.details, json::object());
  EXPECT_EQ(first.action, "sandbox_create");
  EXPECT_FALSE(first.target.has_value());
  EXPECT_EQ(first.org, "");
  EXPECT_EQ(first.actor_kind, "anonymous");
  EXPECT_EQ(first.hash.size(), 64u);
  EXPECT_EQ(log->generation(), 1u);

  // Floats and integers wider than 64 bits hash as they read back.
  const auto second =
      log->append(entry("x", "acme", "t", json::parse(R"({"f":1e21,"g":0.1,"big":123456789012345678901234})")));
  EXPECT_EQ(second.id, 2);
  EXPECT_EQ(second.prev_hash, first.hash);
  EXPECT_EQ(log->head(), 2);
  // The second column shows the cleared target stored as NULL in row 1 and "t" present in row 2.
  // The 24-digit integer comes back as a double, so the checks pin its leading digits and exponent
  // and leave the last digits open.
  const std::string stored = cli(log->path(), "SELECT details, target IS NULL FROM audit ORDER BY id;").out;
  EXPECT_TRUE(stored.starts_with("{}|1\n{\"big\":1.23456789012345")) << stored;
  EXPECT_TRUE(stored.ends_with("e23,\"f\":1e21,\"g\":0.1}|0\n")) << stored;
  EXPECT_TRUE(log->verify().ok);
}

TEST(AuditAppend, WaitChange) {
  kyv_test::TempDir dir;
  auto log = open_log(dir.path() / "audit.db", clock_at(kNow));
  // With a zero timeout and no change, the current generation comes back at once.
  EXPECT_EQ(log->wait_change(0, std::chrono::milliseconds(0)), 0u);
  log->append(entry("a"));
  // The generation is already 1, past the 0 given, so this returns without waiting out the hour.
  EXPECT_EQ(log->wait_change(0, std::chrono::hours(1)), 1u);
  // History appends move the same counter as audit appends. The wait holds whichever side runs
  // first: if the append is already done, the generation is past 1 on entry.
  std::thread t([&] { log->history_append(record("instance-created")); });
  EXPECT_GE(log->wait_change(1, std::chrono::seconds(60)), 2u);
  t.join();
}

TEST(AuditAppend, WaitsForAnotherProcessWithinTheBusyTimeout) {
  kyv_test::TempDir dir;
  auto log = open_log(dir.path() / "audit.db", clock_at(kNow));
  log->append(entry("a"));
  // The constructor returns only once a probe has failed to take the write lock, so the lock is
  // held before the thread starts.
  LockHolder holder(log->path());
  std::thread t([&] {
    const auto e = log->append(entry("b"));
    EXPECT_EQ(e.id, 2);
  });
  // The append may begin before or after this point; either way it must end as row 2 instead of
  // failing.
  holder.release();
  t.join();
  EXPECT_EQ(log->head(), 2);
}

// A host command reading the log never needs the write lock another
// process holds: its open prunes nothing.
TEST(AuditPrune, ACommandLineOpenReadsWhileAnotherProcessWrites) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "audit.db";
  // The temporary log goes away at the end of the statement, leaving a file with one row before
  // the holder takes its lock.
  open_log(path, clock_at(kNow))->append(entry("a"));
  LockHolder holder(path);
  auto log = AuditLog::open(path, AuditLog::Options::command_line());
  EXPECT_EQ(log->head(), 1);
  EXPECT_TRUE(log->verify().ok);
  holder.release();
}

TEST(AuditAppend, FailsCleanlyWhenTheLockIsHeldTooLong) {
  kyv_test::TempDir dir;
  auto log = open_log(dir.path() / "audit.db", clock_at(kNow));
  log->append(entry("a"));
  // Kept to show that a failed append does not wake waiters: the generation must be unchanged
  // afterwards.
  const auto gen = log->generation();
  LockHolder holder(log->path());
  const auto err = kyv_test::error_of([&] { log->append(entry("b")); });
  EXPECT_EQ(err.kind(), kyv_core::error::Kind::Protocol);
  EXPECT_TRUE(err.message().starts_with("protocol: audit log: append: ")) << err.message();
  // Released before the checks, which then find one row, the old head and an intact chain, so the
  // failed append left nothing behind.
  holder.release();
  EXPECT_EQ(log->head(), 1);
  EXPECT_EQ(log->generation(), gen);
  EXPECT_EQ(cli(log->path(), "SELECT COUNT(*) FROM audit;").out, "1\n");
  EXPECT_TRUE(log->verify().ok);
}

// ---------------------------------------------------------------- tampering

struct Table {
  const char* name;
  const char* update_text;
  const char* delete_text;
  std::function<void(AuditLog&, int)> fill;
  std::function<kyv_server::audit::Verified(AuditLog&)> verify;
};

std::vector<Table> tables() {
  return {
      {"audit", "the audit log is append-only", "the audit log is append-only; rows leave only by retention",
       [](AuditLog& l, int i) { l.append(entry(fmt::format("a{}", i))); },
       [](AuditLog& l) { return l.verify(); }},
      {"history", "the history is append-only", "the history is append-only; rows leave only by retention",
       [](AuditLog& l, int i) { l.history_append(record(fmt::format("k{}", i))); },
       [](AuditLog& l) { return l.history_verify(); }},
  };
}

TEST(AuditTamper, TriggersRefuseAndVerifyNamesTheRow) {
  for (const auto& t : tables()) {
    SCOPED_TRACE(t.name);
    kyv_test::TempDir dir;
    auto log = open_log(dir.path() / "audit.db", clock_at(kNow));
    for (int i = 1; i <= 5; ++i) t.fill(*log, i);
    EXPECT_TRUE(t.verify(*log).ok);

    // The doubled braces are fmt escapes, so the statement sets details to {}.
    auto r = cli(log->path(), fmt::format("UPDATE {} SET details = '{{}}' WHERE id = 2;", t.name));
    EXPECT_NE(r.out.find(t.update_text), std::string::npos) << r.out;
    r = cli(log->path(), fmt::format("DELETE FROM {} WHERE id = 3;", t.name));
    EXPECT_NE(r.out.find(t.delete_text), std::string::npos) << r.out;
    EXPECT_TRUE(t.verify(*log).ok);

    // Both triggers must go first, or the edits below would be refused like the ones above.
    ASSERT_EQ(cli(log->path(), fmt::format("DROP TRIGGER {0}_no_update; DROP TRIGGER {0}_no_delete;", t.name)).status,
              0);
    cli(log->path(), fmt::format("UPDATE {} SET details = '{{\"x\":1}}' WHERE id = 2;", t.name));
    auto v = t.verify(*log);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.broken, std::make_pair(std::int64_t{2}, std::string("the row's contents do not match its hash")));
    // Row 2 was read and counted before its hash failed, giving 2 rows, while the head reported
    // stays at row 1, the last one that matched.
    EXPECT_EQ(v.rows, 2u);
    EXPECT_EQ(v.head->first, 1);

    // Not JSON at all: read back as null, still that row.
    cli(log->path(), fmt::format("UPDATE {} SET details = 'not json' WHERE id = 2;", t.name));
    EXPECT_EQ(t.verify(*log).broken->first, 2);
  }
}

TEST(AuditTamper, MissingRows) {
  for (const auto& t : tables()) {
    SCOPED_TRACE(t.name);
    kyv_test::TempDir dir;
    auto log = open_log(dir.path() / "audit.db", clock_at(kNow));
    for (int i = 1; i <= 5; ++i) t.fill(*log, i);
    cli(log->path(), fmt::format("DROP TRIGGER {}_no_delete;", t.name));
    // Removing the newest row leaves rows 1 to 4 linked correctly, so only the separately stored
    // head can reveal the loss.
    cli(log->path(), fmt::format("DELETE FROM {} WHERE id = 5;", t.name));
    auto v = t.verify(*log);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.broken, std::make_pair(std::int64_t{5}, std::string("the newest rows are missing (the head does not match)")));
    EXPECT_EQ(v.rows, 4u);

    // Now rows 1, 2 and 4 remain. The gap is met before the end of the table, so it is reported
    // instead of the missing tail, and the count of 3 includes row 4.
    cli(log->path(), fmt::format("DELETE FROM {} WHERE id = 3;", t.name));
    v = t.verify(*log);
    EXPECT_EQ(v.broken, std::make_pair(std::int64_t{4}, std::string("expected row 3 next, found 4")));
    EXPECT_EQ(v.rows, 3u);
  }
}

// ---------------------------------------------------------------- processes

void fill_from_child(const std::filesystem::path& path, int n, int tag) {
  auto log = AuditLog::open(path, AuditLog::Options::command_line());
  for (int i = 0; i < n; ++i) {
    auto e = entry(fmt::format("p{}.{}", tag, i), i % 3 ? std::optional<std::string>("acme") : std::nullopt,
                   fmt::format("t\u00e9{}", i), json{{"n", i}, {"s", "x\ny\u2028\x7f\"\\"}, {"l", json::array({1, true, nullptr})}});
    e.actor.user_id = i;
    log->append(e);
    auto r = record(fmt::format("k{}", i), i % 2 ? std::optional<std::string>("acme") : std::nullopt, "web-1");
    r.objects = {"b", "a"};
    r.details = json{{"tag", tag}, {"nested", json{{"z", 1}, {"a", "\u00fc"}}}};
    r.message = "line";
    log->history_append(r);
  }
}

TEST(AuditProcesses, TwoWritersAndAnIndependentVerifier) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "audit.db";
  // Creates the schema up front, so the children compete over appends and not over the migration.
  AuditLog::open(path, AuditLog::Options::command_line());
  const pid_t a = spawn([&] { fill_from_child(path, 150, 1); });
  const pid_t b = spawn([&] { fill_from_child(path, 150, 2); });
  ASSERT_EQ(wait_for(a), 0);
  ASSERT_EQ(wait_for(b), 0);

  const auto script = kyv_test::source_dir() / "tests" / "kyv_server" / "verify_chain.py";
  const auto r = kyv_test::run_command(kyv_test::python().string() + " " + script.string() + " " + path.string() + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // Two children with 150 rows each make 300 per chain. Had two writers linked to the same
  // predecessor, the chain would fork and the check would fail.
  EXPECT_EQ(r.out, "audit 300 ok\nhistory 300 ok\n");

  auto log = AuditLog::open(path, AuditLog::Options::command_line());
  EXPECT_TRUE(log->verify().ok);
  EXPECT_TRUE(log->history_verify().ok);
}

TEST(AuditProcesses, VerifyWhileAnotherProcessAppends) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "audit.db";
  auto log = AuditLog::open(path, AuditLog::Options::command_line());
  fill_from_child(path, 20, 0);
  const pid_t child = spawn([&] { fill_from_child(path, 400, 1); });
  int rounds = 0;
  for (;;) {
    int st = 0;
    // The child's exit is sampled before verifying, so the last round always runs on the finished
    // file. While the child is alive, each pass must still see a consistent chain and head.
    const bool done = ::waitpid(child, &st, WNOHANG) == child;
    const auto v = log->verify();
    const auto h = log->history_verify();
    EXPECT_TRUE(v.ok) << v.to_json().dump();
    EXPECT_TRUE(h.ok) << h.to_json().dump();
    ++rounds;
    if (done) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
      break;
    }
  }
  EXPECT_GE(rounds, 1);
  // The 20 rows written first plus the child's 400.
  EXPECT_EQ(log->verify().rows, 420u);
}

// ---------------------------------------------------------------- prune

TEST(AuditPrune, AStaleClockDoesNotTakeNewerRowsWithIt) {
  kyv_test::TempDir dir;
  auto now = clock_at(kNow - 400 * kDay);
  auto log = open_log(dir.path() / "audit.db", now);
  // Audit: two old rows, then recent rows with one year-old clock among them.
  log->append(entry("old1"));
  log->append(entry("old2"));
  for (std::int64_t t : {kNow - kDay, kNow - 365 * kDay, kNow}) {
    now->store(t);
    log->append(entry("recent"));
  }
  // History likewise, 400 days being past its 365.
  for (std::int64_t t : {kNow - 400 * kDay, kNow - 400 * kDay, kNow - kDay, kNow - 400 * kDay, kNow}) {
    // The age of a history row comes from the time in the record; the fake clock already reads
    // kNow during this loop.
    log->history_append(record("k", "acme", std::nullopt, t));
  }
  now->store(kNow);
  // Two rows from each chain. Pruning takes old rows from the front and stops at the first recent
  // one, so history row 4 stays although it is as old as rows 1 and 2; removing it would leave a
  // gap between 3 and 5.
  EXPECT_EQ(log->prune(), 4u);
  EXPECT_EQ(cli(log->path(), "SELECT group_concat(id) FROM (SELECT id FROM audit ORDER BY id);"
                       "SELECT group_concat(id) FROM (SELECT id FROM history ORDER BY id);").out,
            "3,4,5\n3,4,5\n");
  const auto v = log->verify();
  EXPECT_TRUE(v.ok);
  // The chain now begins at row 3, and verify accepts that because the file records that rows
  // through 2 were pruned.
  EXPECT_EQ(v.pruned_through, 2);
  EXPECT_TRUE(log->history_verify().ok);
  EXPECT_EQ(log->history_verify().pruned_through, 2);
  EXPECT_EQ(log->prune(), 0u);
}

TEST(AuditPrune, RowCap) {
  kyv_test::TempDir dir;
  AuditLog::Options o;
  o.history_max_rows = 5;
  auto log = open_log(dir.path() / "audit.db", clock_at(kNow), o);
  // These records pass time 0 and five of them still survive the age limit, so 0 is not taken as
  // 1970. Eight rows against a cap of 5 drop ids 1 to 3.
  for (int i = 0; i < 8; ++i) log->history_append(record("k"));
  EXPECT_EQ(log->prune(), 3u);
  EXPECT_EQ(cli(log->path(), "SELECT MIN(id), COUNT(*) FROM history;").out, "4|5\n");
  EXPECT_TRUE(log->history_verify().ok);
}

TEST(AuditPrune, OpenUsesTheGivenRetentionAndTheCommandLineRemovesNothing) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "audit.db";
  {
    AuditLog::Options o = AuditLog::Options::command_line();
    // The rows are written with a clock 400 days back, so their age is fixed for the three later
    // opens at kNow.
    auto log = open_log(path, clock_at(kNow - 400 * kDay), o);
    log->append(entry("old"));
    log->history_append(record("old"));
    log->history_append(record("old"));
  }
  auto now = clock_at(kNow);
  AuditLog::Options cmd = AuditLog::Options::command_line();
  cmd.history_max_rows = std::numeric_limits<std::uint64_t>::max();
  open_log(path, now, cmd);
  EXPECT_EQ(cli(path, "SELECT COUNT(*) FROM audit; SELECT COUNT(*) FROM history;").out, "1\n2\n");

  AuditLog::Options daemon;
  // Both periods exceed 400 days, so this open must keep everything.
  daemon.retention = std::chrono::hours(24) * 500;
  daemon.history_retention = std::chrono::hours(24) * 730;
  open_log(path, now, daemon);
  EXPECT_EQ(cli(path, "SELECT COUNT(*) FROM audit; SELECT COUNT(*) FROM history;").out, "1\n2\n");

  // Both periods are now under 400 days, and the open itself removes the rows without a call to
  // prune.
  daemon.retention = std::chrono::hours(24) * 90;
  daemon.history_retention = std::chrono::hours(24) * 365;
  auto log = open_log(path, now, daemon);
  EXPECT_EQ(cli(path, "SELECT COUNT(*) FROM audit; SELECT COUNT(*) FROM history;").out, "0\n0\n");

  // Everything gone: both chains still check out and go on from their heads.
  auto v = log->verify();
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.rows, 0u);
  EXPECT_EQ(v.pruned_through, 1);
  EXPECT_TRUE(log->history_verify().ok);
  const auto next = log->append(entry("new"));
  // Ids go on after the pruned ones: audit had one row and continues at 2, history had two and
  // continues at 3.
  EXPECT_EQ(next.id, 2);
  EXPECT_TRUE(log->verify().ok);
  EXPECT_EQ(log->history_append(record("new")).id, 3);
  EXPECT_TRUE(log->history_verify().ok);
}

TEST(AuditVerify, NewFile) {
  kyv_test::TempDir dir;
  auto log = open_log(dir.path() / "audit.db", clock_at(kNow));
  // An empty chain is valid and has a null head in the report, whereas the plain head calls return
  // 0.
  EXPECT_EQ(log->verify().to_json().dump(), R"({"ok":true,"rows":0,"head":null,"pruned_through":null,"broken":null})");
  EXPECT_EQ(log->history_verify().to_json().dump(),
            R"({"ok":true,"rows":0,"head":null,"pruned_through":null,"broken":null})");
  EXPECT_EQ(log->history_head(), 0);
}

}  // namespace
