/*
 * Checks the code that installs a systemd user service, first its text helpers and its file
 * writer, then the whole install. The install tests run against shell scripts placed first in
 * PATH, a temporary config and state directory, and a small local HTTP server that answers the
 * health request. Each script appends its arguments to a log file, which the tests read back to
 * see what was run. Empty marker files named fail and creds-fail switch a script into its error
 * path. The key tests build on the basic fixture by adding a second script that pretends to
 * encrypt.
 */
#include "kyv/serve_install.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv::serve::service {
namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps line endings
// as written.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServiceFiles, PathsAreEscapedForSystemd) {
  // Percent is doubled because systemd expands % specifiers; space, backslash and tab become \x20,
  // \x5c and \x09.
  EXPECT_EQ(escape_env_path("/home/a b/50%\\x\t.env"), "/home/a\\x20b/50%%\\x5cx\\x09.env");
  // Inside the quotes a space may stay as it is, but quotes and backslashes take a backslash, and
  // $ and % are doubled so systemd does not expand them.
  EXPECT_EQ(quote_exec_path("/opt/k \"v\"/$HOME/100%\\kyv"), "\"/opt/k \\\"v\\\"/$$HOME/100%%\\\\kyv\"");
  // With no credential name the unit has no LoadCredentialEncrypted line. The minus after
  // EnvironmentFile= lets the service start even if the settings file is missing.
  EXPECT_EQ(render_unit("/usr/local/bin/kyv", "/home/u/.config/kyv/serve.env", std::nullopt),
            "[Unit]\n"
            "Description=kyv serve: incus app stacks and MCP server\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "EnvironmentFile=-/home/u/.config/kyv/serve.env\n"
            "ExecStart=\"/usr/local/bin/kyv\" serve\n"
            "Restart=always\n"
            "RestartSec=2\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(ServiceFiles, ListenAddressInTheSettings) {
  const std::string first = render_env("127.0.0.1:9000");
  EXPECT_EQ(env_value(first), "127.0.0.1:9000");
  // The last assignment wins, so a then b reads as b. A leading export, blanks around the equals
  // sign, either kind of quotes and a trailing carriage return are dropped. A commented line or a
  // longer name such as KYV_SERVE_LISTENER does not count.
  const struct {
    const char* text;
    std::optional<std::string> value;
  } reads[] = {
      {"KYV_SERVE_LISTEN=a\nKYV_SERVE_LISTEN=b\n", "b"},
      {"  export KYV_SERVE_LISTEN = \"127.0.0.1:1\" \n", "127.0.0.1:1"},
      {"#KYV_SERVE_LISTEN=x\nKYV_SERVE_LISTENER=y\n", std::nullopt},
      {"KYV_SERVE_LISTEN='q'\r\n", "q"},
  };
  for (const auto& r : reads) EXPECT_EQ(env_value(r.text), r.value) << r.text;

  // Both assignments are rewritten in place, so no older value survives for some reader to pick
  // up. The export goes, CRLF becomes LF, and the unterminated last line gains a newline.
  EXPECT_EQ(set_env_value("# c\nKYV_SERVE_LISTEN=a\nX=1\r\nexport KYV_SERVE_LISTEN=b", "n"),
            "# c\nKYV_SERVE_LISTEN=n\nX=1\nKYV_SERVE_LISTEN=n\n");
  EXPECT_EQ(set_env_value("X=1\n", "n"), "X=1\nKYV_SERVE_LISTEN=n\n");
}

TEST(ServiceFiles, WriteAtomicReplacesWholeFilesOnly) {
  kyv_test::TempDir tmp;
  const fs::path p = tmp.path() / "a/b/file";
  // The directories a and b do not exist yet; the write has to create them.
  write_atomic(p, "one", 0600);
  EXPECT_EQ(slurp(p), "one");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same bytes: the file is left alone, its mode included.
  ::chmod(p.c_str(), 0640);
  // A rewrite would bring the mode back to 0600, so 0640 still being there proves that nothing was
  // written.
  write_atomic(p, "one", 0600);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A link at the path is replaced, not written through.
  const fs::path target = tmp.path() / "target";
  std::ofstream(target) << "keep";
  fs::remove(p);
  fs::create_symlink(target, p);
  write_atomic(p, "two", 0644);
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(slurp(p), "two");
  EXPECT_FALSE(fs::is_symlink(p));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.parent_path())) names.push_back(e.path().filename());
  // A temporary file left behind by any of the writes would show up here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"file"});
}

