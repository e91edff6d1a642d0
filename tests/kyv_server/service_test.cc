/*
 * Checks how kyv is installed as a systemd user service, from the text of the unit and settings
 * files to the handling of the daemon's secrets key. The first tests call the text and file
 * helpers directly. The rest run the whole install inside a temporary directory, where shell
 * scripts placed first on PATH take the place of the system tools and append their arguments to
 * files the tests read back. Empty marker files in that directory make a script fail on demand,
 * and a local HTTP server plays the started daemon. Installs within one test share that directory,
 * so a second install sees what the first left behind.
 */
#include "kyv_server/server/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/keys.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_server::server::service {
namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// holds when the file does not exist.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServiceFiles, PathsAreEscapedForSystemd) {
  // The two escapes differ because the unit uses the paths differently. The environment file path
  // is unquoted, so space, backslash and tab become \x20, \x5c and \x09. The executable path is
  // put in double quotes, so its space stays, while quotes and backslashes get a backslash and $
  // is doubled. Both double %, which systemd would otherwise read as the start of a specifier.
  EXPECT_EQ(escape_env_path("/home/a b/50%\\x\t.env"), "/home/a\\x20b/50%%\\x5cx\\x09.env");
  EXPECT_EQ(quote_exec_path("/opt/k \"v\"/$HOME/100%\\kyv"), "\"/opt/k \\\"v\\\"/$$HOME/100%%\\\\kyv\"");
  // With no credential given, the unit has no LoadCredentialEncrypted line. The leading - on
  // EnvironmentFile lets systemd start the service even if the settings file is missing.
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
  // The last assignment wins, and an export prefix, blanks around the = sign, matching quotes and
  // a carriage return are all stripped. A commented line, or a longer name that merely starts the
  // same way, does not count.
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

  // Both assignments are rewritten, because env_value takes the last one and a leftover would
  // override the new value. The rewrite also drops export, turns the CRLF into a plain newline and
  // ends the last line; with no assignment present, one is appended.
  EXPECT_EQ(set_env_value("# c\nKYV_SERVE_LISTEN=a\nX=1\r\nexport KYV_SERVE_LISTEN=b", "n"),
            "# c\nKYV_SERVE_LISTEN=n\nX=1\nKYV_SERVE_LISTEN=n\n");
  EXPECT_EQ(set_env_value("X=1\n", "n"), "X=1\nKYV_SERVE_LISTEN=n\n");
}

TEST(ServiceFiles, WriteAtomicReplacesWholeFilesOnly) {
  kyv_test::TempDir tmp;
  const fs::path p = tmp.path() / "a/b/file";
  // The parents a/b do not exist yet, so this write has to create them.
  write_atomic(p, "one", 0600);
  EXPECT_EQ(slurp(p), "one");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same bytes: the file is left alone, its mode included.
  ::chmod(p.c_str(), 0640);
  // The mode was changed to 0640 above so that a rewrite would show: a fresh write would bring it
  // back to 0600.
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
  // The directory holds just the finished file, so no temporary file outlives the writes.
  for (const auto& e : fs::directory_iterator(p.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"file"});
}

TEST(ServiceFiles, CredentialPathForm) {
  // A path below the home directory is written with %h, which systemd expands to the user's home.
  // Only the remainder is escaped: "c 1%.cred" becomes "c\x201%%.cred", that is \x20 for the space
  // followed by the digit 1. The prefix must end at a path separator, so /home/user2 is not taken
  // to lie below /home/u, and without a known home the path stays absolute.
  EXPECT_EQ(credential_path("/home/u/.config/kyv/kyv-age-key.cred", "/home/u"), "%h/.config/kyv/kyv-age-key.cred");
  EXPECT_EQ(credential_path("/home/u x/c 1%.cred", "/home/u x"), "%h/c\\x201%%.cred");
  EXPECT_EQ(credential_path("/srv/c.cred", "/home/u"), "/srv/c.cred");
  EXPECT_EQ(credential_path("/home/user2/c.cred", "/home/u"), "/home/user2/c.cred");
  EXPECT_EQ(credential_path("/srv/c.cred", std::nullopt), "/srv/c.cred");
  EXPECT_TRUE(mise_note("/home/u/.local/share/mise/installs/kyv/1.8.0/kyv")->starts_with("the unit runs the mise install "));
  EXPECT_FALSE(mise_note("/usr/local/bin/kyv"));
}

