// Start-up's own pieces: the DNS directory's ancestors, the audit settings
// and line, the health answer.
#include "kyv_daemon/startup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "kyv_core/secrets.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/sqlite.h"
#include "kyv_server/auth/store.h"
#include "support/paths.h"

namespace {

using namespace kyv_daemon::daemon;
namespace fs = std::filesystem;

// The mask 07777 strips the file type from st_mode, so a directory's 040711 compares as 0711,
// while setuid, setgid and sticky bits would still show. st starts zeroed, so a path that cannot
// be read gives 0, which matches none of the modes expected below.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Startup, DnsAncestorsInsideTheStateRootBecomeSearchable) {
  kyv_test::TempDir dir;
  const fs::path root = dir.path() / "state";
  // The modes are set by chmod because those create_directories gives depend on the umask. 0700
  // denies search to everyone but the owner; 0755 already grants it.
  fs::create_directories(root / "deep");
  ::chmod(root.c_str(), 0700);
  ::chmod((root / "deep").c_str(), 0755);
  std::vector<std::string> lines;
  auto line = [&](const std::string& l) { lines.push_back(l); };

  // The dns directory itself does not exist yet: the call works on its ancestors. 0700 becomes
  // 0711, which adds search but no read for group and others, so they can pass through the root
  // without listing it.
  make_dns_reachable(root / "dns", root, line);
  EXPECT_EQ(mode_of(root), 0711u);
  EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                       "kyv serve: {} is now 711 so dnsmasq can reach service names in {}", root.string(),
                       (root / "dns").string())});

  // Already searchable, or outside the state root: nothing changes.
  lines.clear();
  // Both ancestors inside the root pass by now: deep was made 0755, and root became 0711 in the
  // first call. The next path lies beside the root and does not exist either, and it must produce
  // no line.
  make_dns_reachable(root / "deep" / "dns", root, line);
  make_dns_reachable(dir.path() / "elsewhere" / "dns", root, line);
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  EXPECT_EQ(mode_of(root / "deep"), 0755u);
}

TEST(Startup, AuditSettingsAndLine) {
  ServeConfig c;
  // 36 hours is deliberately no whole number of days: the options must keep it exactly, while the
  // printed line divides and truncates, 129600 / 86400 = 1. The history retention differs, so
  // mixing up the two fields would show.
  c.audit_retention = {36 * 3600, 0};
  c.history_retention = {365 * 86400, 0};
  struct Case {
    std::int64_t given;
    std::uint64_t kept;
  };
  // History has a floor of 1000 rows: 10 and 0 are both raised to it, and 5000000 passes
  // unchanged. So 0 means neither no history nor unlimited history.
  for (const auto& k : std::vector<Case>{{10, 1000}, {0, 1000}, {5000000, 5000000}}) {
    c.history_max_rows = k.given;
    EXPECT_EQ(audit_options(c).history_max_rows, k.kept) << k.given;
  }
  EXPECT_EQ(audit_options(c).retention, std::chrono::hours(36));
  EXPECT_EQ(audit_line("/s/audit.db", c), "kyv serve: audit log /s/audit.db (kept 1 days)");
  c.audit_retention = {90 * 86400, 0};
  c.audit_all = true;
  EXPECT_EQ(audit_line("/s/audit.db", c), "kyv serve: audit log /s/audit.db (kept 90 days, reads included)");
}

TEST(Startup, TcpListenersCarryTheValidatorOrTheMark) {
  auto validator = std::make_shared<kyv_server::server::access::AccessValidator>("team.example.com", "aud");
  struct Case {
    std::string address;
    bool with_validator;
    bool tailnet;
    bool validated;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true, false, true},   {"100.64.0.7:443", true, true, false},
      {"[fd7a:115c:a1e0::1]:443", true, true, false}, {"127.0.0.1:8080", false, false, false},
      {"100.100.1.1:80", false, true, false},
  };
  for (const auto& c : cases) {
    auto l = tcp_listener(c.address, c.with_validator ? validator : nullptr, nullptr);
    EXPECT_EQ(l.tailnet, c.tailnet) << c.address;
    // Just the first row, a non-tailnet address with a validator, ends with access set. The other
    // four must be marked unauthenticated; comparing the two flags with NE rejects both together
    // as well as neither.
    EXPECT_EQ(l.access != nullptr, c.validated) << c.address;
    // Every remote listener carries one of the two.
    EXPECT_NE(l.access != nullptr, l.unauthenticated) << c.address;
  }
}

