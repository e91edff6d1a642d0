// The fleet CA on disk and its certificates as openssl reads them; the
// mutual-TLS configurations against openssl s_client and curl.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_server/servers/pki.h"
#include "kyv_server/server/listen.h"
#include "../server_support.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
namespace pki = kyv_server::servers::pki;
using kyv_core::error::Error;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error, so
// callers compare against known contents.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky, so a stray special bit also fails a comparison with 0700. If stat fails, the failure is
// recorded and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string x509_text(const std::string& pem, const kyv_test::TempDir& dir) {
  const fs::path f = dir.path() / "probe.pem";
  // The temporary stream closes at the end of this statement, so the certificate is on disk before
  // openssl reads it. Each call overwrites the same probe file.
  std::ofstream(f) << pem;
  return kyv_test::run_command(fmt::format("openssl x509 -noout -text -in {} 2>&1", f.string())).out;
}

// A snapshot of the four PKI files by content, so a test can tell which were rewritten by an open
// and which were kept.
struct Files {
  std::string ca_key, ca_crt, client_key, client_crt;
  static Files of(const fs::path& d) {
    return {slurp(d / "ca.key"), slurp(d / "ca.crt"), slurp(d / "client.key"), slurp(d / "client.crt")};
  }
  bool operator==(const Files&) const = default;
};

