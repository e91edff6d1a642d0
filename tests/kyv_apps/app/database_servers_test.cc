// The engines' password-change scripts and connection URLs against real
// servers (postgres, mariadb standing for mysql too, redis), each started
// by the test as an unprivileged user on a unix socket in a temporary
// directory. The new password is full of URL and shell metacharacters and
// ends in a line feed, as a value written from a file does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kyv_apps/app/database.h"
#include "kyv_apps/app/records.h"
#include "kyv_core/flex.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/scoped_env.h"

namespace kyv_apps::app::database {
namespace {

namespace fs = std::filesystem;
using kyv_test::run_command;

// Each server test starts a real server in the fixture's directory, feeds this password to the
// engine's change script on standard input, and then signs in with credentials taken from the
// connection URL. The trimmed password must work and the untrimmed one must not, which checks the
// script's trimming and the URL's encoding together. The fixture's SetUp makes the directory and
// password file, and TearDown runs the stop commands the test queued before it deletes the
// directory. Tests skip when their server is not installed, and the last test needs no server.
const std::string kNew = "p'a\"s$s\\w`o;r@d:/x#y%z ok\n";
const std::string kOld = "oldpass1";

// "p%27a" gives "p'a". A % with fewer than two characters after it is copied as it stands, a plus
// sign stays a plus, and two characters that do not begin a hex number make stoi throw.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The user information of a URL, decoded.
std::pair<std::string, std::string> userinfo(const std::string& url) {
  auto start = url.find("://") + 3;
  auto at = url.rfind('@');
  std::string info = url.substr(start, at - start);
  auto colon = info.find(':');
  return {percent_decode(info.substr(0, colon)), percent_decode(info.substr(colon + 1))};
}

class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/kyv-db-XXXXXX";
    // mkdtemp writes the chosen name over the Xs in tmpl itself.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // PostgreSQL refuses to run as root, so under root the servers drop to another uid, which must
    // own the directory to create its data and sockets there. Otherwise as_user_ stays empty and
    // can still be put before a command.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
      as_user_ = "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
    }
    write(dir_ / "new", kNew);
  }
  void TearDown() override {
    // The stop commands read pid files or the data directory, so they must run before the
    // directory goes.
    for (const auto& stop : stops_) run_command(stop + " >/dev/null 2>&1");
    fs::remove_all(dir_);
  }
  // An existing file is replaced, which lets a test change the password in "new" between two
  // rotations.
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  static bool have(const std::string& program) { return run_command("command -v " + program + " >/dev/null").status == 0; }
  // Runs the engine's script with the new password on standard input.
  kyv_test::CommandResult rotate(Engine e, bool root) {
    write(dir_ / "script", e.rotate_command(root)[2]);
    return run_command("sh -c \"$(cat " + (dir_ / "script").string() + ")\" < " + (dir_ / "new").string() + " 2>&1");
  }
  AppSpec spec(std::string_view engine) {
    return AppSpec::from_value(nlohmann::json{{"name", "app"},
                                              {"project", "shop"},
                                              {"source", {{"database", {{"engine", engine}}}}}});
  }
  std::string url_of(const AppSpec& s, const std::string& password) {
    return internal_url(s, *s.source.database(), password, kyv_core::org::OrgId::parse("acme"));
  }
  fs::path dir_;
  std::string as_user_;
  std::vector<std::string> stops_;
};