TEST(Startup, HealthAlwaysSaysOk) {
  // The stack is not converged, yet ok stays true: the answer speaks for the daemon and passes the
  // stacks on as given. The extra braces make an array holding one object, not an array of pairs.
  nlohmann::json stacks = nlohmann::json::array({{{"name", "web"}, {"converged", false}}});
  EXPECT_EQ(health(stacks), (nlohmann::json{{"ok", true}, {"kyv", "1.8.0"}, {"stacks", stacks}}));
}

TEST(Startup, ARecordAfterTheRecorderStoppedIsDropped) {
  kyv_test::TempDir dir;
  auto log = kyv_server::audit::AuditLog::open(dir.path() / "audit.db", {});
  auto recorder = kyv_server::history::Recorder::start(log);
  recorder->record(stopped_record());
  recorder->shutdown();
  // Recording after shutdown neither throws nor blocks; it only raises the dropped count. The
  // first record, made before shutdown, must already be in the log by the time shutdown has
  // returned.
  recorder->record(stopped_record());
  EXPECT_EQ(recorder->dropped(), 1u);
  // The limit of 10 leaves room for a second row, so finding one row shows that the late record
  // was not written.
  auto rows = log->history_list({}, std::nullopt, std::nullopt, std::nullopt, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "serve.stopped");
  EXPECT_EQ(rows[0].message, "kyv serve stopped: incus events from now on are not observed");
  EXPECT_EQ(rows[0].details, (nlohmann::json{{"version", "1.8.0"}}));
}

}  // namespace

namespace ka = kyv_server::audit;

// The state directory as start-up finds it: which losses it refuses to
// start on, and that looking changes nothing.
class StartupState : public ::testing::Test {
 public:
  // These members are public because the loss tables' lambdas reach them through a StartupState&,
  // which protected access from a derived test class does not allow.
  fs::path kyv_db() const { return dir.path() / "kyv.db"; }
  fs::path audit_db() const { return dir.path() / "audit.db"; }
  void accounts(bool with_user) {
    // Opening creates the database even when no user follows, so accounts(false) leaves a kyv.db
    // without accounts, which is a different state from a missing file.
    auto store = kyv_server::auth::AuthStore::open_with(kyv_db(), {});
    if (with_user) store->create_user("ada@example.com", "Ada", std::nullopt, true);
  }
  // Rows through the daemon's own log, so that kyv.db records its head
  // when it exists.
  void rows(int n, bool by_a_person) {
    ka::AuditLog::Options o;
    o.head_store = kyv_db();
    auto log = ka::AuditLog::open(audit_db(), o);
    for (int i = 0; i < n; ++i) {
      ka::NewEntry e;
      e.actor = ka::Actor::local(0);
      // user_id is what tells the two kinds of log apart. Rows without it are accepted beside a
      // kyv.db that has no users; rows with it show that accounts once existed, and the check then
      // refuses to start.
      if (by_a_person) e.actor.user_id = 1;
      e.origin.surface = "cli";
      e.action = "sandbox_create";
      e.outcome = "ok";
      log->append(e);
    }
  }
  // An empty string means the start is allowed. The second argument to check_state, false here, is
  // the reinitialise switch. Other exception types are not caught, so they fail the test instead
  // of passing for a refusal.
  std::string refusal(bool agent = false) {
    try {
      check_state(dir.path(), false, agent);
    } catch (const kyv_core::error::Error& e) {
      return e.message();
    }
    return "";
  }
  std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string lost_accounts(int rows) const {
    return fmt::format(
        "kyv serve: {} holds no accounts but {} has {} audit rows: restore it from a backup, or move the state "
        "directory aside to start afresh",
        kyv_db().string(), audit_db().string(), rows);
  }
  std::string lost_rows(const std::string& what) const {
    return fmt::format("kyv serve: {}: {}: restore it from a backup, or move the state directory aside to start "
                       "afresh",
                       audit_db().string(), what);
  }
  kyv_test::TempDir dir;
};

