/*
 * Checks how the registry's CA and leaf certificate are made, reused, renewed and repaired in a
 * directory. Tests bring the directory into some state, call ensure() and compare the returned
 * strings and the files with what was there before. The openssl tool judges the certificates
 * independently, and the last test lets a real docker-registry serve with them. All state passes
 * from call to call through the directory, so steps within a test build on each other and cannot
 * be reordered freely.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/net.h"
#include "kyv_core/registry/tls.h"
#include "registry_fixture.h"
#include "support/errors.h"
#include "support/paths.h"

namespace {

using kyv_core::registry::tls::ensure;
using kyv_test::registry::must;
using kyv_test::registry::sh_quote;

// Dereferences the parse result unchecked, so s must be a valid address.
kyv_core::net::IpAddr ip(const char* s) { return *kyv_core::net::parse_ip(s); }

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string and raises no error here.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. If stat
// fails, the failure is recorded and the zeroed struct gives 0; ASSERT is not possible in a
// function that returns a value.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::string x509_text(const std::filesystem::path& p) {
  return must(fmt::format("openssl x509 -noout -text -in {}", sh_quote(p.string())));
}

TEST(RegistryTls, AFreshDirectoryGetsACaAndALeafOpensslAccepts) {
  kyv_test::TempDir tmp;
  // Neither level exists yet, so ensure() has to create the parent as well.
  auto dir = tmp.path() / "state" / "registry";
  auto files = ensure(dir, ip("127.0.0.1"), false);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "ca.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "tls.key"), 0600u);
  // The address the leaf was made for is kept beside it. The next test changes and removes this
  // file to see when a new leaf is made.
  EXPECT_EQ(slurp(dir / "tls.for"), "127.0.0.1");
  EXPECT_EQ(files.ca_cert, slurp(dir / "ca.crt"));
  EXPECT_EQ(files.cert, slurp(dir / "tls.crt"));
  EXPECT_EQ(files.key, slurp(dir / "tls.key"));

  std::string v = must(fmt::format("openssl verify -CAfile {} {}", sh_quote((dir / "ca.crt").string()),
                                   sh_quote((dir / "tls.crt").string())));
  EXPECT_NE(v.find(": OK"), std::string::npos) << v;
  std::string leaf = x509_text(dir / "tls.crt");
  EXPECT_NE(leaf.find("IP Address:127.0.0.1"), std::string::npos) << leaf;
  EXPECT_EQ(leaf.find("DNS:"), std::string::npos) << leaf;
  EXPECT_NE(leaf.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_EQ(leaf.find("Basic Constraints"), std::string::npos);
  // The line end matters: without it the CA's longer name, "kyv local registry CA", would match as
  // well.
  EXPECT_NE(leaf.find("Subject: CN = kyv local registry\n"), std::string::npos) << leaf;
  EXPECT_NE(leaf.find("Issuer: CN = kyv local registry CA"), std::string::npos);
  EXPECT_NE(leaf.find("ecdsa-with-SHA256"), std::string::npos);
  std::string ca = x509_text(dir / "ca.crt");
  // pathlen:0 lets this CA sign leaves but no further CA below it.
  EXPECT_NE(ca.find("CA:TRUE, pathlen:0"), std::string::npos) << ca;
  EXPECT_NE(ca.find("Certificate Sign, CRL Sign"), std::string::npos) << ca;
  EXPECT_NE(ca.find("prime256v1"), std::string::npos);
}

// One directory goes through its states in sequence, each step starting from what the last one
// left. first.ca_cert is the reference for the CA until its key is removed.
TEST(RegistryTls, StatesOfTheDirectory) {
  kyv_test::TempDir tmp;
  auto dir = tmp.path();
  auto first = ensure(dir, ip("127.0.0.1"), false);
  std::string ca_key = slurp(dir / "ca.key");

  // Complete and current: nothing written.
  auto again = ensure(dir, ip("127.0.0.1"), false);
  // The comparison includes the key, so a leaf quietly made again would show up even with the same
  // address.
  EXPECT_EQ(again, first);
  // A line end after the address still counts as the same address.
  std::ofstream(dir / "tls.for") << "127.0.0.1\n";
  EXPECT_EQ(ensure(dir, ip("127.0.0.1"), false), first);

  // Another address: a new leaf naming only it, the same CA.
  auto moved = ensure(dir, ip("10.1.2.3"), false);
  EXPECT_EQ(moved.ca_cert, first.ca_cert);
  EXPECT_NE(moved.cert, first.cert);
  std::string leaf = x509_text(dir / "tls.crt");
  EXPECT_NE(leaf.find("IP Address:10.1.2.3"), std::string::npos);
  // The old address must be gone, not merely joined by the new one.
  EXPECT_EQ(leaf.find("127.0.0.1"), std::string::npos);

  // Renew: new key every time, CA byte for byte the same.
  auto r1 = ensure(dir, ip("10.1.2.3"), true);
  auto r2 = ensure(dir, ip("10.1.2.3"), true);
  EXPECT_NE(r1.key, moved.key);
  EXPECT_NE(r2.key, r1.key);
  EXPECT_EQ(r2.ca_cert, first.ca_cert);
  EXPECT_EQ(slurp(dir / "ca.key"), ca_key);

  // A missing leaf file: a new leaf.
  for (const char* name : {"tls.crt", "tls.key", "tls.for"}) {
    SCOPED_TRACE(name);
    // Returns the complete set that the round before restored, so each round has exactly one file
    // missing.
    auto before = ensure(dir, ip("10.1.2.3"), false);
    std::filesystem::remove(dir / name);
    auto after = ensure(dir, ip("10.1.2.3"), false);
    // A new key is expected whichever file was removed, even if only tls.for is gone and the key
    // itself is intact.
    EXPECT_NE(after.key, before.key);
    EXPECT_EQ(after.ca_cert, first.ca_cert);
  }

  // No CA key: a new CA and a new leaf under it, though the leaf was current.
  std::filesystem::remove(dir / "ca.key");
  auto fresh = ensure(dir, ip("10.1.2.3"), false);
  EXPECT_NE(fresh.ca_cert, first.ca_cert);
  // The former leaf was signed by the CA that is now replaced, so it would fail here if it had
  // been kept.
  std::string v = must(fmt::format("openssl verify -CAfile {} {}", sh_quote((dir / "ca.crt").string()),
                                   sh_quote((dir / "tls.crt").string())));
  EXPECT_NE(v.find(": OK"), std::string::npos);

  // A key but no certificate: never made again from the key.
  std::filesystem::remove(dir / "ca.crt");
  auto e = kyv_test::error_of([&] { ensure(dir, ip("10.1.2.3"), false); });
  EXPECT_EQ(e.kind(), kyv_core::error::Kind::Io);
  // The failed call must not leave a certificate behind, or the next call would find a pair that
  // looks complete.
  EXPECT_FALSE(std::filesystem::exists(dir / "ca.crt"));

  // Not a key.
  std::ofstream(dir / "ca.crt") << fresh.ca_cert;
  // The certificate is put back first, since its absence is an error of its own and would hide
  // this one. Each temporary stream closes at the end of its statement, so the text is on disk
  // before ensure() reads it.
  std::ofstream(dir / "ca.key") << "not a key";
  EXPECT_TRUE(kyv_test::message_of([&] { ensure(dir, ip("10.1.2.3"), false); })
                  .starts_with("registry TLS: read the CA key: "));
}

TEST(RegistryTls, ALeafNearItsEndIsRenewedUnderTheSameCa) {
  kyv_test::TempDir tmp;
  auto dir = tmp.path();
  auto first = ensure(dir, ip("127.0.0.1"), false);
  // A leaf that ends in two days, signed by the same CA.
  must(fmt::format("cd {} && openssl req -new -key tls.key -subj /CN=old -out old.csr && "
                   "openssl x509 -req -in old.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out tls.crt",
                   sh_quote(dir.string())));
  std::string short_lived = slurp(dir / "tls.crt");
  auto renewed = ensure(dir, ip("127.0.0.1"), false);
  // tls.key and tls.for were left in place, so neither a missing file nor a changed address
  // explains the new leaf.
  EXPECT_NE(renewed.cert, short_lived);
  EXPECT_EQ(renewed.ca_cert, first.ca_cert);
  EXPECT_EQ(slurp(dir / "ca.crt"), first.ca_cert);
  // -checkend takes seconds: 800 days are 69,120,000. The new leaf must still be valid then.
  std::string end = must(fmt::format("openssl x509 -noout -checkend {} -in {}", 800L * 86400,
                                     sh_quote((dir / "tls.crt").string())));
  EXPECT_NE(end.find("will not expire"), std::string::npos) << end;
}

TEST(RegistryTls, KeyFilesAreMadeAnewOwnerOnly) {
  kyv_test::TempDir tmp;
  auto dir = tmp.path();
  // A leftover temporary key file open to everyone, from a crash.
  std::ofstream(dir / "ca.tmp") << "stale";
  // Set explicitly because the umask affects the mode at creation. Opening an existing file keeps
  // its mode, so a write into this leftover would leave the key readable to everyone.
  ASSERT_EQ(chmod((dir / "ca.tmp").c_str(), 0644), 0);
  kyv_core::registry::tls::write_private(dir / "ca.key", "secret");
  EXPECT_EQ(slurp(dir / "ca.key"), "secret");
  EXPECT_EQ(mode_of(dir / "ca.key"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "ca.tmp"));
  // A CA certificate left without its key (a crash between the two writes)
  // is made again whole.
  auto files = ensure(dir / "r", ip("127.0.0.1"), false);
  // Only the key goes; ca.crt and the leaf files stay, which is the state the crash would leave.
  std::filesystem::remove(dir / "r" / "ca.key");
  auto mended = ensure(dir / "r", ip("127.0.0.1"), false);
  EXPECT_NE(mended.ca_cert, files.ca_cert);
  EXPECT_TRUE(std::filesystem::exists(dir / "r" / "ca.key"));
}

}  // namespace

namespace {

// The container's design: the registry serves TLS from these files on a
// unix socket, and comes back over the socket a killed run left behind.
TEST(RegistryTls, TheRegistryServesThemOnAUnixSocketAndRestartsOverAStaleOne) {
  kyv_test::TempDir tmp;
  auto dir = tmp.path();
  ensure(dir / "tls", ip("127.0.0.1"), false);
  // The registry lets REGISTRY_* variables override its config file, so the socket address set
  // below replaces addr here.
  std::ofstream(dir / "config.yml") << "version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: " << (dir / "data").string()
                                    << "\nhttp:\n  addr: :0\n";
  std::string env = fmt::format(
      "REGISTRY_HTTP_NET=unix REGISTRY_HTTP_ADDR={0}/r.sock REGISTRY_HTTP_TLS_CERTIFICATE={0}/tls/tls.crt "
      "REGISTRY_HTTP_TLS_KEY={0}/tls/tls.key REGISTRY_STORAGE_DELETE_ENABLED=true REGISTRY_LOG_LEVEL=warn",
      sh_quote(dir.string()));
  // Polls up to 500 times with 0.02 s between tries, about 10 s plus curl's own time, because the
  // server needs a moment to listen. The last status is printed either way, so a server that never
  // answers shows up as a wrong status in the comparison.
  std::string probe = fmt::format(
      "for i in $(seq 1 500); do c=$(curl -s -o /dev/null -w '%{{http_code}}' --unix-socket {0}/r.sock --cacert {0}/tls/ca.crt "
      "https://127.0.0.1/v2/); [ \"$c\" = 200 ] && break; sleep 0.02; done; echo \"$c\"",
      sh_quote(dir.string()));
  // The server's output goes to a file, so it does not hold open the output that must() reads. env
  // replaces itself with docker-registry, so $! is the server's own pid and the kills below hit
  // it.
  std::string run = fmt::format("env {} docker-registry serve {}/config.yml >>{}/log 2>&1 & echo $! > {}/pid", env,
                                sh_quote(dir.string()), sh_quote(dir.string()), sh_quote(dir.string()));
  must(run);
  EXPECT_EQ(must(probe), "200\n");
  // SIGKILL gives the server no chance to remove its socket. The loop waits up to 200 times 0.01
  // s, about 2 s, for the process to go, and test -S then proves that a stale socket is really
  // there for the restart.
  must(fmt::format("kill -9 $(cat {0}/pid); for i in $(seq 1 200); do kill -0 $(cat {0}/pid) 2>/dev/null || break; sleep 0.01; done; "
                   "test -S {0}/r.sock",
                   sh_quote(dir.string())));
  must(run);
  EXPECT_EQ(must(probe), "200\n");
  must(fmt::format("kill $(cat {}/pid)", sh_quote(dir.string())));
}

}  // namespace
