// The host-side account commands run as the real binary on temporary state
// roots: kyv user, invite, token and superadmin, their audit rows, the
// password reader on pipes and on a pseudo-terminal, and the stores they
// open beside a running kyv serve.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_daemon/serve_support.h"
#include "kyv_server/auth/config.h"
#include "kyv_server/auth/store.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using kyv_test::KyvRun;
using kyv_test::TempDir;
using Json = nlohmann::json;

const std::string kPw = "correct horse battery";

std::string q(const std::string& s) { return "'" + s + "'"; }

class HostTest : public ::testing::Test {
 protected:
  fs::path state() const { return dir_.path() / "state"; }
  std::string sd() const { return " --state-dir " + state().string(); }

  // kyv with ARGS (the state root appended), standard input from the text.
  KyvRun kyv(const std::string& args, const std::string& input = "", const std::string& env = "") {
    auto in = dir_.path() / ("stdin" + std::to_string(n_++));
    std::ofstream(in) << input;
    // No daemon of this machine's is asked unless a test sets one up.
    return kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR -u KYV_PUBLIC_URL -u KYV_URL KYV_SERVE_SOCKET=" +
                                 (dir_.path() / "no-daemon.sock").string() + " " + env,
                             args + " <" + in.string());
  }
  KyvRun kyv_sd(const std::string& args, const std::string& input = "", const std::string& env = "") {
    return kyv(args + sd(), input, env);
  }
  void user(const std::string& email, const std::string& flags = "") {
    auto r = kyv_sd("user create " + q(email) + " " + flags, kPw + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string sql(const std::string& db, const std::string& query) {
    auto file = dir_.path() / ("sql" + std::to_string(n_++));
    std::ofstream(file) << query << "\n";
    return kyv_test::run_command("sqlite3 " + (state() / db).string() + " <" + file.string()).out;
  }
  std::unique_ptr<kyv_server::auth::AuthStore> store() {
    return kyv_server::auth::AuthStore::open_with(state() / "kyv.db", kyv_server::auth::AuthConfig{});
  }

  TempDir dir_;
  int n_ = 0;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(HostTest, StateRootFromOptionEnvironmentXdgAndHome) {
  const auto d = dir_.path();
  struct Case {
    std::string env;
    std::string args;
    fs::path db;
  } cases[] = {
      {"KYV_SERVE_STATE_DIR=" + (d / "env").string() + " XDG_STATE_HOME=" + (d / "xdg").string(),
       " --state-dir " + (d / "opt").string(), d / "opt/kyv.db"},
      {"KYV_SERVE_STATE_DIR=" + (d / "env").string() + " XDG_STATE_HOME=" + (d / "xdg").string(), "", d / "env/kyv.db"},
      {"XDG_STATE_HOME=" + (d / "xdg").string() + " HOME=" + (d / "home").string(), "", d / "xdg/kyv/kyv.db"},
      {"XDG_STATE_HOME= HOME=" + (d / "home").string(), "", d / "home/.local/state/kyv/kyv.db"},
  };
  for (const auto& c : cases) {
    auto r = kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR " + c.env, "user ls" + c.args + " </dev/null");
    ASSERT_EQ(r.status, 0) << c.env << r.err;
    EXPECT_EQ(r.out, "ID  EMAIL  NAME  FLAGS  ORGS\n");
    EXPECT_TRUE(fs::exists(c.db)) << c.db;
    EXPECT_EQ(mode_of(c.db.parent_path()), 0700u);
    EXPECT_EQ(mode_of(c.db), 0600u);
  }
}

TEST_F(HostTest, ExistingLooseDatabaseModeIsReset) {
  ASSERT_EQ(kyv_sd("user ls").status, 0);
  fs::permissions(state() / "kyv.db", fs::perms(0644));
  ASSERT_EQ(kyv_sd("user ls").status, 0);
  EXPECT_EQ(mode_of(state() / "kyv.db"), 0600u);
}

TEST_F(HostTest, OpeningFailuresNameTheDatabase) {
  // A state root that is a file; a database from a newer schema.
  std::ofstream(dir_.path() / "file") << "x";
  auto r = kyv("user ls --state-dir " + (dir_.path() / "file").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kyv: open " + (dir_.path() / "file/kyv.db").string() + ": ")) << r.err;
  ASSERT_EQ(kyv_sd("user ls").status, 0);
  sql("kyv.db", "INSERT INTO schema_version (version) VALUES (99)");
  r = kyv_sd("user ls");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("identity database is schema version 99, newer than this kyv understands (7); upgrade kyv"),
            std::string::npos)
      << r.err;
}

TEST_F(HostTest, RootCreatedFilesBelongToTheStateRootsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t nobody = 65534;
  fs::create_directories(dir_.path() / "owned");
  ASSERT_EQ(::chown(dir_.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chown((dir_.path() / "owned").c_str(), nobody, nobody), 0);
  const auto root = dir_.path() / "owned/new/state";
  auto r = kyv("user create a@b.c --state-dir " + root.string(), kPw + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& p : {root.parent_path(), root, root / "kyv.db", root / "audit.db"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, nobody) << p;
    EXPECT_EQ(st.st_gid, nobody) << p;
  }
  // The daemon's user opens both afterwards.
  auto as = kyv_test::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                  kyv_test::kyv_binary().string() + " user ls --state-dir " + root.string() +
                                  " && setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                  kyv_test::kyv_binary().string() + " audit verify --state-dir " + root.string());
  EXPECT_EQ(as.status, 0) << as.out;
  EXPECT_NE(as.out.find("a@b.c"), std::string::npos);
  EXPECT_NE(as.out.find("\"ok\": true"), std::string::npos);
}

TEST_F(HostTest, PipedPasswords) {
  struct Case {
    std::string input;
    int status;
    std::string err;
  } cases[] = {
      {kPw + "\r\r\n", 0, ""},
      {kPw + "\nsecond line never used\n", 0, ""},
      {"\n", 1, "kyv: no password on stdin\n"},
      {"", 1, "kyv: no password on stdin\n"},
      {"\xff\xfe password\n", 1, "kyv: stream did not contain valid UTF-8\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string email = "u" + std::to_string(i++) + "@x.io";
    auto r = kyv_sd("user create " + email, c.input);
    EXPECT_EQ(r.status, c.status) << c.input << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.err);
      continue;
    }
    auto st = store();
    EXPECT_NO_THROW(st->login(email, kPw, {})) << c.input;
  }
}

TEST_F(HostTest, PasswordsOnATerminal) {
  const auto script = kyv_test::source_dir() / "tests/bin/kyv/password_pty.py";
  auto run = [&](const std::string& mode) {
    auto r = kyv_test::run_command(kyv_test::python().string() + " " + script.string() + " " + mode + " " +
                                   kyv_test::kyv_binary().string() + " " + state().string() + " A@B.c");
    EXPECT_EQ(r.status, 0) << r.out;
    return Json::parse(r.out);
  };
  auto mismatch = run("mismatch");
  EXPECT_FALSE(mismatch["echo_during"]);
  EXPECT_EQ(mismatch["status"], 1);
  EXPECT_NE(mismatch["screen"].get<std::string>().find("password for A@B.c: \r\nagain: \r\nkyv: the passwords differ"),
            std::string::npos)
      << mismatch;
  auto empty = run("empty");
  EXPECT_EQ(empty["status"], 1);
  EXPECT_NE(empty["screen"].get<std::string>().find("kyv: password too short: at least 12 characters"),
            std::string::npos);
  auto interrupted = run("sigint");
  EXPECT_FALSE(interrupted["echo_during"]);
  EXPECT_TRUE(interrupted["echo_after"]) << "the terminal was left without echo";
  EXPECT_TRUE(interrupted["signaled"]);
  EXPECT_EQ(store()->list_users().size(), 0u);
  auto ok = run("ok");
  EXPECT_EQ(ok["status"], 0);
}

TEST_F(HostTest, UserCreateSuffixesAndAddresses) {
  struct Case {
    std::string email, flags, out;
  } cases[] = {
      {"  Ann@Example.COM ", "--admin", "created user ann@example.com (id 1): platform admin, owner of org default\n"},
      {"bob@x.io", "--admin", "created user bob@x.io (id 2): platform admin\n"},
      {"cy@x.io", "--name Cy", "created user cy@x.io (id 3)\n"},
  };
  for (const auto& c : cases) {
    auto r = kyv_sd("user create " + q(c.email) + " " + c.flags, kPw + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(sql("audit.db", "SELECT action, target, details, actor, surface FROM audit WHERE id = 1"),
            "auth.user_create|1|{\"email\":\"ann@example.com\",\"platform_admin\":true}|local(uid " +
                std::to_string(::getuid()) + ")|cli\n");
  // Without --admin on an empty store too.
  TempDir other;
  auto r = kyv("user create first@x.io --state-dir " + other.path().string(), kPw + "\n");
  EXPECT_EQ(r.out, "created user first@x.io (id 1): platform admin, owner of org default\n");
  // A duplicate is refused after the password was read.
  r = kyv_sd("user create BOB@x.io", kPw + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kyv: a user with email bob@x.io exists\n");
  r = kyv_sd("user create BOB@x.io");
  EXPECT_EQ(r.err, "kyv: no password on stdin\n");
  EXPECT_EQ(sql("audit.db", "SELECT count(*) FROM audit"), "3\n");
}

TEST_F(HostTest, UserListAndPasswd) {
  auto r = kyv_sd("user ls --json");
  EXPECT_EQ(r.out, "[]\n");
  user("ann@x.io");
  user("bob@x.io");
  {
    auto st = store();
    st->set_disabled(2, true);
    st->start_session(1, {});
  }
  r = kyv_sd("user ls");
  EXPECT_EQ(r.out,
            "ID  EMAIL     NAME  FLAGS           ORGS\n"
            "1   ann@x.io        platform-admin  default:owner\n"
            "2   bob@x.io        disabled\n");
  auto j = Json::parse(kyv_sd("user ls --json").out);
  EXPECT_EQ(j[0]["memberships"], Json::parse(R"([{"org":"default","role":"owner"}])"));
  EXPECT_EQ(j[1]["user"]["disabled"], true);
  // An unknown address fails before any prompt: the empty stdin is never read.
  r = kyv_sd("user passwd Nobody@x.io");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kyv: user Nobody@x.io not found\n");
  r = kyv_sd("user passwd ANN@x.io", "another long password\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "password set for ann@x.io; their sessions have ended\n");
  auto st = store();
  EXPECT_TRUE(st->list_sessions(1).empty());
  EXPECT_NO_THROW(st->login("ann@x.io", "another long password", {}));
  EXPECT_EQ(sql("audit.db", "SELECT action, target, details FROM audit ORDER BY id DESC LIMIT 1"),
            "auth.password_reset|1|{\"email\":\"ann@x.io\"}\n");
}

TEST_F(HostTest, Invitations) {
  auto r = kyv_sd("invite acme Carl@X.io");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "invited carl@x.io to org acme as member; valid for 7 days, shown once:\n");
  ASSERT_EQ(r.out.size(), std::string("kyv_inv_").size() + 43 + 1) << r.out;
  const std::string first = r.out.substr(0, r.out.size() - 1);
  EXPECT_TRUE(first.starts_with("kyv_inv_"));
  EXPECT_TRUE(store()->invitation(first).has_value());
  // Again: a new token, the first one stops working.
  r = kyv_sd("invite acme carl@x.io --role admin");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(store()->invitation(first).has_value());
  EXPECT_TRUE(store()->invitation(r.out.substr(0, r.out.size() - 1)).has_value());
  r = kyv_sd("invite acme carl@x.io --role Admin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kyv: role \"Admin\": owner, admin, member or viewer\n");
  r = kyv_sd("invite Acme carl@x.io");
  EXPECT_EQ(r.status, 1);
  for (const std::string url : {"https://k.example/", "https://k.example//"}) {
    r = kyv_sd("invite acme dee@x.io", "", "KYV_PUBLIC_URL=" + url);
    EXPECT_TRUE(r.out.starts_with("https://k.example/invite#kyv_inv_")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  }
  r = kyv_sd("invite acme dee@x.io", "", "KYV_PUBLIC_URL=");
  EXPECT_TRUE(r.out.starts_with("kyv_inv_")) << r.out;
  EXPECT_EQ(sql("audit.db", "SELECT org, action, target, details FROM audit WHERE id = 2"),
            "acme|auth.invitation_create|carl@x.io|{\"role\":\"admin\"}\n");
  EXPECT_EQ(sql("audit.db", "SELECT count(*) FROM audit"), "5\n");
}

TEST_F(HostTest, TokenCreate) {
  auto r = kyv_sd("token create ci");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kyv: 0 platform admins: say whose token with --user EMAIL\n");
  user("ann@x.io");
  r = kyv_sd("token create ci");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "token 1 (ci) for ann@x.io, all orgs (platform), never expires; shown once:\n");
  EXPECT_TRUE(r.out.starts_with("kyv_tok_"));
  EXPECT_TRUE(store()->authenticate_token(r.out.substr(0, r.out.size() - 1)).has_value());
  user("bob@x.io", "--admin");
  user("cy@x.io");
  r = kyv_sd("token create ci2");
  EXPECT_EQ(r.err, "kyv: 2 platform admins: say whose token with --user EMAIL\n");
  struct Case {
    std::string args;
    int status;
    std::string err;
  } cases[] = {
      {"token create t --user cy@x.io", 1, "kyv: forbidden: only a platform admin can make a token without an org\n"},
      {"token create t --user cy@x.io --org acme", 1, "kyv: forbidden: cy@x.io is not a member of org acme\n"},
      {"token create t --user who@x.io", 1, "kyv: user who@x.io not found\n"},
      {"token create t --user bob@x.io --org acme --expires 36h", 0,
       "token 2 (t) for bob@x.io, org acme, expires in 1 days; shown once:\n"},
      {"token create u --user bob@x.io --expires 12h --scope read --scope deploy", 0,
       "token 3 (u) for bob@x.io, all orgs (platform), expires in 0 days; shown once:\n"},
      {"token create s --superadmin --expires 36h", 0,
       "SUPERADMIN token sa-1 (s): the unix socket's reach over HTTP, expires in 1 days; shown once:\n"},
  };
  for (const auto& c : cases) {
    r = kyv_sd(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << r.err;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  for (const std::string bad : {"--org x", "--user a@b.c", "--scope read"}) {
    r = kyv_sd("token create s2 --superadmin " + bad);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.out, "");
  }
  r = kyv_sd("token create s3 --expires soon");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(sql("audit.db",
                "SELECT coalesce(org, '-'), action, target, details FROM audit WHERE action LIKE '%token%' ORDER BY id"),
            "-|auth.token_create|ci|{\"email\":\"ann@x.io\",\"id\":1}\n"
            "acme|auth.token_create|t|{\"email\":\"bob@x.io\",\"id\":2}\n"
            "-|auth.token_create|u|{\"email\":\"bob@x.io\",\"id\":3}\n"
            "-|auth.superadmin_token_create|s|{\"id\":1}\n");
}

TEST_F(HostTest, TokenListAndRevoke) {
  auto r = kyv_sd("token ls --json");
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"superadmin":[],"tokens":[]})"));
  EXPECT_EQ(kyv_sd("token ls").out, "ID  NAME  USER  ORG  CREATED  LAST USED  EXPIRES  SCOPES\n");
  user("ann@x.io");
  user("bob@x.io", "--admin");
  ASSERT_EQ(kyv_sd("token create a --user ann@x.io").status, 0);
  ASSERT_EQ(kyv_sd("token create b --user bob@x.io --org acme --scope read").status, 0);
  ASSERT_EQ(kyv_sd("token create s --superadmin").status, 0);
  sql("kyv.db", "PRAGMA foreign_keys=OFF; DELETE FROM users WHERE id = 1");
  r = kyv_sd("token ls");
  std::istringstream lines(r.out);
  std::string header, row1, row2, row3;
  std::getline(lines, header);
  std::getline(lines, row1);
  std::getline(lines, row2);
  std::getline(lines, row3);
  EXPECT_TRUE(row1.starts_with("1     a                 *    ")) << r.out;
  EXPECT_TRUE(row2.starts_with("2     b     bob@x.io    acme ")) << r.out;
  EXPECT_TRUE(row2.ends_with("-          -        read")) << r.out;
  EXPECT_TRUE(row3.starts_with("sa-1  s     SUPERADMIN  *    ")) << r.out;
  EXPECT_TRUE(row3.ends_with("everything")) << r.out;
  auto j = Json::parse(kyv_sd("token ls --json").out);
  EXPECT_EQ(j["tokens"][1]["org"], "acme");
  EXPECT_EQ(j["tokens"][1]["scopes"], Json::array({"read"}));
  EXPECT_TRUE(j["superadmin"][0]["expires_at"].is_null());

  r = kyv_sd("token revoke sa-1 9 +2");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "revoked superadmin token sa-1\nrevoked token 2\n");
  EXPECT_EQ(r.err, "kyv: token 9 not found\n");
  r = kyv_sd("token revoke sa-1");
  EXPECT_EQ(r.err, "kyv: superadmin token sa-1 not found\n");
  r = kyv_sd("token revoke 1 sa-x 7");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "revoked token 1\n");
  EXPECT_EQ(r.err, "kyv: token id \"sa-x\"\n");
  r = kyv_sd("token revoke abc");
  EXPECT_EQ(r.err, "kyv: token id \"abc\": a number, or sa-N\n");
  EXPECT_EQ(sql("audit.db", "SELECT coalesce(org, '-'), action, target, details FROM audit WHERE action LIKE "
                            "'%revoke' ORDER BY id"),
            "-|auth.superadmin_token_revoke|sa-1|{}\nacme|auth.token_revoke|2|{}\n-|auth.token_revoke|1|{}\n");
}

TEST_F(HostTest, SecretsThatNeverReachedStdout) {
  user("ann@x.io");
  auto full = [&](const std::string& args) {
    return kyv_test::run_kyv("env -u KYV_SERVE_STATE_DIR", args + sd() + " </dev/null >/dev/full");
  };
  auto r = full("token create lost");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("token 1 was minted but not shown; revoke it with `kyv token revoke 1`"), std::string::npos)
      << r.err;
  EXPECT_NE(kyv_sd("token ls").out.find("lost"), std::string::npos);
  EXPECT_EQ(kyv_sd("token revoke 1").out, "revoked token 1\n");
  r = full("token create gone --superadmin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("revoke it with `kyv token revoke sa-1`"), std::string::npos) << r.err;
  r = full("invite acme dee@x.io");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("run `kyv invite` again to replace it"), std::string::npos) << r.err;
  // The changes were made: their rows stay.
  EXPECT_EQ(sql("audit.db", "SELECT action FROM audit WHERE id > 1 ORDER BY id"),
            "auth.token_create\nauth.token_revoke\nauth.superadmin_token_create\nauth.invitation_create\n");
}

TEST_F(HostTest, AuditRowWarnings) {
  user("ann@x.io");
  sql("audit.db", "INSERT INTO audit_version (version) VALUES (3)");
  auto r = kyv_sd("user create bob@x.io", kPw + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "created user bob@x.io (id 2)\n");
  EXPECT_EQ(r.err,
            "kyv: warning: not recorded in the audit log: the audit log is schema version 3, newer than this kyv "
            "understands (2); upgrade kyv\n");
}

// The sqlite3 shell holds a write lock on one database while kyv runs; the
// script reads the shell's output to its end, so the shell has let go of the
// database before the test reads it.
TEST_F(HostTest, BusyDatabases) {
  user("ann@x.io");
  auto locked = [&](const std::string& db, const std::string& args) {
    const auto d = dir_.path();
    const std::string script =
        "cd " + d.string() + " && rm -f in out && mkfifo in out && (sqlite3 " + (state() / db).string() +
        " <in >out &) && exec 3>in 4<out && echo \"BEGIN IMMEDIATE; SELECT 'locked';\" >&3 && read -r l <&4 && " +
        "env -u KYV_SERVE_STATE_DIR " + kyv_test::kyv_binary().string() + " " + args + sd() +
        " </dev/null 2>err; echo \"status=$?\"; echo 'COMMIT;' >&3; exec 3>&-; cat <&4 >/dev/null; exec 4<&-; cat err";
    return kyv_test::run_command(script).out;
  };
  // The change is made; only its audit row is missing, with a warning.
  auto out = locked("audit.db", "invite acme dee@x.io");
  EXPECT_NE(out.find("status=0"), std::string::npos) << out;
  EXPECT_NE(out.find("kyv: warning: not recorded in the audit log: "), std::string::npos) << out;
  EXPECT_NE(out.find("database is locked"), std::string::npos) << out;
  EXPECT_NE(out.find("invited dee@x.io to org acme as member"), std::string::npos) << out;
  EXPECT_EQ(sql("audit.db", "SELECT count(*) FROM audit WHERE action = 'auth.invitation_create'"), "0\n");
  // A store that stays locked past the busy wait fails the command.
  out = locked("kyv.db", "invite acme eve@x.io");
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  EXPECT_NE(out.find("locked"), std::string::npos) << out;
}

// A stand-in daemon on a unix socket that answers one tools/call.
class StandIn {
 public:
  // Answers every tool call with `answer`, and server_status, which the
  // account commands ask first, with the daemon's state directory.
  StandIn(const fs::path& path, Json answer, fs::path state_dir) : path_(path) {
    fs::remove(path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, answer, state_dir] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        while (true) {
          auto head_end = got.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            auto cl = got.find("ontent-Length: ");
            if (cl == std::string::npos) cl = got.find("ontent-length: ");
            std::size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 15));
            if (got.size() >= head_end + 4 + len) break;
          }
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        const bool status = got.find("\"name\":\"server_status\"") != std::string::npos;
        if (!status) request = got;
        Json result = status ? Json{{"state_dir", state_dir.string()}} : answer;
        Json reply = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"structuredContent", result}}}};
        std::string body = reply.dump();
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~StandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fs::remove(path_);
  }
  std::string request;

 private:
  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(HostTest, SuperadminIdentities) {
  auto r = kyv_sd("superadmin add --tailnet TAG:Ops");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "tailnet tag:ops is a SUPERADMIN: the unix socket's reach over HTTP, from its next request\n");
  EXPECT_EQ(sql("audit.db", "SELECT action, target, details FROM audit"),
            "auth.superadmin_add|tailnet:tag:ops|{\"id\":1,\"kind\":\"tailnet\",\"value\":\"tag:ops\"}\n");
  r = kyv_sd("superadmin add --tailnet tag:ops");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kyv: tailnet tag:ops is a superadmin already\n");
  // Wrong-shaped values fail before kyv.db is opened.
  TempDir fresh;
  r = kyv("superadmin add --access bob --state-dir " + (fresh.path() / "s").string());
  EXPECT_EQ(r.err, "kyv: --access \"bob\": an email; a service token's client id goes in --access-token\n");
  r = kyv("superadmin add --access-token a@b --state-dir " + (fresh.path() / "s").string());
  EXPECT_EQ(r.err, "kyv: --access-token \"a@b\": a service token's client id; an email goes in --access\n");
  EXPECT_FALSE(fs::exists(fresh.path() / "s"));
  EXPECT_EQ(kyv_sd("superadmin add --access a@b.c --tailnet x@y").status, 2);
  EXPECT_EQ(kyv_sd("superadmin add").status, 2);
  r = kyv_sd("superadmin rm --tailnet tag:nope");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kyv: tailnet tag:nope is not a superadmin in kyv.db (one from --superadmin-tailnet is removed from that "
            "flag)\n");
  EXPECT_EQ(sql("audit.db", "SELECT count(*) FROM audit"), "1\n");

  r = kyv_sd("superadmin ls");
  EXPECT_EQ(r.err,
            "kyv: not from kyv serve (--state-dir names the kyv.db, so the daemon is not asked): kyv.db's identities "
            "only, without the --superadmin-* flags'\n");
  EXPECT_TRUE(r.out.starts_with("KIND     VALUE    SOURCE  EFFECTIVE  ADDED")) << r.out;
  EXPECT_NE(r.out.find("tailnet  tag:ops  state   ?"), std::string::npos) << r.out;

  // No --state-dir: the daemon is asked; with none there, kyv.db of the
  // default root.
  const auto home = dir_.path() / "home";
  const std::string env = "HOME=" + home.string() + " XDG_STATE_HOME= KYV_SERVE_SOCKET=" + (dir_.path() / "sock").string();
  r = kyv("superadmin ls --json", "", env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json::parse(R"({"identities":[]})"));
  EXPECT_TRUE(r.err.starts_with("kyv: not from kyv serve (")) << r.err;

  {
    StandIn daemon(dir_.path() / "sock", Json::parse(R"J({"identities":[
      {"kind":"access","value":"ops@x.io","source":"flag","effective":true},
      {"kind":"tailnet","value":"tag:ops","source":"state","effective":false,
       "note":"not effective: no tailnet --listen address, so no tailnet peer reaches this daemon",
       "id":1,"added_at":1700000000,"added_by":"local(uid 0)"}]})J"),
                   home / ".local/state/kyv");
    r = kyv("superadmin ls", "", env);
    EXPECT_NE(daemon.request.find("\"name\":\"superadmin_list\""), std::string::npos) << daemon.request;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "KIND     VALUE     SOURCE  EFFECTIVE  ADDED                 BY\n"
            "access   ops@x.io  flag    yes        -                     -\n"
            "tailnet  tag:ops   state   NO         2023-11-14 22:13:20Z  local(uid 0)\n");
  EXPECT_EQ(r.err, "tailnet tag:ops: not effective: no tailnet --listen address, so no tailnet peer reaches this daemon\n");

  // add asks the daemon afterwards and passes on its note about the new row.
  {
    StandIn daemon(dir_.path() / "sock", Json::parse(R"J({"identities":[
      {"kind":"tailnet","value":"ann@github","source":"state","effective":false,"note":"cannot match it yet","id":1}]})J"),
                   home / ".local/state/kyv");
    r = kyv("superadmin add --tailnet Ann@GitHub", "", env);
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "tailnet ann@github is a SUPERADMIN: the unix socket's reach over HTTP, from its next request\n"
            "kyv: warning: cannot match it yet\n");
  EXPECT_TRUE(fs::exists(home / ".local/state/kyv/kyv.db"));
  // The first entry for the new id is the daemon's view of it; an id past
  // the signed range is none of kyv.db's.
  {
    StandIn daemon(dir_.path() / "sock", Json::parse(R"J({"identities":[
      {"kind":"tailnet","value":"bob@github","source":"state","id":18446744073709551615,"note":"wrapped"},
      {"kind":"tailnet","value":"bob@github","source":"state","id":2,"note":"first"},
      {"kind":"tailnet","value":"bob@github","source":"state","id":2,"note":"second"}]})J"),
                   home / ".local/state/kyv");
    r = kyv("superadmin add --tailnet bob@github", "", env);
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "tailnet bob@github is a SUPERADMIN: the unix socket's reach over HTTP, from its next request\n"
            "kyv: warning: first\n");

  r = kyv_sd("superadmin rm --tailnet TAG:OPS");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "tailnet tag:ops is no longer a superadmin, from its next request\n");
  EXPECT_EQ(sql("audit.db", "SELECT action, target FROM audit ORDER BY id DESC LIMIT 1"),
            "auth.superadmin_remove|tailnet:tag:ops\n");
}

