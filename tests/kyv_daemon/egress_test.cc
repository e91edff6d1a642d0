// The egress options, the proxy's secret source and the policy check.
#include "kyv_daemon/egress.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/errors.h"
#include "support/paths.h"

namespace {

using namespace kyv_daemon::daemon;
using egress::Pin;

TEST(Egress, PinsReadAsNameAndAddress) {
  struct Case {
    std::string entry;
    std::optional<Pin> pin;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" Api.Example.COM = 192.0.2.7:8443", std::nullopt, "--egress-pin \" Api.Example.COM = 192.0.2.7:8443\": \" 192.0.2.7:8443\" is not an address"},
      {" Api.Example.COM =192.0.2.7:8443", Pin{"api.example.com", "192.0.2.7", 8443}, ""},
      {"v6.example=2001:db8::1", Pin{"v6.example", "2001:db8::1", std::nullopt}, ""},
      {"v6.example=[2001:db8::1]:443", Pin{"v6.example", "2001:db8::1", 443}, ""},
      {"plain=10.0.0.1", Pin{"plain", "10.0.0.1", std::nullopt}, ""},
      {"example.com", std::nullopt, "--egress-pin \"example.com\": expected NAME=IP[:PORT]"},
      {"a=host.example", std::nullopt, "--egress-pin \"a=host.example\": \"host.example\" is not an address"},
      {"a=1.2.3.4=5", std::nullopt, "--egress-pin \"a=1.2.3.4=5\": \"1.2.3.4=5\" is not an address"},
      {"a=1.2.3.4:99999", std::nullopt, "--egress-pin \"a=1.2.3.4:99999\": \"1.2.3.4:99999\" is not an address"},
  };
  for (const auto& c : cases) {
    if (c.pin) {
      EXPECT_EQ(egress::parse_pin(c.entry), *c.pin) << c.entry;
    } else {
      EXPECT_EQ(kyv_test::message_of([&] { egress::parse_pin(c.entry); }), c.error);
    }
  }
}

TEST(Egress, TrustFilesMustHoldCertificates) {
  kyv_test::TempDir dir;
  const auto cert = (dir.path() / "ca.pem").string(), key = (dir.path() / "key.pem").string();
  auto r = kyv_test::run_command(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {} -out {} -days 1 "
      "-subj /CN=test 2>&1 && cat {} {} > {}/both.pem",
      key, cert, cert, cert, dir.path().string()));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(egress::read_trust_file(cert).size(), 1u);
  EXPECT_EQ(egress::read_trust_file((dir.path() / "both.pem").string()).size(), 2u);
  EXPECT_EQ(kyv_test::message_of([&] { egress::read_trust_file(key); }),
            fmt::format("--egress-ca {}: no certificates in it", key));
  EXPECT_EQ(kyv_test::message_of([&] { egress::read_trust_file("/nonexistent.pem"); }),
            "--egress-ca /nonexistent.pem: No such file or directory");

  ServeConfig c;
  EXPECT_TRUE(egress::upstream(c).pins.empty());
  c.egress_pins = {"a=10.0.0.1", "b=10.0.0.2:80"};
  c.egress_ca = {cert};
  auto u = egress::upstream(c);
  EXPECT_EQ(u.pins.size(), 2u);
  EXPECT_EQ(u.certificates.size(), 1u);
}

TEST(Egress, SecretsComeFromTheSandboxesOrg) {
  struct Case {
    const char* project;
    const char* org;
  };
  for (const auto& c : std::vector<Case>{{"kyv-acme", "acme"}, {"default", "default"}, {"kyv-", "default"},
                                         {"kyv-Bad_Name", "default"}, {"other", "default"}}) {
    EXPECT_EQ(egress::Store::org_of(c.project), c.org) << c.project;
  }

  kyv_test::TempDir dir;
  auto secrets = kyv_core::secrets::Secrets::open(dir.path(), {}, {}).store;
  secrets->set("acme", "TOKEN", "acme-value");
  secrets->set("default", "TOKEN", "default-value");
  egress::Store store(secrets);
  EXPECT_EQ(store.get("kyv-acme", "TOKEN"), "acme-value");
  EXPECT_EQ(store.get("default", "TOKEN"), "default-value");
  EXPECT_FALSE(store.get("kyv-acme", "MISSING").has_value());

  kyv_core::spec::SandboxSpec spec;
  const auto acme = kyv_core::org::OrgId::parse("acme");
  egress::check_secrets(*secrets, acme, spec);
  spec.egress = kyv_core::egress::policy::EgressSpec{};
  spec.egress->secrets = {kyv_core::egress::policy::EgressSecretSpec::parse("TOKEN@api.example.com")};
  egress::check_secrets(*secrets, acme, spec);
  spec.egress->secrets.push_back(kyv_core::egress::policy::EgressSecretSpec::parse("API_KEY=NOPE@api.example.com"));
  EXPECT_EQ(kyv_test::message_of([&] { egress::check_secrets(*secrets, acme, spec); }),
            "egress secret API_KEY: org acme has no secret named NOPE");
}

}  // namespace
