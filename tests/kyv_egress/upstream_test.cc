#include "kyv_egress/upstream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_egress/start.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_tls.h"

namespace {

namespace net = kyv_core::net;
using kyv_egress::upstream::Settings;
using kyv_egress::upstream::Upstream;

net::SocketAddr addr(const char* ip, std::uint16_t port) { return net::SocketAddr{*net::parse_ip(ip), port}; }

TEST(UpstreamResolve, PinsTakeTheAskedPortWhenTheirsIsZero) {
  auto s = std::make_shared<Settings>();
  s->pin("API.Example.COM", addr("10.0.0.5", 0));
  s->pin("fixed.example.com", addr("10.0.0.6", 8443));
  s->pin("fixed.example.com", addr("10.0.0.7", 0));
  Upstream u(s);
  EXPECT_EQ(u.resolve("api.example.com", 443), (std::vector{addr("10.0.0.5", 443)}));
  EXPECT_EQ(u.resolve("fixed.example.com", 443), (std::vector{addr("10.0.0.6", 8443), addr("10.0.0.7", 443)}));
}

TEST(UpstreamResolve, PrivateAnswersAreRefusedAndAnswersCachedFor30s) {
  auto s = std::make_shared<Settings>();
  std::atomic<int> calls{0};
  s->dialer.resolver = [&](const std::string& host, std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
    calls.fetch_add(1);
    if (host == "inside.example.com") return std::vector<net::IpAddr>{*net::parse_ip("93.184.216.34"), *net::parse_ip("10.1.1.1")};
    return std::vector<net::IpAddr>{*net::parse_ip("93.184.216.34")};
  };
  kyv_core::clock::FakeClock clock;
  Upstream u(s, clock);
  auto refused = u.resolve("inside.example.com", 443);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("refusing inside.example.com: 10.1.1.1 is ")) << refused.error();
  EXPECT_FALSE(u.resolve("inside.example.com", 443));
  EXPECT_EQ(calls.load(), 2);  // refusals are not cached
  ASSERT_TRUE(u.resolve("public.example.com", 443));
  clock.advance(std::chrono::seconds(29));
  ASSERT_TRUE(u.resolve("public.example.com", 443));
  EXPECT_EQ(calls.load(), 3);
  ASSERT_TRUE(u.resolve("public.example.com", 80));  // another port: its own entry
  EXPECT_EQ(calls.load(), 4);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(u.resolve("public.example.com", 443));
  EXPECT_EQ(calls.load(), 5);
}

TEST(UpstreamConnect, TheSecondAddressAfterTheFirstFails) {
  kyv_test::LocalServer server([](int fd) { kyv_test::write_all(fd, "hi"); });
  auto s = std::make_shared<Settings>();
  std::vector<std::string> tried;
  s->dialer.connect_timeout = std::chrono::milliseconds(300);
  auto real = net::system_connector();
  s->dialer.connector = [&](const net::SocketAddr& a, std::chrono::nanoseconds t) -> std::expected<kyv_core::fd::UniqueFd, std::string> {
    tried.push_back(net::to_string(a.ip));
    if (tried.size() == 1) return std::unexpected(std::string("Connection timed out (os error 110)"));
    return real(a, t);
  };
  s->pin("two.example.com", addr("192.0.2.1", 0));
  s->pin("two.example.com", addr("127.0.0.1", server.port()));
  Upstream u(s);
  auto c = u.connect("two.example.com", 443);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(tried, (std::vector<std::string>{"192.0.2.1", "127.0.0.1"}));
  s->pin("dead.example.com", addr("192.0.2.1", 9));
  tried.clear();
  auto dead = u.connect("dead.example.com", 443);
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), "cannot connect to dead.example.com:443: 192.0.2.1:9: Connection timed out (os error 110)");
}