TEST_F(Servers, Postgres) {
  const std::string bin = "/usr/lib/postgresql/15/bin/";
  if (!fs::exists(bin + "initdb")) GTEST_SKIP() << "postgresql is not installed (scripts/install-deps)";
  // initdb reads this file as the server's user, hence the change of owner after it.
  write(dir_ / "adminpw", "adminpw\n");
  ::chown((dir_ / "adminpw").c_str(), 65534, 65534);
  // Password checks must hold on the local socket too: with initdb's default of trust, every
  // sign-in would succeed and the refusals below would prove nothing.
  auto init = run_command(as_user_ + bin + "initdb -D " + (dir_ / "data").string() +
                          " -U admin --auth=scram-sha-256 --pwfile=" + (dir_ / "adminpw").string() + " 2>&1");
  ASSERT_EQ(init.status, 0) << init.out;
  // -w waits until the server is ready, so no polling is needed here. The empty listen_addresses
  // turns TCP off, which keeps parallel runs from clashing over a port.
  auto start = run_command(as_user_ + bin + "pg_ctl -D " + (dir_ / "data").string() + " -w -l " +
                           (dir_ / "log").string() + " -o \"-k " + dir_.string() + " -c listen_addresses=''\" start 2>&1");
  ASSERT_EQ(start.status, 0) << start.out;
  stops_.push_back(as_user_ + bin + "pg_ctl -D " + (dir_ / "data").string() + " -m immediate stop");
  kyv_test::ScopedEnv env;
  // libpq takes a host that starts with a slash as a socket directory.
  env.set("PGHOST", dir_.string());
  {
    // The administrator's password has an object of its own that ends with this block, before the
    // script runs.
    kyv_test::ScopedEnv admin;
    admin.set("PGPASSWORD", "adminpw");
    auto setup = run_command("psql -X -q -v ON_ERROR_STOP=1 -U admin -d postgres -c \"CREATE ROLE app LOGIN PASSWORD '" +
                             kOld + "'\" -c 'CREATE DATABASE app OWNER app' 2>&1");
    ASSERT_EQ(setup.status, 0) << setup.out;
  }
  // The role was created without this line feed, so the variable and the real password differ by
  // one character.
  env.set("POSTGRES_USER", "app").set("POSTGRES_DB", "app").set("POSTGRES_PASSWORD", kOld + "\n");
  auto r = rotate(Engine::Postgres, false);
  ASSERT_EQ(r.status, 0) << r.out;
  AppSpec s = spec("postgres");
  auto sign_in = [&](const std::string& password) {
    std::string url = url_of(s, password);
    std::string local = url.replace(url.find("@") + 1, url.find("/", url.find("@")) - url.find("@") - 1, "");
    write(dir_ / "url", local + "?host=" + dir_.string());
    // -w forbids a password prompt, so a refused password fails at once and does not wait for
    // input.
    return run_command("psql -X -q -w \"$(cat " + (dir_ / "url").string() + ")\" -c 'SELECT 1' 2>&1");
  };
  EXPECT_EQ(sign_in(std::string(kyv_core::flex::trim_white(kNew))).status, 0);
  EXPECT_NE(sign_in(kNew).status, 0);
  EXPECT_NE(sign_in(kOld).status, 0);
}

// Both engines run against the same MariaDB server; the parameter picks the script, the variable
// prefix and the URL.
class MariaDb : public Servers, public ::testing::WithParamInterface<Engine::Kind> {};

