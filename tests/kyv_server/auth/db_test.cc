#include "kyv_server/auth/db.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <sqlite3.h>

#include "fixture.h"
#include "process.h"

namespace kyv_server::auth {
namespace {

using test::auth_message_of;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = kyv_test::run_command("sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1");
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

const char* const kTables[] = {"users", "user_identities", "orgs", "memberships", "sessions", "invitations",
                               "api_tokens", "password_resets", "passkeys", "superadmin_tokens", "ssh_keys",
                               "org_agent_identities", "superadmin_identities", "schema_version"};

TEST(IdentityDbTest, NewFileIsHardenedAndAtTheNewestSchema) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "a" / "b" / "kyv.db";
  {
    auto store = AuthStore::open_with(path, test::cheap_config());
    store->create_user("a@example.com", "", std::nullopt, false);  // something in the log
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
    EXPECT_EQ(sqlite_cli(path, "PRAGMA journal_mode"), "wal");
  }
  EXPECT_EQ(sqlite_cli(path, "SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY version)"),
            "1,2,3,4,5,6,7");
  for (const char* t : kTables) {
    EXPECT_EQ(sqlite_cli(path, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='") + t + "'"),
              "1")
        << t;
  }
  // Opening again applies nothing.
  auto again = db::open(path);
  EXPECT_EQ(db::version(again), 7);
  EXPECT_EQ(sqlite_cli(path, "SELECT COUNT(*) FROM schema_version"), "7");
}

TEST(IdentityDbTest, AnExistingFileIsMadePrivate) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "kyv.db";
  { auto db = db::open(path); }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto db = db::open(path);
  EXPECT_EQ(mode_of(path), 0600u);
  // Connection pragmas: foreign keys on, secure delete on.
  kyv_core::sqlite::Stmt fk(db, "PRAGMA foreign_keys");
  ASSERT_TRUE(fk.step());
  EXPECT_EQ(fk.column_int64(0), 1);
  kyv_core::sqlite::Stmt sd(db, "PRAGMA secure_delete");
  ASSERT_TRUE(sd.step());
  EXPECT_EQ(sd.column_int64(0), 1);
}

TEST(IdentityDbTest, FileAtVersionThreeIsMigratedAndKeepsItsRows) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "kyv.db";
  {
    auto db = db::open(path);
  }
  // Take the file back to version 3: drop what 4 to 7 made.
  sqlite_cli(path,
             "DROP TABLE superadmin_tokens; DROP TABLE ssh_keys; DROP TABLE org_agent_identities; "
             "DROP TABLE superadmin_identities; DELETE FROM schema_version WHERE version > 3; "
             "INSERT INTO users (email, created_at) VALUES ('old@example.com', 5)");
  auto db = db::open(path);
  EXPECT_EQ(db::version(db), 7);
  EXPECT_EQ(sqlite_cli(path, "SELECT group_concat(version) FROM schema_version"), "1,2,3,4,5,6,7");
  EXPECT_EQ(sqlite_cli(path, "SELECT email FROM users"), "old@example.com");
  EXPECT_EQ(sqlite_cli(path, "SELECT COUNT(*) FROM superadmin_identities"), "0");
}

TEST(IdentityDbTest, EmptyVersionTableCountsAsZero) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "kyv.db";
  sqlite_cli(path, "CREATE TABLE schema_version (version INTEGER NOT NULL)");
  auto db = db::open(path);
  EXPECT_EQ(db::version(db), 7);
}

TEST(IdentityDbTest, NewerFileIsRefusedAndLeftUntouched) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "kyv.db";
  { auto db = db::open(path); }
  sqlite_cli(path, "INSERT INTO schema_version (version) VALUES (8)");
  const auto before = sqlite_cli(path, "SELECT group_concat(version) FROM schema_version");
  EXPECT_EQ(auth_message_of([&] { db::open(path); }),
            "identity database is schema version 8, newer than this kyv understands (7); upgrade kyv");
  EXPECT_EQ(sqlite_cli(path, "SELECT group_concat(version) FROM schema_version"), before);
}

TEST(IdentityDbTest, FailedMigrationNamesItsStepAndResumesLater) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "kyv.db";
  // A stray table in the way of migration 4.
  sqlite_cli(path,
             "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1),(2),(3);"
             "CREATE TABLE superadmin_tokens (x)");
  const auto msg = auth_message_of([&] { db::open(path); });
  EXPECT_TRUE(msg.starts_with("identity database migration 4: identity database: ")) << msg;
  EXPECT_EQ(sqlite_cli(path, "SELECT MAX(version) FROM schema_version"), "3");
}

TEST(IdentityDbTest, TwoProcessesOpeningOneNewFileBothSucceed) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "state" / "kyv.db";
  const auto codes = test::in_processes(2, [&](int) {
    try {
      auto db = db::open(path);
      return db::version(db) == 7 ? 0 : 1;
    } catch (const AuthError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(sqlite_cli(path, "SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY version)"),
            "1,2,3,4,5,6,7");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "state"), 0700u);
}