// The host-side account commands beside a running kyv serve: they open the
// stores of the daemon that answers on the socket, refuse another state
// directory named explicitly, say which store they opened when it holds no
// users and the daemon could not say where its own is, and the daemon's
// start-up hint works as printed.
using daemon_test::Serve;
using daemon_test::shell_quote;

class BesideADaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }
  // kyv on the daemon's socket (or `socket`), with a default state root of
  // its own that is never the daemon's; standard input from the text.
  KyvRun kyv(const std::string& args, const std::string& input = "", const std::string& env = "") {
    auto in = dir_.path() / ("in" + std::to_string(n_++));
    std::ofstream(in) << input;
    return kyv_test::run_kyv(
        "env -u KYV_SERVE_STATE_DIR -u KYV_URL -u KYV_TOKEN -u KYV_ORG -u KYV_PUBLIC_URL XDG_STATE_HOME=" +
            shell_quote((dir_.path() / "xdg").string()) + " KYV_SERVE_SOCKET=" +
            shell_quote(serve_.socket().string()) + " " + env,
        args + " <" + shell_quote(in.string()));
  }
  fs::path default_root() const { return dir_.path() / "xdg" / "kyv"; }
  std::vector<std::string> users(const fs::path& root) const {
    std::vector<std::string> out;
    auto st = kyv_server::auth::AuthStore::open_with(root / "kyv.db", kyv_server::auth::AuthConfig{});
    for (const auto& u : st->list_users()) out.push_back(u.email);
    return out;
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  kyv_test::TempDir dir_;
  int n_ = 0;
};