TEST_F(StartupState, AFreshDirectoryAndAnAccountlessDaemonStart) {
  EXPECT_EQ(refusal(), "");
  // Opening a SQLite database would normally create its file, so a directory that is still empty
  // shows the check looked without opening anything for writing.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Used through the unix socket only: no accounts, an audit log all the
  // same.
  accounts(false);
  rows(3, false);
  EXPECT_EQ(refusal(), "");
  const StateSeen seen = look_at_state(dir.path());
  EXPECT_EQ(seen.audit_rows, 3);
  EXPECT_EQ(seen.users, 0);
  // written is the head saved in kyv.db, log_head the one read from the log itself. Equal row
  // counts and hashes mean the log is complete.
  EXPECT_EQ(seen.written, (ka::Written{3, seen.log_head.hash}));
  EXPECT_EQ(seen.log_head.rows, 3);
}

TEST_F(StartupState, LostAccountsAreRefusedAndLeftAsTheyAre) {
  // The array is called rows_ because a local named rows would hide the fixture's rows(), which
  // the loop below calls.
  struct Row {
    const char* what;
    std::function<void(StartupState&)> lose;
  } rows_[] = {
      {"deleted", [](StartupState& t) { fs::remove(t.kyv_db()); }},
      {"emptied", [](StartupState& t) { std::ofstream(t.kyv_db(), std::ios::trunc); }},
      {"its users removed",
       [](StartupState& t) {
         // Deleting the users leaves the file and its tables in place, so a check for a missing or
         // empty file would not notice this loss.
         auto db = kyv_core::sqlite::Db::open(t.kyv_db(), "identity database", {});
         db.exec("DELETE FROM users");
       }},
  };
  for (const auto& r : rows_) {
    SCOPED_TRACE(r.what);
    // Each case starts from nothing. remove_all also takes the temporary directory itself, so it
    // has to be made again before the stores are opened.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    accounts(true);
    rows(2, true);
    r.lose(*this);
    // Dropping SQLite's side files makes the case depend on the main file alone. fs::remove on an
    // absent file just returns false.
    fs::remove(dir.path() / "kyv.db-wal");
    fs::remove(dir.path() / "kyv.db-shm");
    const bool there = fs::exists(kyv_db());
    const std::string before = there ? bytes(kyv_db()) : "";
    EXPECT_EQ(refusal(), lost_accounts(2));
    // A fleet agent keeps no accounts: the people in its log are its
    // control plane's, and it starts again.
    EXPECT_EQ(refusal(true), "");
    // there was taken before both checks, so this catches a kyv.db created for the deleted case as
    // well as one removed for the others.
    EXPECT_EQ(fs::exists(kyv_db()), there);
    if (there) {
      EXPECT_EQ(bytes(kyv_db()), before);
    }
  }
}

TEST_F(StartupState, AnAuditLogThatLostRowsIsRefused) {
  accounts(true);
  rows(3, true);
  EXPECT_EQ(refusal(), "");
  struct Row {
    const char* what;
    std::function<void(StartupState&)> lose;
    std::string want;
  } rows_[] = {
      {"deleted", [](StartupState& t) { fs::remove(t.audit_db()); }, "the audit log holds 0 rows but 3 were written"},
      {"emptied", [](StartupState& t) { std::ofstream(t.audit_db(), std::ios::trunc); },
       "the audit log holds 0 rows but 3 were written"},
      // Rebuilt with as many rows: a valid chain, but not the rows written.
      {"replaced",
       [](StartupState& t) {
         // The replacement is opened without a head_store, so kyv.db still holds the head of the
         // original rows. The count matches, 3 and 3, and only the hash of row 3 gives the swap
         // away.
         fs::remove(t.audit_db());
         auto log = ka::AuditLog::open(t.audit_db(), {});
         for (int i = 0; i < 3; ++i) {
           ka::NewEntry e;
           e.actor = ka::Actor::local(0);
           e.origin.surface = "cli";
           e.action = "forged";
           e.outcome = "ok";
           log->append(e);
         }
       },
       "the audit log's row 3 is not the one written"},
  };
  for (const auto& r : rows_) {
    SCOPED_TRACE(r.what);
    fs::remove(audit_db());
    fs::remove(dir.path() / "audit.db-wal");
    fs::remove(dir.path() / "audit.db-shm");
    {
      // The log as it was, from the saved head: three rows again.
      auto store = kyv_core::sqlite::Db::open(kyv_db(), "identity database", {});
      // kyv.db survives from case to case here, so without this it would still describe the
      // previous log while a new one starts from no rows. The block closes the connection before
      // rows() uses the file.
      store.exec("DELETE FROM audit_head");
    }
    rows(3, true);
    r.lose(*this);
    const bool there = fs::exists(audit_db());
    const std::string before = there ? bytes(audit_db()) : "";
    EXPECT_EQ(refusal(), lost_rows(r.want));
    // Being an agent lifts the accounts check only; lost audit rows are refused all the same.
    EXPECT_EQ(refusal(true), lost_rows(r.want));
    EXPECT_EQ(fs::exists(audit_db()), there);
    if (there) {
      EXPECT_EQ(bytes(audit_db()), before);
    }
  }
}