// A user service manager stand-in that records its calls, and a daemon
// answering its health route.
class InstallService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "path");
    // Logs one line per call. It fails only when the arguments contain restart and the fail marker
    // exists, so reload and enable still succeed in that case.
    std::ofstream(tmp_.path() / "path/systemctl")
        << "#!/bin/sh\necho \"$@\" >> '" << (tmp_.path() / "calls").string() << "'\n"
        << "case \"$*\" in *restart*) [ -e '" << (tmp_.path() / "fail").string()
        << "' ] && { echo 'Unit kyv.service failed' >&2; exit 1; } ;; esac\nexit 0\n";
    fs::permissions(tmp_.path() / "path/systemctl", fs::perms::owner_all);
    // The script directory comes first so that its systemctl is found before a real one. The key
    // variables are cleared so that a key in the developer's own environment cannot change the
    // results.
    env_.set("PATH", (tmp_.path() / "path").string() + ":/usr/bin:/bin")
        .set("XDG_CONFIG_HOME", (tmp_.path() / "config").string())
        .set("USER", "nobody-kyv-test")
        .set("KYV_SERVE_STATE_DIR", (tmp_.path() / "state").string())
        .unset("KYV_AGE_KEY")
        .unset("KYV_AGE_KEY_FILE")
        .unset("CREDENTIALS_DIRECTORY");
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(health_.port()); }

  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
  // The request is read before the reply is sent, and the length of 2 matches the body {}.
  kyv_test::LocalServer health_{[](int fd) {
    kyv_test::read_http_request(fd);
    kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  }};
};