TEST_F(BesideADaemon, TheCommandsOpenTheRunningDaemonsStores) {
  struct Case {
    std::string args, input, out;  // `out`: a part of standard output
  } const cases[] = {
      {"user create first@example.com", kPw + "\n", "created user first@example.com (id 1): platform admin"},
      {"user ls", "", "first@example.com"},
      {"invite default second@example.com", "", ""},
      {"token create ci", "", ""},
      {"token ls", "", "ci"},
      {"audit ls", "", "auth.user_create"},
      {"audit verify", "", ""},
      {"history --source audit", "", "auth.token_create"},
  };
  for (const auto& c : cases) {
    auto r = kyv(c.args, c.input);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.err.find("holds no users"), std::string::npos) << c.args << "\n" << r.err;
  }
  EXPECT_EQ(users(serve_.state()), std::vector<std::string>{"first@example.com"});
  EXPECT_FALSE(fs::exists(default_root())) << "nothing landed in a store the daemon does not read";
}

TEST_F(BesideADaemon, AnotherStateDirectoryIsRefusedNamingBoth) {
  const fs::path other = dir_.path() / "other";
  const std::string state = serve_.state().string(), sock = serve_.socket().string();
  auto by_option = kyv("user ls --state-dir " + shell_quote(other.string()));
  EXPECT_EQ(by_option.status, 1);
  EXPECT_EQ(by_option.err, fmt::format("kyv: the kyv serve on {} keeps its state in {}, not in {} (--state-dir): run "
                                       "this with --state-dir {} (or without it), or stop that daemon first\n",
                                       sock, state, other.string(), state));
  auto by_env = kyv("token ls", "", "KYV_SERVE_STATE_DIR=" + shell_quote(other.string()));
  EXPECT_EQ(by_env.status, 1);
  EXPECT_EQ(by_env.err,
            fmt::format("kyv: the kyv serve on {} keeps its state in {}, not in {} (KYV_SERVE_STATE_DIR): run this "
                        "with --state-dir {} (or without it and KYV_SERVE_STATE_DIR unset), or stop that daemon "
                        "first\n",
                        sock, state, other.string(), state));
  EXPECT_FALSE(fs::exists(other));
  // The same directory, however it is written, is the daemon's.
  auto same = kyv("user ls --state-dir " + shell_quote(state + "/./"));
  EXPECT_EQ(same.status, 0) << same.err;
}

