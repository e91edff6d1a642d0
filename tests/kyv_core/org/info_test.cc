// The org text forms: names, egress exceptions, UDP ports, budgets and
// bridge names.
#include <fmt/format.h>
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/org/info.h"
#include "kyv_core/org/json.h"
#include "kyv_core/org/limits.h"
#include "kyv_core/org/udp.h"
#include "kyv_core/record.h"
#include "support/errors.h"

namespace kyv_core::org {
namespace {

using kyv_test::message_of;

// Checks the parsing and formatting rules of orgs without a daemon. Most tests walk a table that
// pairs an input with its text form or its refusal, and SCOPED_TRACE names the row that failed.
// OrgId::parse is the entry to most of them: state directories, JSON values and bridge names all
// start from an id that passed it. The refusals are compared as text, so a change of wording in
// the library has to be made here too.
const char* const kBadName = "up to 31 characters of [a-z0-9-], starting with a letter";

TEST(OrgNames, TheNameRule) {
  // The rows sit on the edges of the rule: 31 characters pass and 32 do not, and a hyphen may
  // stand inside a name but not at its end. "system" satisfies the character rule and is refused
  // for a reason of its own.
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"acme", nullptr},
      {"a", nullptr},
      {"acme-2", nullptr},
      {std::string(31, 'a'), nullptr},
      {std::string(32, 'a'), kBadName},
      {"Acme", kBadName},
      {"2acme", kBadName},
      {"acme-", kBadName},
      {"ac_me", kBadName},
      {"", kBadName},
      {"system", "is reserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      EXPECT_EQ(OrgId::parse(c.name).str(), c.name);
      continue;
    }
    const std::string m = message_of([&] { OrgId::parse(c.name); });
    // The table holds only the telling part of the message, so this is a search; two full messages
    // are compared after the loop.
    EXPECT_NE(m.find(c.error), std::string::npos) << m;
    // valid() must refuse the same names as parse().
    EXPECT_FALSE(OrgId::valid(c.name));
  }
  EXPECT_EQ(message_of([] { OrgId::parse("Acme"); }),
            "org name \"Acme\": up to 31 characters of [a-z0-9-], starting with a letter");
  EXPECT_EQ(message_of([] { OrgId::parse("system"); }),
            "org name \"system\" is reserved: incus project kyv-system holds kyv's own services");
  // A name sorts before a longer one that starts with it.
  EXPECT_LT(OrgId::parse("acme"), OrgId::parse("acme-2"));
  EXPECT_LT(OrgId::parse("beta"), OrgId::parse("zeta"));
  EXPECT_EQ(OrgId::default_org().project(), "kyv-default");
  EXPECT_EQ(fmt::format("org {}", OrgId::parse("acme")), "org acme");
  // The default org uses the state directory itself; other orgs get a directory of their own below
  // orgs.
  EXPECT_EQ(OrgId::default_org().state_dir("/s"), "/s");
  EXPECT_EQ(OrgId::parse("acme").state_dir("/s"), "/s/orgs/acme");
}