TEST_F(InstallService, WritesTheUnitAndSettingsAndStartsIt) {
  InstalledService r = install_user_service(address(), std::chrono::seconds(5));
  const fs::path config = tmp_.path() / "config";
  EXPECT_EQ(r.unit, (config / "systemd/user/kyv.service").string());
  EXPECT_EQ(r.settings, (config / "kyv/serve.env").string());
  EXPECT_EQ(r.health, "http://" + address() + "/healthz");
  EXPECT_EQ(slurp(config / "kyv/serve.env"), render_env(address()));
  EXPECT_NE(slurp(config / "systemd/user/kyv.service").find("ExecStart=\"" + r.program + "\" serve\n"),
            std::string::npos);
  // The order matters: systemd must reload before it can see the new unit, and restart, unlike
  // start, also makes an already running service take up new settings.
  EXPECT_EQ(slurp(tmp_.path() / "calls"), "--user daemon-reload\n--user enable kyv.service\n--user restart kyv.service\n");
  struct stat st;
  ASSERT_EQ(::stat((config / "kyv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((config / "kyv/serve.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The whole list is compared, so with no key present there must be no note about credentials
  // either. The user name comes from the USER variable set by the fixture.
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "lingering is off for nobody-kyv-test, so the service stops when you log out; run `loginctl "
                         "enable-linger nobody-kyv-test` to keep it running"});

  // Without --listen the settings' own address is kept, and the file too.
  std::ofstream(config / "kyv/serve.env", std::ios::app) << "EXTRA=1\n";
  // A file rendered afresh would lose the EXTRA line added above, so finding it afterwards shows
  // the settings were kept.
  r = install_user_service(std::nullopt, std::chrono::seconds(5));
  EXPECT_EQ(r.health, "http://" + address() + "/healthz");
  EXPECT_NE(slurp(config / "kyv/serve.env").find("EXTRA=1\n"), std::string::npos);
}

TEST_F(InstallService, Refusals) {
  const struct {
    std::string listen;
    std::string message;
  } cases[] = {
      {"192.0.2.1:80", "listen address \"192.0.2.1:80\" is not loopback; expose it through a Cloudflare Tunnel instead"},
      {"0.0.0.0:80", "listen address \"0.0.0.0:80\" is not loopback; expose it through a Cloudflare Tunnel instead"},
  };
  for (const auto& c : cases) {
    try {
      install_user_service(c.listen, std::chrono::seconds(1));
      // Reached only if the install returns without throwing.
      ADD_FAILURE() << c.listen;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A refused address must leave no unit behind. This is checked before the restart case below,
  // which gets as far as calling systemctl.
  EXPECT_FALSE(fs::exists(tmp_.path() / "config/systemd/user/kyv.service"));

  std::ofstream(tmp_.path() / "fail");
  try {
    install_user_service(address(), std::chrono::seconds(1));
    ADD_FAILURE() << "restart failed silently";
  } catch (const Error& e) {
    // The error carries the command line and what the script wrote to stderr, without its final
    // newline.
    EXPECT_EQ(e.message(), "systemctl --user restart kyv.service failed: Unit kyv.service failed");
  }
}

// The secrets key of a key file goes to the user's service manager, which
// encrypts it into a credential the unit loads; the key itself is never an
// argument or in the environment of the encrypting program.
class InstallKeyCredential : public InstallService {
 protected:
  void SetUp() override {
    // Must run first, since it creates the path directory that the next script is written into.
    InstallService::SetUp();
    fs::create_directories(tmp_.path() / "state");
    // The loop shifts each argument through out into in, so it ends with the last two: for
    // "encrypt --user --name=N KEY OUT", in is KEY and out is OUT. The call is logged before the
    // failure check, so a refused call leaves a log too.
    std::ofstream(tmp_.path() / "path/systemd-creds")
        << "#!/bin/sh\n"
        << "echo \"$@\" >> '" << (tmp_.path() / "creds-calls").string() << "'\n"
        << "env > '" << (tmp_.path() / "creds-env").string() << "'\n"
        << "[ -e '" << (tmp_.path() / "creds-fail").string() << "' ] && { echo 'No TPM2 device found' >&2; exit 1; }\n"
        << "for a; do in=$out; out=$a; done\n"
        << "{ printf 'sealed:'; cat \"$in\"; } > \"$out\"\n";
    fs::permissions(tmp_.path() / "path/systemd-creds", fs::perms::owner_all);
  }
  void write_key(const fs::path& p) const { std::ofstream(p) << "# key\n" << kKey << "\n"; }
  std::string unit() const { return slurp(tmp_.path() / "config/systemd/user/kyv.service"); }
  fs::path cred() const { return tmp_.path() / "config/kyv/kyv-age-key.cred"; }

  static constexpr const char* kKey = "AGE-SECRET-KEY-1GAYLWHDL36TVLG9X56SMP8U8YYWVGE025QFM5V3YQ3SGHA39F64QAK66DD";
};

TEST_F(InstallKeyCredential, KeyFilesBecomeAnEncryptedCredential) {
  // The second pass leaves age.txt from the first in place, so it also shows that KYV_AGE_KEY_FILE
  // wins over the key file in the state directory.
  for (bool from_variable : {false, true}) {
    const fs::path key = from_variable ? tmp_.path() / "my-key.txt" : tmp_.path() / "state/age.txt";
    write_key(key);
    if (from_variable) env_.set("KYV_AGE_KEY_FILE", key.string());
    // The script appends, so an old log would hide the new call from the check on how the log
    // begins.
    fs::remove(tmp_.path() / "creds-calls");
    InstalledService r = install_user_service(address(), std::chrono::seconds(5));
    EXPECT_EQ(r.credential, std::optional<std::string>("kyv-age-key"));
    EXPECT_NE(unit().find("LoadCredentialEncrypted=kyv-age-key:" + cred().string() + "\n"), std::string::npos)
        << unit();
    EXPECT_EQ(slurp(cred()), std::string("sealed:# key\n") + kKey + "\n");
    struct stat st;
    ASSERT_EQ(::stat(cred().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string calls = slurp(tmp_.path() / "creds-calls");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The output path that follows is left open.
    EXPECT_EQ(calls.rfind("encrypt --user --name=kyv-age-key " + key.string() + " ", 0), 0u) << calls;
    EXPECT_EQ(calls.find(kKey), std::string::npos);
    EXPECT_EQ(slurp(tmp_.path() / "creds-env").find(kKey), std::string::npos);
    // Only the credential is left beside the settings.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "config/kyv")) names.push_back(e.path().filename());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kyv-age-key.cred", "serve.env"}));
  }
}

TEST_F(InstallKeyCredential, NothingStoredWithoutAKeyFileOrAWorkingSystemdCreds) {
  struct Case {
    std::string name;
    bool key_file;
    std::string key_variable;
    bool fail;
    bool no_program;
    bool note;
  };
  const std::vector<Case> cases = {
      {"no key", false, "", false, false, false},
      {"key in the environment", false, kKey, false, false, false},
      {"systemd-creds refuses", true, "", true, false, true},
      {"no systemd-creds", true, "", false, true, true},
  };
  // The cases share one fixture, so each starts by clearing the files an earlier one may have
  // left.
  for (const auto& c : cases) {
    fs::remove(tmp_.path() / "state/age.txt");
    fs::remove(tmp_.path() / "creds-calls");
    fs::remove(tmp_.path() / "creds-fail");
    if (c.key_file) write_key(tmp_.path() / "state/age.txt");
    if (c.key_variable.empty()) env_.unset("KYV_AGE_KEY"); else env_.set("KYV_AGE_KEY", c.key_variable);
    if (c.fail) std::ofstream(tmp_.path() / "creds-fail");
    // The stand-in systemctl needs nothing from PATH.
    env_.set("PATH", (tmp_.path() / "path").string() + (c.no_program ? "" : ":/usr/bin:/bin"));
    if (c.no_program) fs::rename(tmp_.path() / "path/systemd-creds", tmp_.path() / "creds-aside");
    InstalledService r = install_user_service(address(), std::chrono::seconds(5));
    if (c.no_program) fs::rename(tmp_.path() / "creds-aside", tmp_.path() / "path/systemd-creds");
    EXPECT_EQ(r.credential, std::nullopt) << c.name;
    EXPECT_EQ(unit().find("LoadCredentialEncrypted"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(cred())) << c.name;
    // The log exists when the program was run, even if it then refused. A key given directly in
    // the environment must not lead to a call.
    EXPECT_EQ(fs::exists(tmp_.path() / "creds-calls"), c.key_file && !c.no_program) << c.name;
    // Only the start is compared, because the reason in the parentheses differs from case to case.
    bool noted = std::any_of(r.notes.begin(), r.notes.end(), [](const std::string& n) {
      return n.starts_with("the secrets key was not stored as a systemd credential (");
    });
    EXPECT_EQ(noted, c.note) << c.name;
    if (c.fail) {
      // The program's own error text has to reach the user, in the last note.
      EXPECT_NE(r.notes.back().find("No TPM2 device found"), std::string::npos) << r.notes.back();
    }
  }
}

}  // namespace
}  // namespace kyv::serve::service