TEST_F(BesideADaemon, AnEmptyStoreBesideADaemonThatCannotSaySaysWhichItIs) {
  // A socket file nothing answers on, as a daemon that died leaves it.
  const fs::path stale = dir_.path() / "stale.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const std::string db = (default_root() / "kyv.db").string();
  auto r = kyv("token ls", "", "KYV_SERVE_SOCKET=" + shell_quote(stale.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with(fmt::format("kyv: {} holds no users; the kyv serve on {} did not say where its state "
                                            "is (cannot connect to kyv serve at {}: Connection refused",
                                            db, stale.string(), stale.string())))
      << r.err;

  // Through KYV_URL the accounts are the far host's.
  auto remote = kyv("user ls", "",
                    "KYV_SERVE_SOCKET=" + shell_quote((dir_.path() / "none.sock").string()) +
                        fmt::format(" KYV_URL=http://127.0.0.1:{}", serve_.port()));
  EXPECT_EQ(remote.status, 0) << remote.err;
  EXPECT_EQ(remote.err, fmt::format("kyv: {} holds no users; KYV_URL names a kyv serve elsewhere, whose accounts are "
                                    "kept on its own host\n",
                                    db));

  // A store with users is the one meant: no note.
  auto made = kyv("user create a@example.com", kPw + "\n", "KYV_SERVE_SOCKET=" + shell_quote(stale.string()));
  ASSERT_EQ(made.status, 0) << made.err;
  auto again = kyv("user ls", "", "KYV_SERVE_SOCKET=" + shell_quote(stale.string()));
  EXPECT_EQ(again.err, "");
}

// The daemon's own hint, run as printed where the CLI cannot reach the
// daemon to ask it, makes the account the daemon then has.
TEST_F(BesideADaemon, TheStartUpHintWorksAsPrinted) {
  std::smatch m;
  const std::string err = serve_.err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex("or run `([^`]*)` on this host"))) << err;
  std::string command = m[1];
  EXPECT_EQ(command, "kyv user create EMAIL --state-dir " + shell_quote(serve_.state().string()));
  command.replace(command.find("EMAIL"), 5, "hint@example.com");
  ASSERT_TRUE(command.starts_with("kyv "));
  auto r = kyv(command.substr(4), kPw + "\n", "KYV_SERVE_SOCKET=" + shell_quote((dir_.path() / "none.sock").string()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(users(serve_.state()), std::vector<std::string>{"hint@example.com"});
  EXPECT_FALSE(fs::exists(default_root()));
}

}  // namespace