TEST(IdentityDbTest, TwoProcessesMigratingOneOldFileApplyEachStepOnce) {
  kyv_test::TempDir dir;
  const auto path = dir.path() / "kyv.db";
  { auto db = db::open(path); }
  sqlite_cli(path,
             "DROP TABLE superadmin_tokens; DROP TABLE ssh_keys; DROP TABLE org_agent_identities; "
             "DROP TABLE superadmin_identities; DELETE FROM schema_version WHERE version > 3");
  const auto codes = test::in_processes(2, [&](int) {
    auto db = db::open(path);
    return db::version(db) == 7 ? 0 : 1;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(sqlite_cli(path, "SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY version)"),
            "1,2,3,4,5,6,7");
}

// The sqlite3 command line holding the write lock for `secs` seconds;
// returns once the lock is held.
FILE* hold_write_lock(const std::filesystem::path& path, int secs) {
  // The command line waits out the probe's own brief hold below.
  const auto cmd = "(echo '.timeout 5000'; echo 'BEGIN IMMEDIATE;'; echo \"INSERT INTO orgs VALUES ('held', 0);\"; sleep " +
                   std::to_string(secs) + "; echo 'COMMIT;') | sqlite3 '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // Ready once another connection cannot take the write lock.
  sqlite3* probe = nullptr;
  sqlite3_open(path.c_str(), &probe);
  for (;;) {
    const int rc = sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    break;
  }
  sqlite3_close(probe);
  return p;
}

struct BusyTest : test::StoreFixture {};

TEST_F(BusyTest, AWriteWaitsForAnotherProcessesShortTransaction) {
  FILE* cli = hold_write_lock(db_path(), 2);
  // The write waits within the 5 s busy timeout and then succeeds.
  EXPECT_NO_THROW(store->ensure_org(kyv_core::org::OrgId::parse("acme")));
  ::pclose(cli);
  EXPECT_EQ(count("orgs WHERE name IN ('acme', 'held')"), 2);
}

TEST_F(BusyTest, AWriteFailsWithDbAfterTheBusyTimeout) {
  FILE* cli = hold_write_lock(db_path(), 7);
  const auto e = test::auth_error_of([&] { store->ensure_org(kyv_core::org::OrgId::parse("acme")); });
  EXPECT_EQ(e.kind(), AuthError::Kind::Db);
  EXPECT_EQ(e.message(), "identity database: database is locked");
  ::pclose(cli);
  EXPECT_EQ(count("orgs WHERE name = 'acme'"), 0);
}

struct CascadeTest : test::StoreFixture {};

TEST_F(CascadeTest, DeletingAUserOrAnOrgRemovesWhatHangsOnIt) {
  const auto acme = kyv_core::org::OrgId::parse("acme");
  const auto other = kyv_core::org::OrgId::parse("other");
  auto admin = make_user("admin@example.com", true);
  auto bob = make_user("bob@example.com");
  store->set_member(acme, bob.id, Role::Owner);
  store->set_member(other, bob.id, Role::Owner);
  store->set_member(acme, admin.id, Role::Owner);
  store->start_session(bob.id, {});
  store->create_api_token_scoped(bob.id, acme, "t", std::nullopt, {});
  store->create_api_token_scoped(admin.id, other, "t", std::nullopt, {});
  auto inv = store->create_invitation(bob.id, acme, "carol@example.com", Role::Member);
  auto inv2 = store->create_invitation(admin.id, other, "dave@example.com", Role::Member);
  store->finish_accept(inv2.invitation, true, bob.id, std::nullopt, std::nullopt);
  ASSERT_TRUE(store->request_password_reset("bob@example.com"));
  store->link_identity(bob.id, {"github", "42", std::nullopt, std::nullopt, false});
  sqlite("INSERT INTO passkeys (credential_id, user_id, user_handle, public_key, alg, created_at) VALUES "
         "(x'01', " + std::to_string(bob.id) + ", x'02', x'03', -7, 1)");
  store->set_agent_identity(acme, AgentKind::Tailnet, "tag:ci", Role::Member, "", "");

  sqlite("PRAGMA foreign_keys = ON; DELETE FROM users WHERE id = " + std::to_string(bob.id));
  const std::string b = std::to_string(bob.id);
  for (const char* t : {"memberships", "sessions", "api_tokens", "password_resets", "user_identities", "passkeys",
                        "ssh_keys"}) {
    EXPECT_EQ(count(std::string(t) + " WHERE user_id = " + b), 0) << t;
  }
  EXPECT_EQ(sqlite("SELECT quote(invited_by) FROM invitations WHERE id = " + std::to_string(inv.invitation.id)),
            "NULL");
  EXPECT_EQ(sqlite("SELECT quote(accepted_by) FROM invitations WHERE id = " + std::to_string(inv2.invitation.id)),
            "NULL");

  EXPECT_TRUE(store->delete_org(acme));
  for (const char* t : {"memberships", "invitations", "api_tokens", "org_agent_identities"}) {
    EXPECT_EQ(count(std::string(t) + " WHERE org = 'acme'"), 0) << t;
  }
  EXPECT_EQ(count("api_tokens WHERE org = 'other'"), 1);
  EXPECT_EQ(count("memberships WHERE org = 'other'"), 0);  // bob's went with bob
  EXPECT_EQ(count("users"), 1);
}

TEST_F(CascadeTest, EmailsDifferingOnlyInCaseCannotBothExist) {
  sqlite("INSERT INTO users (email, created_at) VALUES ('x@example.com', 1)");
  EXPECT_NE(sqlite("INSERT INTO users (email, created_at) VALUES ('X@EXAMPLE.COM', 1)"), "");
  EXPECT_EQ(count("users"), 1);
}

}  // namespace
}  // namespace kyv_server::auth
