// The egress options, the proxy's secret source and the policy check.
#include "kyv_daemon/egress.h"
#include "kyv_egress/start.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/errors.h"
#include "support/paths.h"

namespace {

using namespace kyv_daemon::daemon;
kyv_egress::StartOptions with(std::vector<std::string> pins, std::vector<std::string> cas = {}) {
  kyv_egress::StartOptions o;
  o.egress_pins = std::move(pins);
  o.egress_ca = std::move(cas);
  return o;
}

kyv_core::net::SocketAddr addr(const std::string& ip, std::uint16_t port) {
  return kyv_core::net::SocketAddr{*kyv_core::net::parse_ip(ip), port};
}

// The options as the daemon's start-up reads them.
TEST(Egress, PinsReadAsNameAndAddress) {
  struct Case {
    std::string entry;
    std::string name;
    std::optional<kyv_core::net::SocketAddr> pin;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" Api.Example.COM = 192.0.2.7:8443", "", std::nullopt, "--egress-pin \" Api.Example.COM = 192.0.2.7:8443\": \" 192.0.2.7:8443\" is not an address"},
      {" Api.Example.COM =192.0.2.7:8443", "api.example.com", addr("192.0.2.7", 8443), ""},
      {"v6.example=2001:db8::1", "v6.example", addr("2001:db8::1", 0), ""},
      {"v6.example=[2001:db8::1]:443", "v6.example", addr("2001:db8::1", 443), ""},
      {"plain=10.0.0.1", "plain", addr("10.0.0.1", 0), ""},
      {"example.com", "", std::nullopt, "--egress-pin \"example.com\": expected NAME=IP[:PORT]"},
      {"a=host.example", "", std::nullopt, "--egress-pin \"a=host.example\": \"host.example\" is not an address"},
      {"a=1.2.3.4=5", "", std::nullopt, "--egress-pin \"a=1.2.3.4=5\": \"1.2.3.4=5\" is not an address"},
      {"a=1.2.3.4:99999", "", std::nullopt, "--egress-pin \"a=1.2.3.4:99999\": \"1.2.3.4:99999\" is not an address"},
  };
  for (const auto& c : cases) {
    if (c.pin) {
      auto s = kyv_egress::settings_from(with({c.entry}));
      EXPECT_EQ(s.pins.at(c.name), (std::vector{*c.pin})) << c.entry;
    } else {
      EXPECT_EQ(kyv_test::message_of([&] { kyv_egress::settings_from(with({c.entry})); }), c.error);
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
  EXPECT_NO_THROW(kyv_egress::settings_from(with({}, {cert, (dir.path() / "both.pem").string()})));
  EXPECT_EQ(kyv_test::message_of([&] { kyv_egress::settings_from(with({}, {key})); }),
            fmt::format("--egress-ca {}: no certificates in it", key));
  EXPECT_EQ(kyv_test::message_of([&] { kyv_egress::settings_from(with({}, {"/nonexistent.pem"})); }),
            "--egress-ca /nonexistent.pem: No such file or directory (os error 2)");

  EXPECT_TRUE(kyv_egress::settings_from(with({})).pins.empty());
  auto u = kyv_egress::settings_from(with({"a=10.0.0.1", "b=10.0.0.2:80"}, {cert}));
  EXPECT_EQ(u.pins.size(), 2u);
}

TEST(Egress, SecretsComeFromTheSandboxesOrg) {
  struct Case {
    const char* project;
    const char* org;
  };
  for (const auto& c : std::vector<Case>{{"kyv-acme", "acme"}, {"default", "default"}, {"kyv-", "default"},
                                         {"kyv-Bad_Name", "default"}, {"other", "default"}}) {
    EXPECT_EQ(kyv_egress::Store::org_of(c.project), c.org) << c.project;
  }

  kyv_test::TempDir dir;
  auto secrets = kyv_core::secrets::Secrets::open(dir.path(), {}, {}).store;
  secrets->set("acme", "TOKEN", "acme-value");
  secrets->set("default", "TOKEN", "default-value");
  kyv_egress::Store store(secrets);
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
