// The sandbox CA on the host: storing, racing, the retry bound, and the
// certificates read back with openssl.
#include "kyv_core/egress/ca.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/paths.h"

namespace kyv_core::egress::ca {
namespace {

namespace fs = std::filesystem;

// The state root is set once per process; every test uses names of its own.
const fs::path& state_dir() {
  static kyv_test::TempDir dir;
  static const bool set = [] {
    set_state_dir(dir.path() / "state");
    return true;
  }();
  (void)set;
  return dir.path();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class CaTest : public ::testing::Test {
 protected:
  void SetUp() override { state_dir(); }
  void TearDown() override { testing::set_rename(nullptr); }
};

TEST_F(CaTest, RootIsSetOnce) {
  const fs::path first = root();
  EXPECT_EQ(first.filename(), "egress");
  set_state_dir("/elsewhere");
  EXPECT_EQ(root(), first);
}

TEST_F(CaTest, EnsureStoresOnceAndLoadsAfter) {
  EXPECT_FALSE(Ca::load("kyvbrxaaaa0001"));
  const Ca a = Ca::ensure("kyvbrxaaaa0001");
  EXPECT_EQ(a.name, "kyvbrxaaaa0001");
  const fs::path dir = root() / "kyvbrxaaaa0001";
  EXPECT_EQ(slurp(dir / "ca.crt"), a.cert_pem);
  EXPECT_EQ(slurp(dir / "ca.key"), a.key_pem);
  EXPECT_TRUE(a.key_pem.starts_with("-----BEGIN PRIVATE KEY-----")) << "PKCS#8";
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "ca.crt"), 0600u);
  EXPECT_EQ(mode_of(dir / "ca.key"), 0600u);
  // The second call makes nothing new.
  int renames = 0;
  testing::set_rename([&](const fs::path&, const fs::path&) { return ++renames, EIO; });
  EXPECT_EQ(Ca::ensure("kyvbrxaaaa0001"), a);
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(Ca::load("kyvbrxaaaa0001"), a);
  // No temporary directory is left.
  for (const auto& e : fs::directory_iterator(root())) EXPECT_FALSE(e.path().filename().string().starts_with("."));
}

TEST_F(CaTest, FingerprintIsOverThePemText) {
  const Ca a = Ca::ensure("kyvbrxaaaa0002");
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(a.cert_pem.data(), a.cert_pem.size(), d, &n, EVP_sha256(), nullptr);
  std::string want;
  for (int i = 0; i < 8; ++i) want += fmt::format("{:02x}", d[i]);
  EXPECT_EQ(a.fingerprint(), want);
  Ca crlf = a;
  std::string text;
  for (char c : a.cert_pem) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  crlf.cert_pem = text;
  EXPECT_NE(crlf.fingerprint(), a.fingerprint());
}

TEST_F(CaTest, IncompleteDirectoryIsReplaced) {
  const fs::path dir = root() / "kyvbrxaaaa0003";
  fs::create_directories(dir);
  spit(dir / "ca.crt", "half");
  EXPECT_FALSE(Ca::load("kyvbrxaaaa0003"));
  const Ca a = Ca::ensure("kyvbrxaaaa0003");
  EXPECT_NE(a.cert_pem, "half");
  EXPECT_EQ(slurp(dir / "ca.key"), a.key_pem);
  EXPECT_EQ(Ca::load("kyvbrxaaaa0003"), a);
}

TEST_F(CaTest, RenameFailuresAreBounded) {
  int renames = 0;
  testing::set_rename([&](const fs::path&, const fs::path&) { return ++renames, EACCES; });
  const auto err = kyv_test::error_of([] { Ca::ensure("kyvbrxaaaa0004"); });
  EXPECT_EQ(err.kind(), error::Kind::Io);
  EXPECT_NE(err.message().find("Permission denied"), std::string::npos) << err.message();
  EXPECT_EQ(renames, 5);
  EXPECT_FALSE(fs::exists(root() / "kyvbrxaaaa0004"));
  for (const auto& e : fs::directory_iterator(root())) {
    EXPECT_EQ(e.path().filename().string().find("kyvbrxaaaa0004"), std::string::npos) << e.path();
  }

  // One lost race, then the real rename: the second attempt stores it.
  renames = 0;
  testing::set_rename([&](const fs::path& from, const fs::path& to) {
    if (++renames == 1) return ENOTEMPTY;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  const Ca a = Ca::ensure("kyvbrxaaaa0004");
  EXPECT_EQ(renames, 2);
  EXPECT_EQ(Ca::load("kyvbrxaaaa0004"), a);
}

TEST_F(CaTest, ProcessesRacingEndWithOneCa) {
  constexpr int kProcs = 4;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char b;
      (void)!::read(go[0], &b, 1);  // all start at once
      try {
        const Ca a = Ca::ensure("kyvbrxaaaa0005");
        spit(state_dir() / fmt::format("seen{}", i), a.cert_pem);
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // EOF wakes them all
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto stored = Ca::load("kyvbrxaaaa0005");
  ASSERT_TRUE(stored);
  for (int i = 0; i < kProcs; ++i) EXPECT_EQ(slurp(state_dir() / fmt::format("seen{}", i)), stored->cert_pem);
}

std::string openssl(const std::string& args) {
  const auto r = kyv_test::run_command("openssl " + args + " 2>&1");
  EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
  return r.out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// "notBefore=..." / "notAfter=..." as seconds since the epoch.
std::time_t date_of(const std::string& line) {
  std::tm tm{};
  const std::string v = line.substr(line.find('=') + 1);
  ::strptime(v.c_str(), "%b %d %H:%M:%S %Y", &tm);
  return ::timegm(&tm);
}

TEST_F(CaTest, CertificatesReadBackWithOpenssl) {
  const std::time_t before = std::time(nullptr);
  const Ca a = Ca::ensure("kyvbrxaaaa0006");
  const std::time_t after = std::time(nullptr);
  const fs::path crt = root() / "kyvbrxaaaa0006" / "ca.crt";
  const std::string text = openssl(fmt::format("x509 -in {} -noout -text", crt.string()));
  EXPECT_TRUE(has(text, "Subject: CN = kyv egress CA kyvbrxaaaa0006")) << text;
  EXPECT_TRUE(has(text, "Issuer: CN = kyv egress CA kyvbrxaaaa0006")) << text;
  EXPECT_TRUE(has(text, "CA:TRUE, pathlen:0")) << text;
  EXPECT_TRUE(has(text, "Digital Signature, Certificate Sign, CRL Sign")) << text;
  EXPECT_TRUE(has(text, "ecdsa-with-SHA256")) << text;
  EXPECT_TRUE(has(text, "NIST CURVE: P-256")) << text;
  const std::string dates = openssl(fmt::format("x509 -in {} -noout -startdate -enddate", crt.string()));
  const std::string nb = dates.substr(0, dates.find('\n'));
  const std::string na = dates.substr(dates.find('\n') + 1);
  EXPECT_GE(date_of(nb), before - 86'400 - 1);
  EXPECT_LE(date_of(nb), after - 86'400 + 1);
  EXPECT_GE(date_of(na), before + 157'680'000 - 1);
  EXPECT_LE(date_of(na), after + 157'680'000 + 1);
  openssl(fmt::format("pkey -in {} -noout", (root() / "kyvbrxaaaa0006" / "ca.key").string()));

  const LeafCert leaf = a.issue("api.example.test");
  const fs::path der = state_dir() / "leaf.der";
  spit(der, leaf.cert_der);
  spit(state_dir() / "leaf.key", leaf.key_der);
  const std::string pem = (state_dir() / "leaf.pem").string();
  openssl(fmt::format("x509 -inform DER -in {} -out {}", der.string(), pem));
  const std::string lt = openssl(fmt::format("x509 -in {} -noout -text", pem));
  EXPECT_TRUE(has(lt, "Subject: CN = api.example.test")) << lt;
  EXPECT_TRUE(has(lt, "Issuer: CN = kyv egress CA kyvbrxaaaa0006")) << lt;
  EXPECT_TRUE(has(lt, "DNS:api.example.test")) << lt;
  EXPECT_FALSE(has(lt, "DNS:api.example.test, ")) << "one name only";
  EXPECT_TRUE(has(lt, "TLS Web Server Authentication")) << lt;
  EXPECT_TRUE(has(lt, "X509v3 Key Usage: critical\n                Digital Signature\n")) << lt;
  const std::string ld = openssl(fmt::format("x509 -in {} -noout -startdate -enddate", pem));
  const std::time_t now = std::time(nullptr);
  EXPECT_NEAR(static_cast<double>(date_of(ld.substr(0, ld.find('\n')))), static_cast<double>(now - 3'600), 5);
  EXPECT_NEAR(static_cast<double>(date_of(ld.substr(ld.find('\n') + 1))), static_cast<double>(now + 604'800), 5);
  EXPECT_TRUE(has(openssl(fmt::format("verify -CAfile {} {}", crt.string(), pem)), ": OK"));
  // The key is the certificate's own, in PKCS#8 DER.
  const std::string a_pub = openssl(fmt::format("x509 -in {} -noout -pubkey", pem));
  const std::string k_pub =
      openssl(fmt::format("pkey -inform DER -in {} -pubout", (state_dir() / "leaf.key").string()));
  EXPECT_EQ(a_pub, k_pub);
  // Each call makes a new key.
  EXPECT_NE(a.issue("api.example.test").key_der, leaf.key_der);
  // Another CA's certificate does not verify this leaf.
  const Ca other = Ca::ensure("kyvbrxaaaa0007");
  const auto r = kyv_test::run_command(
      fmt::format("openssl verify -CAfile {} {} 2>&1", (root() / "kyvbrxaaaa0007" / "ca.crt").string(), pem));
  EXPECT_NE(r.status, 0) << r.out;
}

TEST_F(CaTest, IssueRefusals) {
  const Ca a = Ca::ensure("kyvbrxaaaa0008");
  EXPECT_TRUE(kyv_test::message_of([&] { a.issue("h\u00e9.example"); }).starts_with("egress CA: name the host: "));
  Ca broken = a;
  broken.key_pem = "not a key";
  EXPECT_TRUE(kyv_test::message_of([&] { broken.issue("a.example"); }).starts_with("egress CA: read the key: "));
  EXPECT_EQ(kyv_test::error_of([&] { broken.issue("a.example"); }).kind(), error::Kind::Invalid);
}

TEST_F(CaTest, KickAndForget) {
  kick();
  const auto t = kicked_at();
  ASSERT_TRUE(t);
  const std::string content = slurp(root() / "kick");
  EXPECT_FALSE(content.empty());
  EXPECT_EQ(content.find_first_not_of("0123456789"), std::string::npos) << content;

  Ca::ensure("kyvbrxaaaa0009");
  forget("kyvbrxaaaa0009");
  EXPECT_FALSE(fs::exists(root() / "kyvbrxaaaa0009"));
  forget("kyvbrxaaaa0009");  // gone already: nothing to report
  // Names never leave the root.
  forget("..");
  EXPECT_TRUE(fs::exists(root()));
  EXPECT_FALSE(Ca::load("../egress"));
}

}  // namespace
}  // namespace kyv_core::egress::ca