// A user service manager stand-in that records its calls, and a daemon
// answering its health route. systemd-creds is the machine's own (252,
// below the version that encrypts user credentials).
class InstallService : public ::testing::Test {
 protected:
  // The systemctl script adds one line of arguments per call to the file "calls" and succeeds,
  // except that a restart fails with a message on standard error while the file "fail" exists.
  void SetUp() override {
    fs::create_directories(tmp_.path() / "path");
    std::ofstream(tmp_.path() / "path/systemctl")
        << "#!/bin/sh\necho \"$@\" >> '" << (tmp_.path() / "calls").string() << "'\n"
        << "case \"$*\" in *restart*) [ -e '" << (tmp_.path() / "fail").string()
        << "' ] && { echo 'Unit kyv.service failed' >&2; exit 1; } ;; esac\nexit 0\n";
    fs::permissions(tmp_.path() / "path/systemctl", fs::perms::owner_all);
    // The temporary path comes first so that its scripts win over system tools, while /usr/bin and
    // /bin still provide the shell utilities and, in this fixture, the real systemd-creds. The key
    // variables are unset so that a key from the developer's own environment cannot change which
    // branch the install takes. The config directory lies below HOME, which is why units show it
    // as %h/config.
    env_.set("PATH", (tmp_.path() / "path").string() + ":/usr/bin:/bin")
        .set("XDG_CONFIG_HOME", (tmp_.path() / "config").string())
        .set("HOME", tmp_.path().string())
        .set("USER", "nobody-kyv-test")
        .unset("KYV_SECRETS_CONFIG")
        .unset("KYV_AGE_KEY")
        .unset("KYV_AGE_KEY_FILE")
        .unset("CREDENTIALS_DIRECTORY");
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(health_.port()); }
  InstalledService install(std::optional<std::string> listen) {
    // The last member is the state directory; the plain key file is expected inside it, at
    // state_key().
    return install_user_service({std::move(listen), std::chrono::seconds(5), tmp_.path() / "state"});
  }
  fs::path state_key() const { return tmp_.path() / "state/age.txt"; }

  static const std::string kLinger;

  // Members are destroyed in reverse order, so the directory with the scripts and files outlives
  // both the environment settings and the health server.
  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
  // Gives the same 200 answer to whatever is asked, so an install pointed at address() finds a
  // healthy daemon although nothing was started.
  kyv_test::LocalServer health_{[](int fd) {
    kyv_test::read_http_request(fd);
    kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  }};
};

const std::string InstallService::kLinger =
    "lingering is off for nobody-kyv-test, so the service stops when you log out; run `loginctl enable-linger "
    "nobody-kyv-test` to keep it running";