TEST(FleetCa, AFreshOpenMakesTheCaAndTheClientIdentity) {
  kyv_test::TempDir tmp;
  const fs::path dir = tmp.path() / "servers" / "pki";
  auto ca = pki::Ca::open(dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "ca.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "client.key"), 0600u);
  EXPECT_EQ(mode_of(dir / "ca.crt"), 0644u);
  EXPECT_EQ(mode_of(dir / "client.crt"), 0644u);
  // The temporary files that writes go through must be gone once the open has succeeded.
  for (const char* leftover : {"ca.tmp", "client.tmp"}) EXPECT_FALSE(fs::exists(dir / leftover)) << leftover;

  const std::string ca_text = x509_text(ca.cert_pem(), tmp);
  EXPECT_NE(ca_text.find("Subject: CN = kyv control plane CA"), std::string::npos) << ca_text;
  // Issuer and subject are the same name, as in a self-signed root. A path length of 0 then
  // forbids any further CA beneath it.
  EXPECT_NE(ca_text.find("Issuer: CN = kyv control plane CA"), std::string::npos);
  EXPECT_NE(ca_text.find("CA:TRUE, pathlen:0"), std::string::npos) << ca_text;
  EXPECT_NE(ca_text.find("Certificate Sign, CRL Sign"), std::string::npos) << ca_text;
  EXPECT_NE(ca_text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(ca_text.find("prime256v1"), std::string::npos);
  // Many verifiers take an extended key usage on a CA as a limit on what it may issue, and this CA
  // signs both server and client certificates.
  EXPECT_EQ(ca_text.find("Extended Key Usage"), std::string::npos);

  const std::string client = x509_text(ca.client().first, tmp);
  EXPECT_NE(client.find("Subject: CN = kyv-control-plane"), std::string::npos) << client;
  EXPECT_NE(client.find("TLS Web Client Authentication"), std::string::npos) << client;
  EXPECT_EQ(client.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_EQ(client.find("Subject Alternative Name"), std::string::npos);

  // The CA is valid for ten years from a day before the open.
  const auto r = kyv_test::run_command(fmt::format(
      "openssl x509 -noout -checkend 315187200 -in {0} && ! openssl x509 -noout -checkend 315446400 -in {0}",
      (dir / "ca.crt").string()));
  // With checkend, openssl succeeds if the certificate is still valid after that many seconds. The
  // bounds are 3648 and 3651 days, so the expiry must fall between them, which fits ten years less
  // the day of backdating.
  EXPECT_EQ(r.status, 0) << r.out;
  // The client identity chains to the CA for client use only.
  const auto v = kyv_test::run_command(fmt::format(
      "cd {} && openssl verify -CAfile ca.crt -purpose sslclient client.crt && "
      "! openssl verify -CAfile ca.crt -purpose sslserver client.crt 2>&1",
      dir.string()));
  // The leading exclamation mark inverts the second verify, so status 0 means that the client
  // purpose was accepted and the server purpose was refused.
  EXPECT_EQ(v.status, 0) << v.out;

  // A second open changes nothing.
  const Files before = Files::of(dir);
  ::chmod(dir.c_str(), 0755);
  // The directory was loosened to 0755 just before, so this open has to tighten it again even
  // though it keeps all four files.
  pki::Ca::open(dir);
  EXPECT_EQ(Files::of(dir), before);
  EXPECT_EQ(mode_of(dir), 0700u);
}

// The address decides the kind of alternative name: IPv4 and IPv6 literals become IP entries and
// anything else a DNS entry. The IPv6 row expects the expanded upper-case form because that is how
// openssl prints it.
TEST(FleetCa, AgentCertificatesCarryOneAlternativeNameAndAKeyDerivedSerial) {
  kyv_test::TempDir tmp;
  auto ca = pki::Ca::open(tmp.path() / "pki");
  struct Case {
    const char* address;
    const char* san;
  } cases[] = {{"203.0.113.7", "IP Address:203.0.113.7"},
               {"2001:db8::7", "IP Address:2001:DB8:0:0:0:0:0:7"},
               {"node7", "DNS:node7"}};
  for (const auto& c : cases) {
    auto [cert, key] = ca.issue_server("edge-1", c.address);
    const std::string text = x509_text(cert, tmp);
    EXPECT_NE(text.find("Subject: CN = kyv agent edge-1"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = kyv control plane CA"), std::string::npos);
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << c.address;
    EXPECT_EQ(text.find("TLS Web Client Authentication"), std::string::npos);
    const auto san_at = text.find("X509v3 Subject Alternative Name");
    ASSERT_NE(san_at, std::string::npos) << text;
    // In openssl's text the names stand on the line after the extension's heading, so the value is
    // cut out between the next two newlines.
    const auto line_start = text.find('\n', san_at) + 1;
    const std::string san_line = text.substr(line_start, text.find('\n', line_start) - line_start);
    EXPECT_NE(san_line.find(c.san), std::string::npos) << san_line;
    // Several names would be separated by commas, so a line without one holds a single name.
    EXPECT_EQ(san_line.find(','), std::string::npos) << "exactly one name: " << san_line;

    // The serial is the first 20 bytes of the SHA-256 of the public point,
    // top bit cleared.
    std::ofstream(tmp.path() / "leaf.pem") << cert;
    // The output has the form serial=HEX in upper case; cutting at the equals sign and lowering
    // the letters makes it comparable with the digest below.
    const auto serial = kyv_test::run_command(fmt::format(
        "openssl x509 -noout -serial -in {0} | cut -d= -f2 | tr A-F a-f", (tmp.path() / "leaf.pem").string()));
    // The DER form of a P-256 public key ends with the uncompressed point: a 04 byte, then 32
    // bytes each for X and Y. The last 65 bytes are therefore exactly what is hashed.
    const auto point = kyv_test::run_command(fmt::format(
        "openssl x509 -noout -pubkey -in {0} | openssl pkey -pubin -outform DER | tail -c 65 | "
        "openssl dgst -sha256 -binary | head -c 20 | od -An -tx1 | tr -d ' \\n'",
        (tmp.path() / "leaf.pem").string()));
    std::string expected = point.out;
    // Twenty bytes make 40 hex digits. The assertion stops the test if a stage of the pipeline
    // failed, before the digits are parsed.
    ASSERT_EQ(expected.size(), 40u) << point.out;
    // A DER integer is signed, so a set top bit would make the serial negative. A first byte of
    // f3, for example, becomes 73, while 5a stays as it is.
    const int top = std::stoi(expected.substr(0, 2), nullptr, 16) & 0x7f;
    expected.replace(0, 2, fmt::format("{:02x}", top));
    while (expected.size() > 2 && expected.substr(0, 2) == "00") expected.erase(0, 2);
    // A serial is printed as a number, so leading zero bytes may be missing from it. They are
    // stripped from both sides before comparing, and the size check leaves at least one byte.
    std::string got = serial.out;
    while (!got.empty() && got.back() == '\n') got.pop_back();
    while (got.size() > 2 && got.substr(0, 2) == "00") got.erase(0, 2);
    EXPECT_EQ(got, expected) << c.address;
  }
  // Two issues for one name: different keys, serials and fingerprints.
  auto a = ca.issue_server("edge-1", "node7");
  auto b = ca.issue_server("edge-1", "node7");
  // A new key is made for each issue, and since the serial derives from the key, the certificates
  // differ even for the same name and address.
  EXPECT_NE(a.second, b.second);
  EXPECT_NE(pki::fingerprint_pem(a.first), pki::fingerprint_pem(b.first));
  try {
    ca.issue_server("edge-1", "nöde");
    ADD_FAILURE() << "a non-ASCII name was taken";
  } catch (const Error& e) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the detail after the prefix is left open.
    EXPECT_EQ(e.message().rfind("servers TLS: the address as a DNS name: ", 0), 0u) << e.message();
  }
}

// The states share one directory and run in order, each starting from what the step before left
// behind. The first snapshot is the reference for whether the CA was kept or replaced.
TEST(FleetCa, DamagedMissingAndInterruptedStates) {
  kyv_test::TempDir tmp;
  const fs::path dir = tmp.path() / "pki";
  pki::Ca::open(dir);
  const Files first = Files::of(dir);

  // A damaged CA key fails and nothing changes.
  std::ofstream(dir / "ca.key") << "not a key";
  try {
    pki::Ca::open(dir);
    ADD_FAILURE() << "a damaged key opened";
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("servers TLS: read the CA key: ", 0), 0u) << e.message();
  }
  // A damaged key must not be treated like a missing one: making a new CA here would cut off every
  // certificate issued under the old one.
  EXPECT_EQ(slurp(dir / "ca.key"), "not a key");
  EXPECT_EQ(slurp(dir / "client.crt"), first.client_crt);
  // Puts the original key back, so that the next steps run under the original CA.
  std::ofstream(dir / "ca.key") << first.ca_key;

  // Either client file gone: a new identity under the same CA.
  for (const char* gone : {"client.key", "client.crt"}) {
    fs::remove(dir / gone);
    pki::Ca::open(dir);
    const Files now = Files::of(dir);
    EXPECT_EQ(now.ca_key, first.ca_key) << gone;
    EXPECT_EQ(now.ca_crt, first.ca_crt) << gone;
    // Losing only the certificate also brings a new key: the client pair is replaced as a whole,
    // while the CA files stay byte for byte the same.
    EXPECT_NE(now.client_key, first.client_key) << gone;
    EXPECT_EQ(kyv_test::run_command(fmt::format("cd {} && openssl verify -CAfile ca.crt client.crt", dir.string())).status,
              0);
  }

  // Cut short after a new client key but before its certificate: the pair
  // does not match, so the identity is issued again.
  {
    const Files before = Files::of(dir);
    // The inner open runs before the write, while the pair on disk still matches. Only the key of
    // the newly issued pair is stored, so it no longer belongs to the client.crt beside it.
    pki::write_private(dir / "client.key", pki::Ca::open(dir).issue_client().second);
    auto ca = pki::Ca::open(dir);
    const Files now = Files::of(dir);
    EXPECT_NE(now.client_crt, before.client_crt);
    // Loads the reissued certificate and key together as a TLS client would.
    EXPECT_NO_THROW(pki::client_config(ca.cert_pem(), ca.client()));
  }

  // Cut short after the CA certificate but before its key: a new CA.
  {
    fs::remove(dir / "ca.key");
    // The certificate comes from an unrelated CA and has no key beside it. The open must not adopt
    // it, and the client files, still from the first CA, have to be reissued as well.
    std::ofstream(dir / "ca.crt") << pki::Ca::open(tmp.path() / "other").cert_pem();
    auto ca = pki::Ca::open(dir);
    const Files now = Files::of(dir);
    EXPECT_NE(now.ca_key, first.ca_key);
    // The object in memory and the file on disk must describe the same new CA.
    EXPECT_EQ(ca.cert_pem(), now.ca_crt);
    EXPECT_EQ(kyv_test::run_command(fmt::format("cd {} && openssl verify -CAfile ca.crt client.crt", dir.string())).status,
              0)
        << "the client identity is the new CA's";
  }
}

TEST(FleetPki, FingerprintsAndPemReading) {
  kyv_test::TempDir tmp;
  auto ca = pki::Ca::open(tmp.path() / "pki");
  auto [cert, key] = ca.issue_server("s1", "127.0.0.1");
  // The CA certificate is appended to show that the fingerprint covers only the first certificate
  // in the PEM; the openssl result below is taken from the leaf alone.
  const std::string fp = pki::fingerprint_pem(cert + ca.cert_pem());
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::ofstream(tmp.path() / "c.pem") << cert;
  // openssl prints upper-case pairs joined by colons, so the prefix, colons and newline are
  // removed and the letters lowered.
  auto oracle = kyv_test::run_command(fmt::format(
      "openssl x509 -noout -fingerprint -sha256 -in {} | cut -d= -f2 | tr -d ':\\n' | tr A-F a-f",
      (tmp.path() / "c.pem").string()));
  EXPECT_EQ(fp, oracle.out);
  EXPECT_NE(fp, pki::fingerprint_pem(ca.cert_pem()));
  try {
    // A key is well-formed PEM but holds no certificate, so this reaches the case where nothing is
    // found.
    pki::fingerprint_pem(key);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "servers TLS: read a cert: no items found");
  }
  EXPECT_EQ(pki::hex(""), "");
  // The explicit length is needed because the first byte is NUL and would otherwise end the
  // string. The ff byte checks that a negative char is not sign-extended into more digits.
  EXPECT_EQ(pki::hex(std::string("\x00\xff\x1a", 3)), "00ff1a");
  try {
    // The key stands where the certificate belongs, so building the configuration must fail at
    // once and not at the first handshake.
    pki::server_config(ca.cert_pem(), {key, key});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "servers TLS: read certificates: no certificate in the PEM");
  }
}

TEST(FleetPki, WritePrivateReplacesWholeOrNotAtAll) {
  kyv_test::TempDir tmp;
  const fs::path target = tmp.path() / "servers.json";
  pki::write_private(target, "one");
  EXPECT_EQ(slurp(target), "one");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(tmp.path() / "servers.tmp"));
  // The temporary path is a directory: the write fails, the target stays.
  fs::create_directory(tmp.path() / "servers.tmp");
  // A directory cannot be opened as a file for writing, whatever rights the test runs with, so the
  // failure comes before the target is touched.
  EXPECT_THROW(pki::write_private(target, "two"), Error);
  EXPECT_EQ(slurp(target), "one");
  // A name without an extension works too, and its temporary path is not the one blocked by the
  // directory.
  pki::write_private(tmp.path() / "plain", "x");
  EXPECT_TRUE(fs::exists(tmp.path() / "plain"));
}

