/*
 * Checks the ssh client configuration and known_hosts lines made for an instance, first as exact
 * text and then by what ssh and ssh-keygen read back from them. An entry and the proxy options are
 * rendered to a Host block plus warnings, and the same entries drive the update of known_hosts.
 * Much of it is about quoting, since one value may pass through ssh's own parser, its percent
 * expansion and a shell. Values that could add lines of their own must not reach the output.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_server/server/ssh_config.h"
#include "support/errors.h"
#include "support/paths.h"

namespace {

using namespace kyv_server::server::ssh_config;
namespace fs = std::filesystem;

// A real ed25519 host key line, as a guest's sshd would report it.
constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFfBPMyajWl7DKI/C1V0QUbv786lUYt7snURVDt9qclC";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sh_quote(const std::string& s) { return sh_word(s); }

// What `ssh -G` makes of the alias under the file.
std::string ssh_g(const fs::path& file, const std::string& alias) {
  // With -G ssh prints the options it resolved and does not connect. Keywords come out in lower
  // case, which is why the searches below use that form. The alias is not quoted, so callers must
  // pass a plain word.
  auto r = kyv_test::run_command(fmt::format("ssh -G -F {} {} 2>&1", sh_quote(file.string()), alias));
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(SshConfig, Word) {
  // Double quotes appear when the value is empty or holds a space, a quote, a backslash or "#".
  // The no-break space, bytes c2 a0, counts too. Its literal is split before "b", since a hex
  // escape would otherwise take that letter as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/kyv", "/usr/bin/kyv"},   {"/a b/kyv", "\"/a b/kyv\""},     {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},              {"a#b", "\"a#b\""},               {"", "\"\""},
      {"it's", "\"it's\""},                {"a\xc2\xa0" "b", "\"a\xc2\xa0" "b\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(word(in), out) << in;
  EXPECT_EQ(sh_word("/usr/bin/kyv"), "/usr/bin/kyv");
  // Nothing can be escaped inside single quotes, so an inner quote closes the string, adds an
  // escaped quote and opens it again.
  EXPECT_EQ(sh_word("/a b/it's"), "'/a b/it'\\''s'");
  EXPECT_EQ(sh_word(""), "''");
}

TEST(SshConfig, BlockShape) {
  HostEntry e{"acme", "web", "root", {}};
  ProxyOptions o{"/usr/bin/kyv", "/home/u/.ssh/kyv_known_hosts", {}, {}, {}, {}};
  Rendered r = render(e, o);
  EXPECT_EQ(r.text,
            "# acme/web: kyv ssh-proxy over kyv serve's websocket (kyv ssh-config)\n"
            "Host web.acme.kyv\n"
            "  HostName web.acme.kyv\n"
            "  User root\n"
            "  ProxyCommand /usr/bin/kyv ssh-proxy acme/web\n"
            "  HostKeyAlias web.acme.kyv\n"
            "  UserKnownHostsFile /home/u/.ssh/kyv_known_hosts\n"
            "  StrictHostKeyChecking accept-new\n"
            "  ServerAliveInterval 30\n"
            "  ServerAliveCountMax 4\n");
  // With a known host key the block changes from accept-new to yes, so ssh refuses a host whose
  // key is not recorded. An identity file adds its two lines at the end.
  e.host_keys = {kKey};
  o.identity_file = "/k/id";
  std::string with = render(e, o).text;
  EXPECT_NE(with.find("  StrictHostKeyChecking yes\n"), std::string::npos);
  EXPECT_TRUE(with.ends_with("  IdentityFile /k/id\n  IdentitiesOnly yes\n"));
  EXPECT_EQ(herdr_line(e), "herdr machine add web.acme.kyv --label acme/web");
}

TEST(SshConfig, SshReadsBackEveryValue) {
  kyv_test::TempDir dir;
  HostEntry e{"acme", "web", "deploy", {kKey}};
  // Several of these paths contain a space and one a percent sign, so each must be quoted or
  // escaped to come back whole.
  ProxyOptions o{(dir.path() / "bin dir/kyv").string(), (dir.path() / "known hosts").string(),
                 "https://kyv.example:8443", (dir.path() / "tok en").string(), "ada@example.com",
                 (dir.path() / "id 50%").string()};
  fs::path cfg = dir.path() / "config";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // ssh reads the file.
  std::ofstream(cfg) << render(e, o).text;
  std::string g = ssh_g(cfg, "web.acme.kyv");
  EXPECT_NE(g.find("\nhostname web.acme.kyv\n"), std::string::npos) << g;
  EXPECT_NE(g.find("\nuser deploy\n"), std::string::npos);
  EXPECT_NE(g.find("\nhostkeyalias web.acme.kyv\n"), std::string::npos);
  // ssh prints the setting yes as true.
  EXPECT_NE(g.find("\nstricthostkeychecking true\n"), std::string::npos);
  EXPECT_NE(g.find("\nserveraliveinterval 30\n"), std::string::npos);
  EXPECT_NE(g.find("\nserveralivecountmax 4\n"), std::string::npos);
  EXPECT_NE(g.find(fmt::format("\nuserknownhostsfile {}\n", (dir.path() / "known hosts").string())), std::string::npos)
      << g;
  // ssh shows the value before its own % expansion, which gives back one "%".
  EXPECT_NE(g.find(fmt::format("\nidentityfile {}\n", (dir.path() / "id 50%%").string())), std::string::npos) << g;
  // ssh hands this command to a shell, so the paths with spaces carry single quotes, while words
  // without special characters stay bare.
  EXPECT_NE(g.find(fmt::format("\nproxycommand '{}' ssh-proxy acme/web --url https://kyv.example:8443 --token-file "
                               "'{}' --as ada@example.com\n",
                               o.exe, *o.token_file)),
            std::string::npos)
      << g;

  fs::path kh = dir.path() / "known hosts";
  write_known_hosts(kh, {e});
  auto found = kyv_test::run_command(fmt::format("ssh-keygen -F web.acme.kyv -f {} 2>&1", sh_quote(kh.string())));
  // ssh-keygen exits with 0 when it finds the name in the file, so this also shows that the file
  // parses.
  EXPECT_EQ(found.status, 0) << found.out;
  EXPECT_NE(found.out.find(kKey), std::string::npos) << found.out;
}

TEST(SshConfig, InjectionsAreSkipped) {
  kyv_test::TempDir dir;
  ProxyOptions o{"/usr/bin/kyv", (dir.path() / "kh").string(), {}, {}, {}, {}};
  // Written out as it is, this user name would end its line and add two directives, one of which
  // runs a command.
  HostEntry bad_user{"acme", "web", "root\n  PermitLocalCommand yes\n  LocalCommand touch /tmp/pwned", {}};
  // The whole block is dropped, not just the bad line, and one warning says why.
  Rendered r = render(bad_user, o);
  EXPECT_EQ(r.text, "");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("white space or control characters"), std::string::npos);
  for (const char* user : {"ro ot", "root\t", "ro\x01ot", ""}) {
    EXPECT_EQ(render(HostEntry{"acme", "web", user, {}}, o).text, "") << user;
  }
  EXPECT_EQ(render(HostEntry{"acme", "web\nHost *", "root", {}}, o).text, "");

  // A key with a line break would pin a key under another alias.
  HostEntry bad_key{"acme", "db", "root", {std::string(kKey) + "\nother.acme.kyv ssh-ed25519 AAAA", "ssh-foo AAAA",
                                           "ssh-ed25519 not!base64", kKey}};
  Rendered k = render(bad_key, o);
  EXPECT_EQ(k.warnings.size(), 3u);
  EXPECT_NE(k.text.find("StrictHostKeyChecking yes"), std::string::npos);
  EXPECT_EQ(update_known_hosts("", {bad_key}), fmt::format("db.acme.kyv {}\n", kKey));

  // A bad value in the options, unlike one in an entry, raises an error and does not skip the
  // block.
  EXPECT_NE(kyv_test::message_of([&] { render(HostEntry{"acme", "web", "root", {}}, ProxyOptions{"/bin/k\nx", "kh", {}, {}, {}, {}}); })
                .find("control character"),
            std::string::npos);

  // What ssh makes of the surviving blocks: nothing injected.
  fs::path cfg = dir.path() / "config";
  std::ofstream(cfg) << r.text << k.text;
  std::string g = ssh_g(cfg, "web.acme.kyv");
  EXPECT_EQ(g.find("permitlocalcommand yes"), std::string::npos);
  EXPECT_EQ(g.find("localcommand touch"), std::string::npos);
}

TEST(SshConfig, ProgramPathRunsAsWritten) {
  kyv_test::TempDir dir;
  // The name holds a variable, a command substitution, a percent sign and single quotes. A shell
  // or ssh would change the path if any of them were left unescaped.
  fs::path odd = dir.path() / "a $HOME `id` 50% 'q'";
  fs::create_directories(odd);
  fs::path exe = odd / "kyv";
  fs::path marker = dir.path() / "ran";
  // The fake program records its arguments and then fails, so ssh loses its proxy and exits with
  // an error. The marker file is the proof that the path was run.
  std::ofstream(exe) << fmt::format("#!/bin/sh\necho \"$@\" > {}\nexit 1\n", sh_word(marker.string()));
  ::chmod(exe.c_str(), 0755);
  ProxyOptions o{exe.string(), (dir.path() / "kh").string(), {}, {}, {}, {}};
  fs::path cfg = dir.path() / "config";
  std::ofstream(cfg) << render(HostEntry{"acme", "web", "root", {}}, o).text;
  auto r = kyv_test::run_command(
      fmt::format("ssh -F {} -o BatchMode=yes web.acme.kyv true 2>&1", sh_word(cfg.string())));
  EXPECT_NE(r.status, 0);
  ASSERT_TRUE(fs::exists(marker)) << r.out;
  EXPECT_EQ(slurp(marker), "ssh-proxy acme/web\n");
}

TEST(SshConfig, KnownHostsUpdate) {
  HostEntry web{"acme", "web", "root", {kKey}};
  HostEntry db{"acme", "db", "root", {}};
  // A line goes if one of its host names is an updated alias, even within a comma list. A longer
  // name that merely starts with the alias stays, as do comments, blank lines and hashed names.
  // The carriage return is dropped, and the last line gains the newline it lacked. New lines
  // follow at the end; db has no key, so its old line goes and none replaces it.
  std::string current =
      "other.example ssh-rsa AAAA\r\n"
      "x.example,web.acme.kyv ssh-ed25519 OLD\n"
      "web.acme.kyv.long ssh-ed25519 KEEP\n"
      "# web.acme.kyv mentioned in a comment\n"
      "\n"
      "db.acme.kyv ssh-ed25519 GONE\n"
      "|1|hashed ssh-ed25519 KEEP";
  EXPECT_EQ(update_known_hosts(current, {web, db}),
            "other.example ssh-rsa AAAA\n"
            "web.acme.kyv.long ssh-ed25519 KEEP\n"
            "# web.acme.kyv mentioned in a comment\n"
            "\n"
            "|1|hashed ssh-ed25519 KEEP\n"
            "web.acme.kyv " + std::string(kKey) + "\n");
  EXPECT_EQ(update_known_hosts("", {db}), "");

  kyv_test::TempDir dir;
  fs::path path = dir.path() / "deep/er/known_hosts";
  // The missing parent directories are created, and the temporary file beside the target must be
  // gone afterwards.
  write_known_hosts(path, {web});
  EXPECT_EQ(slurp(path), "web.acme.kyv " + std::string(kKey) + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "deep/er/known_hosts.kyv-tmp"));
  // The byte ff never occurs in UTF-8. Such a file is refused and must keep its bytes, so that a
  // failed update does not destroy what was there.
  std::ofstream(dir.path() / "bad") << "\xff\xfe";
  EXPECT_NE(kyv_test::message_of([&] { write_known_hosts(dir.path() / "bad", {web}); }).find("not UTF-8"),
            std::string::npos);
  EXPECT_EQ(slurp(dir.path() / "bad"), "\xff\xfe");
}

}  // namespace