TEST(UpstreamTrust, PemFilesAndTheSystemBundle) {
  kyv_test::TempDir dir;
  auto a = kyv_test::make_self_signed({"a.test"}, {});
  auto b = kyv_test::make_self_signed({"b.test"}, {});
  std::ofstream(dir.path() / "mixed.pem") << "junk\n" << a.cert_pem << a.key_pem << b.cert_pem
                                           << "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  auto certs = kyv_egress::upstream::read_pem_certs(dir.path() / "mixed.pem");
  ASSERT_TRUE(certs);
  EXPECT_EQ(certs->size(), 2u);
  EXPECT_FALSE(kyv_egress::upstream::read_pem_certs(dir.path() / "missing.pem"));
  std::ofstream(dir.path() / "keys.pem") << a.key_pem;
  // A missing file and one of keys alone both fall back to the next bundle.
  for (const char* name : {"missing.pem", "keys.pem"}) {
    kyv_test::ScopedEnv env;
    env.set("SSL_CERT_FILE", (dir.path() / name).string());
    EXPECT_GT(kyv_egress::upstream::system_roots().size(), 10u) << name;
  }
  kyv_test::ScopedEnv env;
  env.set("SSL_CERT_FILE", (dir.path() / "mixed.pem").string());
  EXPECT_EQ(kyv_egress::upstream::system_roots().size(), 2u);
}

TEST(UpstreamTrust, ExtraRootsJoinTheSystemRoots) {
  kyv_test::TempDir dir;
  auto extra = kyv_test::make_self_signed({"extra.test"}, {});
  std::ofstream(dir.path() / "extra.pem") << extra.cert_pem;
  Settings s;
  ASSERT_EQ(s.trust_file(dir.path() / "extra.pem").value_or(0), 1u);
  auto count = [](const net::TlsConfigPtr& cfg) {
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(cfg->ctx())));
  };
  auto with = count(kyv_egress::upstream::client_config(s));
  auto without = count(kyv_egress::upstream::client_config(Settings{}));
  EXPECT_GT(without, 10);
  EXPECT_EQ(with, without + 1);
}

TEST(StartSettings, OptionMessages) {
  kyv_test::TempDir dir;
  std::ofstream(dir.path() / "empty.pem") << "nothing here\n";
  struct Row {
    std::vector<std::string> pins;
    std::vector<std::string> cas;
    std::string want;
  };
  std::string missing = (dir.path() / "missing.pem").string();
  std::string empty = (dir.path() / "empty.pem").string();
  std::vector<Row> rows = {
      {{"api.example.com"}, {}, "--egress-pin \"api.example.com\": expected NAME=IP[:PORT]"},
      {{"api.example.com=nowhere"}, {}, "--egress-pin \"api.example.com=nowhere\": \"nowhere\" is not an address"},
      {{"a=1.2.3.4:99999"}, {}, "--egress-pin \"a=1.2.3.4:99999\": \"1.2.3.4:99999\" is not an address"},
      {{}, {missing}, fmt::format("--egress-ca {}: No such file or directory (os error 2)", missing)},
      {{}, {empty}, fmt::format("--egress-ca {}: no certificates in it", empty)},
  };
  for (const auto& r : rows) {
    kyv_egress::StartOptions o;
    o.egress_pins = r.pins;
    o.egress_ca = r.cas;
    try {
      (void)kyv_egress::settings_from(o);
      ADD_FAILURE() << r.want;
    } catch (const kyv_core::error::Error& e) {
      EXPECT_EQ(e.message(), r.want);
    }
    // The daemon's start stops there, before any thread.
    kyv_core::client::Client client;
    EXPECT_THROW(kyv_egress::prepare(o, client, nullptr), kyv_core::error::Error) << r.want;
  }
  kyv_egress::StartOptions ok;
  ok.egress_pins = {" API.Example.COM =10.0.0.5", "b.test=[::1]:8443", "c.test=127.0.0.1:80"};
  auto s = kyv_egress::settings_from(ok);
  EXPECT_EQ(s.pins.at("api.example.com"), (std::vector{addr("10.0.0.5", 0)}));
  EXPECT_EQ(s.pins.at("b.test"), (std::vector{addr("::1", 8443)}));
  EXPECT_EQ(s.pins.at("c.test"), (std::vector{addr("127.0.0.1", 80)}));
}

TEST(StartLog, LinesGoToStandardErrorBehindTheDaemonsPrefix) {
  testing::internal::CaptureStderr();
  kyv_egress::stderr_log()("egress: cannot read incus: boom");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kyv serve: egress: cannot read incus: boom\n");
}

TEST(StartStore, ProjectsNameOrgs) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"kyv-acme", "acme"}, {"default", "default"}, {"kyv-", "default"}, {"kyv-Bad_Org", "default"}, {"other", "default"},
  };
  for (const auto& [project, org] : rows) EXPECT_EQ(kyv_egress::Store::org_of(project), org) << project;
}

}  // namespace