TEST_P(MariaDb, RotatesUserAndRootPasswords) {
  // /usr/sbin may be missing from an ordinary user's PATH, hence the second look.
  if (!have("mariadbd") && !fs::exists("/usr/sbin/mariadbd")) GTEST_SKIP() << "mariadb-server is not installed";
  const Engine e = GetParam();
  const std::string client = e == Engine::Mysql ? "mysql" : "mariadb";
  const std::string prefix(e.env_prefix());
  const std::string sock = (dir_ / "sock").string();
  // Each server keeps its temporary tables in its own directory: in a shared
  // /tmp, installs running side by side remove each other's.
  const std::string tmp = " --tmpdir=" + dir_.string();
  // The normal method gives root a password account, empty at first, so the setup below can sign
  // in. The default would tie root to the system user through the socket.
  auto init = run_command(as_user_ + "mariadb-install-db --no-defaults --auth-root-authentication-method=normal "
                                     "--skip-test-db --datadir=" + (dir_ / "data").string() + tmp + " 2>&1");
  ASSERT_EQ(init.status, 0) << init.out;
  run_command(as_user_ + "/usr/sbin/mariadbd --no-defaults --datadir=" + (dir_ / "data").string() +
              " --socket=" + sock + tmp + " --skip-networking --pid-file=" + (dir_ / "pid").string() + " --log-error=" +
              (dir_ / "err").string() + " >/dev/null 2>&1 &");
  // Queued before the server is known to be up, so a failed wait still stops it. The pid file is
  // read only when the command runs.
  stops_.push_back("kill -9 $(cat " + (dir_ / "pid").string() + ")");
  ASSERT_TRUE(kyv_test::eventually(
      [&] { return run_command("mariadb-admin --no-defaults --socket=" + sock + " ping >/dev/null 2>&1").status == 0; }))
      << run_command("cat " + (dir_ / "err").string()).out;
  // An anonymous account on localhost would match a local sign-in ahead of 'app'@'%', so it is
  // deleted first. The flush is needed because the table is edited directly.
  auto setup = run_command("mariadb --no-defaults --socket=" + sock + " -uroot -e \"" +
                           "DELETE FROM mysql.global_priv WHERE User=''; FLUSH PRIVILEGES; "
                           "ALTER USER root@localhost IDENTIFIED BY 'rootold'; CREATE USER 'app'@'%' IDENTIFIED BY '" +
                           kOld + "'; CREATE DATABASE app; GRANT ALL ON app.* TO 'app'@'%';\" 2>&1");
  ASSERT_EQ(setup.status, 0) << setup.out;
  // The container's client talks to its server; here it takes the test's
  // socket (after the options file, which must come first).
  fs::create_directory(dir_ / "bin");
  // The wrappers call the real clients by full path; by name they would find themselves, since
  // their directory comes first in PATH.
  for (const char* c : {"mariadb", "mysql"}) {
    write(dir_ / "bin" / c, std::string("#!/bin/sh\nfirst=$1; shift\nexec /usr/bin/") + c +
                                " \"$first\" --socket=\"$KYV_TEST_SOCK\" \"$@\"\n");
    fs::permissions(dir_ / "bin" / c, fs::perms(0755));
  }
  kyv_test::ScopedEnv env;
  env.set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")).set("KYV_TEST_SOCK", sock);
  env.set(prefix + "USER", "app").set(prefix + "ROOT_PASSWORD", "rootold\n");
  AppSpec s = spec(e.name());
  auto sign_in = [&](const std::string& user, const std::string& password) {
    kyv_test::ScopedEnv pw;
    // The environment carries the password past the shell, so its quotes and backticks need no
    // escaping.
    pw.set("MYSQL_PWD", password);
    return run_command("/usr/bin/mariadb --no-defaults --socket=" + sock + " -u " + user + " -e 'SELECT 1' 2>&1").status;
  };
  // The user's password, signed in as root with the administrator's.
  auto r = rotate(e, false);
  ASSERT_EQ(r.status, 0) << r.out;
  // The password is decoded from the URL and not taken from kNew, so a wrong encoding fails the
  // sign-in too.
  auto [user, password] = userinfo(url_of(s, std::string(kyv_core::flex::trim_white(kNew))));
  EXPECT_EQ(user, "app");
  EXPECT_EQ(sign_in(user, password), 0);
  EXPECT_NE(sign_in(user, kNew), 0);
  // The root password, then the user's again signed in with the new root
  // password (taken from the environment untrimmed, as a secret gives it).
  r = rotate(e, true);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sign_in("root", std::string(kyv_core::flex::trim_white(kNew))), 0);
  EXPECT_NE(sign_in("root", "rootold"), 0);
  // The server now holds the trimmed password while the variable has the line feed, so this
  // rotation works only if the script trims the root password as well.
  env.set(prefix + "ROOT_PASSWORD", kNew);
  write(dir_ / "new", "second\n");
  r = rotate(e, false);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(sign_in("app", "second"), 0);
}

// Each case is named after its engine, which makes it easy to pick with a test filter.
INSTANTIATE_TEST_SUITE_P(Engines, MariaDb, ::testing::Values(Engine::Mariadb, Engine::Mysql),
                         [](const auto& info) { return std::string(Engine(info.param).name()); });