// The agent's side of the handshake against independent clients.
class AgentHandshake : public ::testing::Test {
 protected:
  // Sets up two CAs and a listener that requires client certificates from the first. The PEM files
  // are written before the listener starts because its configuration is read back from them, and
  // curl and openssl use the same files.
  void SetUp() override {
    ca_.emplace(pki::Ca::open(tmp_.path() / "pki"));
    other_.emplace(pki::Ca::open(tmp_.path() / "other"));
    auto write = [&](const std::string& name, const pki::Pair& p) {
      std::ofstream(at(name + ".crt")) << p.first;
      std::ofstream(at(name + ".key")) << p.second;
    };
    write("agent", ca_->issue_server("a", "127.0.0.1"));
    // Issued by the same CA as the agent's but for server use only, so it tests the purpose check
    // and not the chain.
    write("boxb", ca_->issue_server("b", "127.0.0.1"));
    write("client", ca_->client());
    // The right purpose from the wrong CA, so it tests the chain and not the purpose.
    write("stranger", other_->client());
    std::ofstream(at("ca.crt")) << ca_->cert_pem();
    port_ = kyv_test::free_port();
    holder_ = std::make_shared<kyv_server::server::listen::TlsConfigHolder>(
        pki::server_config(ca_->cert_pem(), {slurp(at("agent.crt")), slurp(at("agent.key"))}));
    served_.emplace(kyv_server::server::listen::HttpListener::bind_tls(fmt::format("127.0.0.1:{}", port_), holder_),
                    kyv_server_test::handler_of([](const kyv_server::server::http::Request&) {
                      return kyv_server::server::http::Response::text(200, "agent here");
                    }));
  }
  std::string at(const std::string& n) const { return (tmp_.path() / n).string(); }
  // curl with a client identity (none: no certificate); its output.
  kyv_test::CommandResult curl(const std::string& who) const {
    const std::string id = who.empty() ? "" : fmt::format("--cert {0}.crt --key {0}.key", at(who));
    // curl checks the agent against this CA and the address in the URL, so the agent's certificate
    // has to name 127.0.0.1. Errors are joined to the output so that a failed check shows them.
    return kyv_test::run_command(fmt::format("curl -sS --max-time 10 --cacert {} {} https://127.0.0.1:{}/x 2>&1",
                                             at("ca.crt"), id, port_));
  }