// Both stores lost while secrets or org data stayed: a fresh identity
// store would hand them to whoever claims first-run setup, so the start is
// refused unless --reinitialise takes them over; empty leftovers of a
// failed first start are no data.
TEST_F(StartupState, BothStoresLostOverKeptDataAreRefusedUnlessReinitialised) {
  const std::string way_out =
      "restore them from a backup, or start with --reinitialise to make a new admin over the existing data";
  const std::string stores =
      fmt::format("kyv serve: {} and {} are missing but ", kyv_db().string(), audit_db().string());
  // What a start that failed before the identity store leaves: empty.
  fs::create_directories(dir.path() / "stacks");
  {
    kyv_core::secrets::keys::KeySources ks;
    ks.key = kyv_core::secrets::age::Identity::generate().str();
    auto store = kyv_core::secrets::Secrets::open_or_create(dir.path(), ks, {});
    EXPECT_EQ(refusal(), "");
    // The two secrets sit under different first arguments, and the refusal counts them together as
    // 2. Before they were set, the same store and the empty stacks directory were no reason to
    // refuse.
    store.set("default", "db-password", "s3cret");
    store.set("acme", "token", "t0ken");
  }
  const std::string secrets_refusal =
      fmt::format("{}{} holds 2 secrets: {}", stores, (dir.path() / "secrets" / "store.db").string(), way_out);
  EXPECT_EQ(refusal(), secrets_refusal);
  std::ofstream(kyv_db(), std::ios::trunc);  // an empty file is a lost one
  EXPECT_EQ(refusal(), secrets_refusal);
  fs::remove(kyv_db());

  // Directories alone are enough to make orgs count as data, while stacks counts only now that it
  // holds a file.
  fs::create_directories(dir.path() / "orgs" / "acme" / "apps" / "web");
  std::ofstream(dir.path() / "stacks" / "shop.json") << "{}";
  EXPECT_EQ(refusal(), secrets_refusal) << "secrets named first";
  // With reinitialise set, the same state is returned as a description of what was kept instead of
  // being thrown as an error.
  auto kept = check_state(dir.path(), true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->secrets, 2);
  EXPECT_EQ(kept->org_state, (std::vector<std::string>{"orgs", "stacks"}));
  const auto row = reinitialised_entry(*kept);
  EXPECT_EQ(row.action, "serve.reinitialise");
  EXPECT_EQ(row.actor.kind, ka::ActorKind::Local);
  // The inner braces become a JSON array, since their elements are plain strings and not pairs.
  // Key order does not matter to the comparison.
  EXPECT_EQ(row.details, (nlohmann::json{{"org_state", {"orgs", "stacks"}}, {"secrets", 2}}));
  EXPECT_NE(reinitialised_line(dir.path(), *kept).find("2 secrets, org data (orgs, stacks)"), std::string::npos);

  // With the secrets gone, org data becomes the reason, and the message names the state directory
  // instead of the secrets database.
  fs::remove_all(dir.path() / "secrets");
  EXPECT_EQ(refusal(), fmt::format("{}{} holds org data (orgs, stacks): {}", stores, dir.path().string(), way_out));
  // Either store there: the other checks speak, this one does not.
  accounts(true);
  // A kyv.db alone, with no audit log, is enough to end this refusal. The reinitialise switch then
  // has nothing to take over and yields an empty result.
  EXPECT_EQ(refusal(), "");
  EXPECT_FALSE(check_state(dir.path(), true));
}
