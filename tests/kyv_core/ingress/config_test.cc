#include "kyv_core/ingress/config.h"

#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "support/paths.h"

namespace kyv_core::ingress::config {
namespace {

std::string message_of(std::string_view text) {
  try {
    Ca::parse(text);
  } catch (const error::Error& e) {
    return e.message();
  }
  return "";
}

TEST(IngressCa, ParseAndIssuerKey) {
  struct Case {
    const char* text;
    Ca want;
    const char* key;
  };
  const Case cases[] = {
      {"", Ca::acme(kLetsEncrypt), "acme-v02.api.letsencrypt.org-directory"},
      {"letsencrypt", Ca::acme(kLetsEncrypt), "acme-v02.api.letsencrypt.org-directory"},
      {"  staging ", Ca::acme(kLetsEncryptStaging), "acme-staging-v02.api.letsencrypt.org-directory"},
      {"letsencrypt-staging", Ca::acme(kLetsEncryptStaging), "acme-staging-v02.api.letsencrypt.org-directory"},
      {"internal", Ca::internal(), "local"},
      {"https://acme.example.com/dir/", Ca::acme("https://acme.example.com/dir/"), "acme.example.com-dir"},
      {"https://127.0.0.1:14000/dir", Ca::acme("https://127.0.0.1:14000/dir"), "127.0.0.1-14000-dir"},
      {"https://ca.example//", Ca::acme("https://ca.example//"), "ca.example"},
      {"https://CA.Example/Dir", Ca::acme("https://CA.Example/Dir"), "ca.example-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Ca got = Ca::parse(c.text);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.issuer_key(), c.key);
  }
  // An http:// directory is not accepted from the option, but a key is
  // still formed from one built by hand.
  EXPECT_EQ(Ca::acme("http://plain.example/a/b").issuer_key(), "plain.example-a-b");
  EXPECT_EQ(IngressConfig::defaults().ca, Ca::acme(kLetsEncrypt));

  const char* suffix = ": letsencrypt, letsencrypt-staging, internal, or an https:// ACME directory URL";
  for (const char* bad : {"Internal", "ftp://ca.example", "http://ca.example", "LetsEncrypt", "in ternal"}) {
    EXPECT_EQ(message_of(bad), std::string("--acme-ca \"") + bad + "\"" + suffix);
  }
  EXPECT_EQ(message_of("a\"b\n"), std::string("--acme-ca \"a\\\"b\"") + suffix);
}

TEST(IngressConfig, SocketAddressText) {
  struct Case {
    const char* text;
    const char* back;  // nullptr: refused
  };
  const Case cases[] = {
      {"0.0.0.0:443", "0.0.0.0:443"},   {"127.0.0.1:0", "127.0.0.1:0"},  {"[::1]:8443", "[::1]:8443"},
      {"[2001:db8::1]:80", "[2001:db8::1]:80"},
      {"::1:80", nullptr},              {"[1.2.3.4]:80", nullptr},       {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},            {"1.2.3.4:65536", nullptr},      {"1.2.3.4:+1", nullptr},
      {"localhost:80", nullptr},        {"127.1:80", nullptr},           {" 1.2.3.4:80", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_socket_addr(c.text);
    if (!c.back) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(to_string(*got), c.back);
  }
}

TEST(IngressConfig, PublicAddresses) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      {"0.0.0.0", false},       {"10.1.2.3", false},        {"127.0.0.1", false},     {"169.254.9.9", false},
      {"172.16.0.1", false},    {"172.31.255.255", false},  {"192.168.1.20", false},  {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"172.32.0.1", true},     {"172.15.255.255", true},   {"100.128.0.1", true},    {"203.0.113.7", true},
      {"8.8.8.8", true},        {"11.0.0.1", true},         {"192.169.0.1", true},    {"100.63.255.255", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = net::parse_ip(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(is_public_v4(std::get<net::Ipv4Addr>(*ip)), c.is_public);
  }
}

// The default route's source address in a network namespace of one thread.
TEST(IngressConfig, DetectPublicIpFollowsTheDefaultRoute) {
  struct Case {
    const char* setup;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ip addr add 203.0.113.5/32 dev lo && ip route add default dev lo src 203.0.113.5", "203.0.113.5"},
      {"ip addr add 192.168.1.20/32 dev lo && ip route add default dev lo src 192.168.1.20", std::nullopt},
      {"ip addr add 100.64.3.4/32 dev lo && ip route add default dev lo src 100.64.3.4", std::nullopt},
      {"true", std::nullopt},  // no default route at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    std::string problem;
    std::optional<std::string> got;
    std::thread([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        problem = "no network namespace";
        return;
      }
      auto r = kyv_test::run_command(std::string("(ip link set lo up && ") + c.setup + ") 2>&1");
      if (r.status != 0) {
        problem = "set-up failed: " + r.out;
        return;
      }
      if (auto ip = detect_public_ip()) got = net::to_string(*ip);
    }).join();
    if (problem == "no network namespace") GTEST_SKIP() << problem;
    ASSERT_EQ(problem, "");
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace kyv_core::ingress::config