TEST_F(Servers, Redis) {
  if (!have("redis-server")) GTEST_SKIP() << "redis-server is not installed";
  const std::string sock = (dir_ / "sock").string();
  run_command(as_user_ + "redis-server --port 0 --unixsocket " + sock + " --dir " + dir_.string() +
              " --requirepass " + kOld + " --pidfile " + (dir_ / "pid").string() + " >/dev/null 2>&1 &");
  stops_.push_back("kill -9 $(cat " + (dir_ / "pid").string() + ")");
  // NOAUTH shows that the server is up and asks for a password. One started without a password
  // would answer PONG, and the wait would fail.
  auto answers = [&](const std::string& sock_path) {
    return run_command("redis-cli -s " + sock_path + " ping 2>&1").out.find("NOAUTH") != std::string::npos;
  };
  ASSERT_TRUE(kyv_test::eventually([&] { return answers(sock); }));
  // The container's redis-cli talks to the server; here it takes the
  // test's socket.
  fs::create_directory(dir_ / "bin");
  write(dir_ / "bin/redis-cli", "#!/bin/sh\nexec /usr/bin/redis-cli -s \"$KYV_TEST_SOCK\" \"$@\"\n");
  fs::permissions(dir_ / "bin/redis-cli", fs::perms(0755));
  kyv_test::ScopedEnv env;
  env.set("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH")).set("KYV_TEST_SOCK", sock);
  env.set("REDIS_PASSWORD", kOld + "\n");
  auto r = rotate(Engine::Redis, false);
  ASSERT_EQ(r.status, 0) << r.out;
  AppSpec s = spec("redis");
  auto sign_in = [&](const std::string& sock_path, const std::string& password) {
    auto [user, pw] = userinfo(url_of(s, password));
    kyv_test::ScopedEnv a;
    a.set("REDISCLI_AUTH", pw);
    // The whole output is returned because callers compare it with "PONG\n"; an error line from a
    // refused password makes it differ.
    return run_command("/usr/bin/redis-cli --no-auth-warning -s " + sock_path + " --user " + user + " ping 2>&1").out;
  };
  EXPECT_EQ(sign_in(sock, std::string(kyv_core::flex::trim_white(kNew))), "PONG\n");
  EXPECT_NE(sign_in(sock, kNew), "PONG\n");

  // The start command takes the password from the environment, trimmed,
  // into a private config file.
  const std::string sock2 = (dir_ / "sock2").string();
  // The start command's arguments come first, so a config file keeps its required first place and
  // the test's options after it override its settings.
  write(dir_ / "bin/redis-server",
        "#!/bin/sh\nexec /usr/bin/redis-server \"$@\" --port 0 --unixsocket " + sock2 + " --dir " + dir_.string() +
            " --pidfile " + (dir_ / "pid2").string() + "\n");
  fs::permissions(dir_ / "bin/redis-server", fs::perms(0755));
  AppSpec eff = effective(s, *s.source.database());
  ASSERT_TRUE(eff.command);
  write(dir_ / "start", (*eff.command)[2].get<std::string>());
  ::chmod(dir_.c_str(), 0755);
  env.set("REDIS_PASSWORD", kNew);
  // The outer shell expands the password inside double quotes and does not parse the result again,
  // so its metacharacters and line feed arrive whole.
  run_command(as_user_ + "env PATH=\"$PATH\" REDIS_PASSWORD=\"$REDIS_PASSWORD\" sh -c \"$(cat " +
              (dir_ / "start").string() + ")\" >" + (dir_ / "start.log").string() + " 2>&1 &");
  stops_.push_back("kill -9 $(cat " + (dir_ / "pid2").string() + ")");
  ASSERT_TRUE(kyv_test::eventually([&] { return answers(sock2); })) << run_command("cat " + (dir_ / "start.log").string()).out;
  EXPECT_EQ(sign_in(sock2, std::string(kyv_core::flex::trim_white(kNew))), "PONG\n");
  EXPECT_NE(sign_in(sock2, kNew), "PONG\n");
}

// The record is checked alone and the full message compared, so a change to its wording must be
// made here too.
TEST(DatabaseNames, AQuotedUserIsRefusedBeforeAnyScript) {
  DatabaseSource s{.engine = Engine::Mariadb, .user = "o'brien"};
  EXPECT_EQ(kyv_test::message_of([&] { s.validate("app"); }),
            "user \"o'brien\": letters, digits and _, starting with a letter or _, at most 32");
}

}  // namespace
}  // namespace kyv_apps::app::database