TEST(OrgNames, JsonReadsThroughTheRule) {
  EXPECT_EQ(record::from_json_value<OrgId>(nlohmann::json("acme")).str(), "acme");
  EXPECT_EQ(record::to_json_value(OrgId::parse("acme")), nlohmann::json("acme"));
  // These are JSON texts, so the inner quotes make strings, while 17 and null are values of the
  // wrong type. All must end in the library's own error, not in one from the JSON parser.
  for (const char* bad : {"\"acme-\"", "\"Acme\"", "\"system\"", "17", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(record::from_json_value<OrgId>(nlohmann::json::parse(bad)), error::Error);
  }
}

TEST(OrgEgress, Parse) {
  struct Case {
    const char* text;
    const char* want;   // the text form, or nullptr
    const char* fault;  // the refusal's fault
  } cases[] = {
      {"203.0.113.7", "203.0.113.7/32", nullptr},
      {"10.1.2.3/16", "10.1.0.0/16", nullptr},
      {"10.0.0.5:5432/tcp", "10.0.0.5/32:5432/tcp", nullptr},
      {"10.0.0.5:5000-5010", "10.0.0.5/32:5000-5010", nullptr},
      {"0.0.0.0/0:53/udp", "0.0.0.0/0:53/udp", nullptr},
      {"example.com", nullptr, "not an IPv4 address or CIDR"},
      {"10.0.0.0/33", nullptr, "not an IPv4 address or CIDR"},
      {"::1", nullptr, "not an IPv4 address or CIDR"},
      {"10.0.0.5:0", nullptr, "bad port"},
      {"10.0.0.5:70000", nullptr, "bad port"},
      {"10.0.0.5:", nullptr, "bad port"},
      {"10.0.0.5:20-10", nullptr, "bad port range"},
      {"10.0.0.5:1-x", nullptr, "bad port range"},
      {"10.0.0.5:53/icmp", nullptr, "the protocol must be tcp or udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.want) {
      EXPECT_EQ(Egress::parse(c.text).text(), c.want);
      continue;
    }
    // The refusal quotes the input as typed and closes with the same hint for each fault, so only
    // the middle part is in the table.
    EXPECT_EQ(message_of([&] { Egress::parse(c.text); }),
              fmt::format("egress \"{}\": {}; want CIDR[:PORTS[/tcp|udp]], e.g. 203.0.113.0/24:443/tcp", c.text,
                          c.fault));
  }
}

TEST(OrgUdp, CheckUdpPort) {
  EXPECT_EQ(udp::check_udp_port("203.0.113.10:51820").text(), "203.0.113.10:51820");
  EXPECT_EQ(udp::check_udp_port("[2001:db8::1]:53").text(), "[2001:db8::1]:53");
  // The first four rows are well-formed but name port 0 or an address that is a wildcard or
  // loopback. The last two are not IP:PORT at all: one lacks the address, the other has a host
  // name, which is not resolved.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"203.0.113.10:0", "--allow-udp \"203.0.113.10:0\": port 0"},
      {"0.0.0.0:53", "--allow-udp \"0.0.0.0:53\": name the host address the port is published on (not a wildcard or "
                     "loopback)"},
      {"127.0.0.1:53", "--allow-udp \"127.0.0.1:53\": name the host address the port is published on (not a wildcard "
                       "or loopback)"},
      {"[::]:53", "--allow-udp \"[::]:53\": name the host address the port is published on (not a wildcard or "
                  "loopback)"},
      {"53", "--allow-udp \"53\": want IP:PORT, the host address and port to publish on (e.g. 203.0.113.10:51820)"},
      {"host:53", "--allow-udp \"host:53\": want IP:PORT, the host address and port to publish on (e.g. "
                  "203.0.113.10:51820)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(message_of([&] { udp::check_udp_port(c.text); }), c.message);
  }
}

TEST(OrgLimits, BudgetText) {
  struct Case {
    // The values are limit, allocated and free, in that order: {8, 3, 5} reads "3 of 8 allocated,
    // 5 free". Free is negative when more is allocated than the limit allows.
    limits::Budget b;
    bool bytes;
    const char* want;
  } cases[] = {
      {{8, 3, 5}, false, "3 of 8 allocated, 5 free"},
      {{4, 6, -2}, false, "6 of 4 allocated, -2 free"},
      {{1610612736, 0, 1610612736}, true, "0B of 1.5GiB allocated, 1.5GiB free"},
      {{1LL << 30, 512LL << 20, 512LL << 20}, true, "512MiB of 1GiB allocated, 512MiB free"},
      {{1LL << 30, 1536LL << 20, -(512LL << 20)}, true, "1.5GiB of 1GiB allocated, -512MiB free"},
      {{1023, 1024, -1}, true, "1KiB of 1023B allocated, -1B free"},
      {{5LL << 50, 0, 5LL << 50}, true, "0B of 5120TiB allocated, 5120TiB free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Bytes take the largest unit that fits: 1610612736 is 1.5 times 2^30 and prints as 1.5GiB,
    // while 1023 stays in B. TiB is the largest unit, so 5 times 2^50 prints as 5120TiB. A
    // negative amount is scaled by its size and keeps its sign.
    EXPECT_EQ(c.b.text(c.bytes), c.want);
  }
}

TEST(OrgBridge, NamesFitFifteenCharacters) {
  EXPECT_EQ(bridge_name(OrgId::parse("acme")), "kyvbr-acme");
  // Linux allows 15 characters in an interface name. "kyvbr-" takes 6, which leaves 9 for the org
  // name.
  EXPECT_EQ(bridge_name(OrgId::parse("acme-corp")), "kyvbr-acme-corp");  // exactly 15
  // One character too many and the longest legal name: both switch to the shortened form.
  for (const std::string& name : {std::string("acme-corp1"), std::string(31, 'z')}) {
    SCOPED_TRACE(name);
    const std::string b = bridge_name(OrgId::parse(name));
    EXPECT_EQ(b.size(), 15u);
    EXPECT_TRUE(b.starts_with("kyvbr")) << b;
    EXPECT_FALSE(b.starts_with("kyvbrx")) << b;
    // The shortened form is kyvbr and ten hex digits. It has no hyphen after the prefix, so it
    // cannot equal the bridge name of a short org name.
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 5), std::string::npos) << b;
  }
  // The names differ only in their last character, so simply cutting the name off would give both
  // orgs the same bridge.
  EXPECT_NE(bridge_name(OrgId::parse("acme-corp1")), bridge_name(OrgId::parse("acme-corp2")));
}

TEST(OrgAcl, ThePublicSpaceLeavesOutTheDeniedRanges) {
  const auto ranges = ensure::public_ipv4();
  // Summed, the public space is 2^32 less the denied ranges.
  std::uint64_t total = 0;
  // A prefix of n covers 2^(32-n) addresses, so a /8 adds 2^24. The sum is kept in 64 bits because
  // it is compared with values around 2^32.
  for (const auto& r : ranges) total += std::uint64_t(1) << (32 - std::stoi(r.substr(r.find('/') + 1)));
  // Three /8 blocks, one /10, two /16, one /12 and one /3 make 592576512 addresses, which leaves
  // 3702390784 public.
  const std::uint64_t denied = (1ULL << 24) * 3 + (1ULL << 22) + (1ULL << 16) * 2 + (1ULL << 20) + (1ULL << 29);
  EXPECT_EQ(total, (1ULL << 32) - denied);
  // The sum proves the size but not the position, so a few ranges that border on denied space are
  // looked up as well.
  for (const char* r : {"32.0.0.0/3", "11.0.0.0/8", "192.0.0.0/9"}) {
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), r), ranges.end()) << r;
  }
  // The exception has a port but no protocol, and a port rule needs one, so it becomes a tcp rule
  // and a udp rule. With the public space and the subnet in front, that makes four.
  auto rules = ensure::acl_rules({Egress::parse("10.0.0.5:5432")}, "10.7.0.0/24");
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[1].value("destination", ""), "10.7.0.0/24");
  EXPECT_EQ(rules[2].value("protocol", ""), "tcp");
  EXPECT_EQ(rules[3].value("protocol", ""), "udp");
  EXPECT_EQ(rules[3].value("destination_port", ""), "5432");
}

}  // namespace
}  // namespace kyv_core::org