TEST_F(InstallService, WritesTheUnitAndSettingsAndStartsIt) {
  InstalledService r = install(address());
  const fs::path config = tmp_.path() / "config";
  EXPECT_EQ(r.unit, config / "systemd/user/kyv.service");
  EXPECT_EQ(r.env_file, config / "kyv/serve.env");
  EXPECT_EQ(r.listen, address());
  EXPECT_EQ(r.health_url, "http://" + address() + "/healthz");
  EXPECT_EQ(slurp(config / "kyv/serve.env"), render_env(address()));
  const std::string unit = slurp(config / "systemd/user/kyv.service");
  // The executable is whatever path the install found for itself, so the expected line is built
  // from r.exe and not from a fixed path.
  EXPECT_NE(unit.find("ExecStart=" + quote_exec_path(r.exe.native()) + " serve\n"), std::string::npos);
  EXPECT_EQ(unit.find("LoadCredentialEncrypted"), std::string::npos);
  // The order matters: systemd must reload its unit files before it can enable and restart a unit
  // that was just written. The comparison is on the whole record, so an additional systemctl call
  // would fail it too.
  EXPECT_EQ(slurp(tmp_.path() / "calls"), "--user daemon-reload\n--user enable kyv.service\n--user restart kyv.service\n");
  struct stat st;
  ASSERT_EQ(::stat((config / "kyv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((config / "kyv/serve.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // systemd 252 cannot encrypt user credentials: a key is made into the
  // plain key file and the daemon reads it there.
  ASSERT_EQ(::stat(state_key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.credential, std::nullopt);
  // The notes are compared in order: where the key was made, why it stays in a plain file, then
  // lingering. The first is given only when a key is generated, so the second install below has
  // two notes instead of three.
  EXPECT_EQ(r.notes,
            (std::vector<std::string>{
                fmt::format("generated a new secrets key at {}: exclude it from unencrypted backups, and add a "
                            "break-glass recipient (recipients = [...] in {}) so secrets survive losing it",
                            state_key().string(), (config / "kyv/secrets.toml").string()),
                fmt::format("systemd-creds here cannot encrypt user credentials (systemd 252; needs systemd 256+), so "
                            "the daemon reads its secrets key from {}: keep that file out of unencrypted backups, and "
                            "add a break-glass recipient (docs/guides/secrets.md)",
                            state_key().string()),
                kLinger}));
  const std::string key = slurp(state_key());

  // Without --listen the settings' own address is kept, and the file too;
  // the key is the one made before.
  std::ofstream(config / "kyv/serve.env", std::ios::app) << "EXTRA=1\n";
  // The health URL must now come from serve.env, since no address is passed. The EXTRA line shows
  // that settings added by hand survive a reinstall.
  r = install(std::nullopt);
  EXPECT_EQ(r.health_url, "http://" + address() + "/healthz");
  EXPECT_NE(slurp(config / "kyv/serve.env").find("EXTRA=1\n"), std::string::npos);
  EXPECT_EQ(slurp(state_key()), key);
  EXPECT_EQ(r.notes.size(), 2u);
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
      install(c.listen);
      ADD_FAILURE() << c.listen;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Both refusals come before anything is installed: the unit file must not exist after them.
  EXPECT_FALSE(fs::exists(tmp_.path() / "config/systemd/user/kyv.service"));

  // Creating this empty file makes the systemctl script fail on restart. The error is then the
  // command line followed by what the script wrote on standard error, without its newline.
  std::ofstream(tmp_.path() / "fail");
  try {
    install(address());
    ADD_FAILURE() << "restart failed silently";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "systemctl --user restart kyv.service failed: Unit kyv.service failed");
  }
}

// systemd-creds 257 as a stand-in: it records its arguments and standard
// input, "seals" by prefixing, and opens only what it sealed.
class InstallKeyCredential : public InstallService {
 protected:
  // The base SetUp must run first, because it creates the path directory and sets PATH; the script
  // written here then takes precedence over the machine's systemd-creds.
  void SetUp() override {
    InstallService::SetUp();
    fs::create_directories(tmp_.path() / "state");
    const std::string t = tmp_.path().string();
    // The script ties the install to an argument layout. For encrypt the last argument is the
    // output file, and standard input is copied both there, after "sealed:", and to creds-stdin.
    // For decrypt the fourth argument is the credential; the shell drops its final newline on
    // reading and printf puts one back. A file named creds-fail makes encrypt exit with an error
    // before it writes output.
    std::ofstream(tmp_.path() / "path/systemd-creds")
        << "#!/bin/sh\n"
        << "echo \"$@\" >> '" << t << "/creds-calls'\n"
        << "case \"$1\" in\n"
        << "--version) echo 'systemd 257 (257.1-1)'; echo '+PAM +TPM2' ;;\n"
        << "encrypt) [ -e '" << t << "/creds-fail' ] && { echo 'No TPM2 device found' >&2; exit 1; }\n"
        << "  for a; do out=$a; done; { printf 'sealed:'; tee '" << t << "/creds-stdin'; } > \"$out\" ;;\n"
        << "decrypt) c=$(cat \"$4\"); case \"$c\" in sealed:*) printf '%s\\n' \"${c#sealed:}\" ;;\n"
        << "  *) echo 'Failed to decrypt credential' >&2; exit 1 ;; esac ;;\n"
        << "esac\n";
    fs::permissions(tmp_.path() / "path/systemd-creds", fs::perms::owner_all);
  }
  // Writes a fresh private key and returns its public half, the form in which the notes name a
  // key. The stream is a temporary, so the file is written out and closed before its mode is set.
  std::string write_key(const fs::path& p) const {
    auto id = kyv_core::secrets::age::Identity::generate();
    std::ofstream(p) << kyv_core::secrets::keys::identity_file_text(id);
    ::chmod(p.c_str(), 0600);
    return id.recipient().str();
  }
  std::string unit() const { return slurp(tmp_.path() / "config/systemd/user/kyv.service"); }
  fs::path cred() const { return tmp_.path() / "config/kyv/kyv-age-key.cred"; }
  // These are the systemd-creds calls; systemctl's are kept apart in the file "calls".
  std::string calls() const { return slurp(tmp_.path() / "creds-calls"); }
  std::string now_encrypted(const std::string& pub) const {
    return fmt::format(
        "the daemon's secrets key ({}) is now an encrypted systemd credential, {}, bound to this machine and user", pub,
        cred().string());
  }
  std::string no_longer_needed() const {
    return fmt::format(
        "the daemon no longer needs the plaintext key; to remove it: `shred -u {}`. Before you do, add a break-glass "
        "recipient (recipients = [...] in {}) and `kyv secret reencrypt --all`: the credential cannot be decrypted on "
        "another machine, so without one, losing this host loses every secret. `kyv up` without a running daemon also "
        "reads that file",
        state_key().string(), (tmp_.path() / "config/kyv/secrets.toml").string());
  }
};

TEST_F(InstallKeyCredential, APlainKeyBecomesACredentialAndIsKeptAfterwards) {
  const std::string pub = write_key(state_key());
  // Takes the text from the secret key to the end of the file, leaving out whatever precedes it,
  // so the search in creds-stdin below looks for the key itself.
  const std::string secret = slurp(state_key()).substr(slurp(state_key()).rfind("AGE-SECRET-KEY-"));
  InstalledService r = install(address());
  EXPECT_EQ(r.credential, cred());
  EXPECT_NE(unit().find("LoadCredentialEncrypted=kyv-age-key:%h/config/kyv/kyv-age-key.cred\n"), std::string::npos)
      << unit();
  EXPECT_EQ(slurp(cred()), "sealed:" + slurp(state_key()));
  struct stat st;
  ASSERT_EQ(::stat(cred().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.notes, (std::vector<std::string>{now_encrypted(pub), no_longer_needed(), kLinger}));
  // The key went on standard input, never as an argument.
  EXPECT_EQ(calls().find("AGE-SECRET-KEY-"), std::string::npos) << calls();
  // The lone - makes standard input the source. The output path starts with a dot in the
  // credential's own directory, so encryption goes to a hidden file first; the listing below shows
  // that only the final name remains.
  EXPECT_NE(calls().find("encrypt --user --name=kyv-age-key - " + (tmp_.path() / "config/kyv").string() + "/."),
            std::string::npos)
      << calls();
  EXPECT_NE(slurp(tmp_.path() / "creds-stdin").find(secret), std::string::npos);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp_.path() / "config/kyv")) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kyv-age-key.cred", "serve.env"}));

  // The plain key shredded as advised: the credential is kept.
  fs::remove(state_key());
  const std::string sealed = slurp(cred());
  // With the plain file gone, the credential alone must satisfy the install: it is neither sealed
  // again nor replaced by a newly generated key.
  r = install(address());
  EXPECT_EQ(r.notes, (std::vector<std::string>{
                         fmt::format("kept the daemon's secrets key in the systemd credential {}", cred().string()),
                         kLinger}));
  EXPECT_EQ(slurp(cred()), sealed);
  EXPECT_FALSE(fs::exists(state_key()));
}

TEST_F(InstallKeyCredential, ACredentialHoldingAnotherKeyIsNeverReplaced) {
  const std::string first = write_key(state_key());
  install(address());
  const std::string sealed = slurp(cred());
  // The plain key shredded, then a new age.txt appears (another tool, a
  // restore, a typo'd KYV_AGE_KEY_FILE): the credential stays as it is.
  fs::remove(state_key());
  const std::string second = write_key(state_key());
  // Clears the record of the first install, which did encrypt, so that the search for "encrypt"
  // below sees only the second one.
  fs::remove(tmp_.path() / "creds-calls");
  InstalledService r = install(address());
  EXPECT_EQ(slurp(cred()), sealed);
  EXPECT_EQ(r.credential, cred());
  EXPECT_EQ(calls().find("encrypt"), std::string::npos) << calls();
  ASSERT_FALSE(r.notes.empty());
  // The note names both public keys, so the install had to decrypt the credential to learn which
  // key it holds.
  EXPECT_EQ(r.notes.front(),
            fmt::format("the systemd credential {} holds the secrets key {}, not the key {} found now: kept the "
                        "credential and encrypted nothing, so the daemon goes on with {}; to change keys, re-encrypt "
                        "the secrets first",
                        cred().string(), first, second, first));
  // Through KYV_AGE_KEY_FILE likewise.
  const fs::path other = tmp_.path() / "other.txt";
  write_key(other);
  env_.set("KYV_AGE_KEY_FILE", other.string());
  install(address());
  EXPECT_EQ(slurp(cred()), sealed);
}

TEST_F(InstallKeyCredential, AnUnreadableCredentialIsMovedAsideFirst) {
  const std::string pub = write_key(state_key());
  fs::create_directories(cred().parent_path());
  // The text lacks the "sealed:" prefix, so the script's decrypt fails on it as it would on a
  // credential that cannot be opened.
  std::ofstream(cred()) << "from another machine";
  InstalledService r = install(address());
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(cred().parent_path())) {
    // The dot at the end of the prefix excludes the new credential itself, which has the same name
    // without a suffix.
    if (e.path().filename().string().starts_with("kyv-age-key.cred.")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].string().ends_with(".unreadable"));
  // The old bytes are moved, not deleted, so they can still be recovered where they are readable.
  EXPECT_EQ(slurp(aside[0]), "from another machine");
  EXPECT_EQ(slurp(cred()), "sealed:" + slurp(state_key()));
  ASSERT_GE(r.notes.size(), 2u);
  // The text in parentheses is what decrypt wrote on standard error. This note comes before the
  // one about the new credential, in the order the steps were taken.
  EXPECT_EQ(r.notes[0], fmt::format("the systemd credential {} cannot be decrypted (Failed to decrypt credential): "
                                    "moved it to {}",
                                    cred().string(), aside[0].string()));
  EXPECT_EQ(r.notes[1], now_encrypted(pub));
}

TEST_F(InstallKeyCredential, NoKeyAnywhereMakesOneAndAFailedEncryptionSaysWhy) {
  std::ofstream(tmp_.path() / "creds-fail");
  try {
    install(address());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "systemd-creds encrypt --user failed: No TPM2 device found");
  }
  EXPECT_FALSE(fs::exists(cred()));
  // A failed encryption must leave neither a credential nor its temporary file behind.
  for (const auto& e : fs::directory_iterator(cred().parent_path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
  // The key made by the failed run is the one encrypted by the next.
  ASSERT_TRUE(fs::exists(state_key()));
  fs::remove(tmp_.path() / "creds-fail");
  // The key file already exists on this run, so the first note is about the credential and no
  // generated-key note appears.
  InstalledService r = install(address());
  EXPECT_EQ(slurp(cred()), "sealed:" + slurp(state_key()));
  EXPECT_EQ(r.notes.size(), 3u);
  EXPECT_TRUE(r.notes[0].starts_with("the daemon's secrets key (age1")) << r.notes[0];
}

}  // namespace
}  // namespace kyv_server::server::service