  // Members are destroyed in reverse order, so the listener stops before its configuration holder
  // goes, and the directory is removed last.
  kyv_test::TempDir tmp_;
  std::optional<pki::Ca> ca_, other_;
  int port_ = 0;
  std::shared_ptr<kyv_server::server::listen::TlsConfigHolder> holder_;
  std::optional<kyv_server_test::Served> served_;
};

TEST_F(AgentHandshake, OnlyTheControlPlaneIdentityGetsIn) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(curl("client").out.rfind("agent here", 0), 0u);
  // Another agent's own certificate (serverAuth only), another CA's client
  // and no certificate at all are refused in the handshake.
  for (const char* who : {"boxb", "stranger", ""}) {
    auto r = curl(who);
    EXPECT_NE(r.status, 0) << who;
    // The body is checked as well as the exit status, because what matters is that the handler's
    // answer never reaches a refused client.
    EXPECT_EQ(r.out.find("agent here"), std::string::npos) << who << ": " << r.out;
  }
  auto s = kyv_test::run_command(fmt::format(
      "printf 'GET /x HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:{} -CAfile {} "
      "-cert {} -key {} -verify_return_error -ign_eof 2>&1",
      port_, at("ca.crt"), at("boxb.crt"), at("boxb.key")));
  // Only the missing body is checked here. Under TLS 1.3 a client can finish its side of the
  // handshake before the refusal arrives, so a completed connection alone proves nothing.
  EXPECT_EQ(s.out.find("agent here"), std::string::npos) << s.out;
  // The same command with the accepted identity is the control: it shows that the missing body
  // above comes from the certificate and not from the way the request is sent.
  s = kyv_test::run_command(fmt::format(
      "printf 'GET /x HTTP/1.1\\r\\nHost: a\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:{} -CAfile {} "
      "-cert {} -key {} -verify_return_error -ign_eof 2>&1",
      port_, at("ca.crt"), at("client.crt"), at("client.key")));
  EXPECT_NE(s.out.find("agent here"), std::string::npos) << s.out;
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
