#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/org/nesting.h"
#include "kyv_core/org/udp.h"
#include "support/errors.h"

namespace kyv_core::org {
namespace {

using kyv_test::error_of;
using Props = std::map<std::string, std::string>;

const std::optional<OrgId> kAcme = OrgId::parse("acme");

TEST(OrgNesting, OnlyAllowedSandboxesOfAnOrgNest) {
  const Props nesting{{"limits.cpu", "1"}, {"security.nesting", "true"}};
  EXPECT_NO_THROW(nesting::check_config("web", std::nullopt, nesting, false));
  EXPECT_NO_THROW(nesting::check_config("web", kAcme, nesting, true));
  EXPECT_NO_THROW(
      nesting::check_config("web", kAcme, {{"security.privileged", "false"}, {"security.syscalls.x", "1"}}, false));
  for (const char* key : {"security.nesting", "security.syscalls.intercept.mount"}) {
    SCOPED_TRACE(key);
    auto e = error_of([&] { nesting::check_config("web", kAcme, {{key, "false"}}, false); });
    EXPECT_EQ(e.kind(), error::Kind::Invalid);
    EXPECT_EQ(e.message(), fmt::format("web: {} is refused in org acme: only the org's workspace may nest, and only "
                                       "when a superadmin allows it (docs/concepts/security.md#the-docker-exception)",
                                       key));
  }
}

TEST(OrgUdp, ProxyDevicesOfAnOrg) {
  const Props udp{{"type", "proxy"},
                  {"bind", "host"},
                  {"nat", "true"},
                  {"listen", "udp:0.0.0.0:53"},
                  {"connect", "udp:0.0.0.0:53"}};
  auto with = [&](const char* key, const char* value) {
    Props p = udp;
    p[key] = value;
    return p;
  };
  struct Row {
    const char* label;
    Props props;
    bool allow_udp;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"allowed udp forwarder", udp, true, true},
      {"udp forwarder without the allowance", udp, false, false},
      {"guest side", with("bind", "guest"), true, false},
      {"without nat", with("nat", "false"), true, false},
      {"tcp listen", with("listen", "tcp:0.0.0.0:53"), true, false},
      {"connect to another address", with("connect", "udp:10.0.0.1:53"), true, false},
      {"not a proxy", {{"type", "disk"}}, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::map<std::string, Props> devices{{"root", {{"type", "disk"}}}, {"dns", r.props}};
    EXPECT_NO_THROW(udp::check_proxies("web", std::nullopt, devices, r.allow_udp));
    if (r.passes) {
      EXPECT_NO_THROW(udp::check_proxies("web", kAcme, devices, r.allow_udp));
    } else {
      auto e = error_of([&] { udp::check_proxies("web", kAcme, devices, r.allow_udp); });
      EXPECT_EQ(e.kind(), error::Kind::Invalid);
      EXPECT_EQ(e.message(),
                "web: proxy device \"dns\" is refused in org acme: an org publishes host ports through "
                "its stacks (docs/concepts/orgs.md#udp-ports)");
    }
  }
}

}  // namespace
}  // namespace kyv_core::org
