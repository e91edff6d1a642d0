// The sandbox CA put into running guests of the simulator: a Debian trust
// store, a Red Hat one, and a guest with neither.
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/egress/ca.h"
#include "kyv_core/exec.h"
#include "kyv_core/sandbox.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_core::egress::ca {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Without the host's update-ca-certificates on PATH (the guest's /usr is
// the host's), as on a distribution that has none.
constexpr const char* kNoDebianTools = "/usr/local/bin:/usr/bin:/bin";

class CaInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's guests";
    static kyv_test::TempDir state;
    set_state_dir(state.path());
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
  }

  void start(const std::string& name, const json& source, const json& config = json::object()) {
    auto r = sim.request("POST", "/1.0/instances",
                         json{{"name", name}, {"source", source}, {"config", config}, {"start", true}}.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    const json op = sim.wait(r.json().at("operation").get<std::string>());
    ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
  }

  exec::ExecOutput sh(const std::string& name, const std::string& script) {
    return sandbox::Sandbox::get(client, name).exec_with(std::vector<std::string>{"sh", "-c", script},
                                                         exec::ExecOptions{});
  }
  std::string out(const std::string& name, const std::string& script) {
    const auto o = sh(name, script);
    EXPECT_EQ(o.exit_code, 0) << script << "\n" << o.stderr;
    return o.stdout;
  }

  // A leaf of the CA inside the guest, checked with openssl against a file.
  bool trusted_through(const std::string& name, const Ca& ca, const std::string& bundle) {
    const LeafCert leaf = ca.issue("api.example.test");
    const fs::path der = sim.dir() / "leaf.der";
    std::ofstream(der, std::ios::binary) << leaf.cert_der;
    const auto pem = kyv_test::run_command(fmt::format("openssl x509 -inform DER -in {}", der.string()));
    client.file_request(name, "/tmp/leaf.pem", pem.out, 0, 0, 0644, "file");
    return sh(name, fmt::format("openssl verify -CAfile {} /tmp/leaf.pem", bundle)).exit_code == 0;
  }

  std::string recorded(const std::string& name) {
    return sim.get("/1.0/instances/" + name).at("config").value("user.kyv.egress-ca", "");
  }

  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  client::Client client;
};

TEST_F(CaInstall, DebianStoreThenNothingTheSecondTime) {
  start("deb", {{"type", "image"}, {"alias", "debian/12"}});
  const Ca ca = Ca::ensure("kyvbrxdeb00001");
  install(client, "deb", ca);
  EXPECT_EQ(out("deb", "cat /etc/kyv/egress-ca.crt"), ca.cert_pem);
  EXPECT_EQ(out("deb", "cat /usr/local/share/ca-certificates/kyv-egress-ca.crt"), ca.cert_pem);
  EXPECT_EQ(out("deb", "stat -c '%a %u %g' /etc/kyv /etc/kyv/egress-ca.crt /etc/kyv/egress-ca-bundle.pem"),
            "755 0 0\n644 0 0\n644 0 0\n");
  const std::string bundle = out("deb", "cat /etc/kyv/egress-ca-bundle.pem");
  EXPECT_TRUE(bundle.ends_with(ca.cert_pem));
  EXPECT_GT(bundle.size(), ca.cert_pem.size() * 10) << "the system bundle comes first";
  EXPECT_EQ(recorded("deb"), ca.fingerprint());
  // Both the bundle the variables name and the system store trust it.
  EXPECT_TRUE(trusted_through("deb", ca, "/etc/kyv/egress-ca-bundle.pem"));
  EXPECT_TRUE(trusted_through("deb", ca, "/etc/ssl/certs/ca-certificates.crt"));

  sim.clear_log();
  install(client, "deb", ca);
  const json log = sim.log();
  ASSERT_EQ(log.size(), 1u) << log.dump();
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/1.0/instances/deb");

  // A new CA replaces the old one, and the bundle is not built from a
  // store that already holds a kyv CA.
  forget("kyvbrxdeb00001");
  const Ca fresh = Ca::ensure("kyvbrxdeb00001");
  install(client, "deb", fresh);
  EXPECT_EQ(out("deb", "cat /etc/kyv/egress-ca.crt"), fresh.cert_pem);
  EXPECT_EQ(recorded("deb"), fresh.fingerprint());
  EXPECT_TRUE(trusted_through("deb", fresh, "/etc/kyv/egress-ca-bundle.pem"));
}

TEST_F(CaInstall, RedHatAnchors) {
  start("alma",
        {{"type", "image"}, {"server", "https://images.linuxcontainers.org"}, {"protocol", "simplestreams"},
         {"alias", "almalinux/9"}, {"mode", "pull"}},
        {{"environment.PATH", kNoDebianTools}});
  const Ca ca = Ca::ensure("kyvbrxalma0001");
  install(client, "alma", ca);
  EXPECT_EQ(out("alma", "cat /etc/pki/ca-trust/source/anchors/kyv-egress-ca.crt"), ca.cert_pem);
  EXPECT_EQ(sh("alma", "test -e /usr/local/share/ca-certificates").exit_code, 1);
  // update-ca-trust ran before the bundle was picked: the system bundle
  // holds the CA already, so the bundle file is built from none of them.
  EXPECT_TRUE(trusted_through("alma", ca, "/etc/pki/tls/certs/ca-bundle.crt"));
  EXPECT_TRUE(trusted_through("alma", ca, "/etc/kyv/egress-ca-bundle.pem"));
  EXPECT_EQ(recorded("alma"), ca.fingerprint());
}

TEST_F(CaInstall, NeitherLayoutAndFailures) {
  sim.add_image({"bare"});
  start("bare", {{"type", "image"}, {"alias", "bare"}}, {{"environment.PATH", kNoDebianTools}});
  const Ca ca = Ca::ensure("kyvbrxbare0001");
  install(client, "bare", ca);
  EXPECT_EQ(out("bare", "cat /etc/kyv/egress-ca-bundle.pem"), ca.cert_pem);
  EXPECT_EQ(sh("bare", "test -e /usr/local/share/ca-certificates/kyv-egress-ca.crt").exit_code, 1);

  // A script that fails: its error is reported and nothing is recorded.
  start("broken", {{"type", "image"}, {"alias", "debian/12"}});
  client.make_dir("broken", "/etc/kyv", 0, 0, 0755);
  client.make_dir("broken", "/etc/kyv/egress-ca-bundle.pem", 0, 0, 0755);
  const std::string msg = kyv_test::message_of([&] { install(client, "broken", ca); });
  EXPECT_TRUE(msg.starts_with("broken: installing the egress CA failed: ")) << msg;
  EXPECT_NE(msg.find("egress-ca-bundle.pem"), std::string::npos) << msg;
  EXPECT_FALSE(msg.ends_with("\n"));
  EXPECT_EQ(recorded("broken"), "");
}

}  // namespace
}  // namespace kyv_core::egress::ca
