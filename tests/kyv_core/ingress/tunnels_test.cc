#include "kyv_core/ingress/tunnels.h"

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/rpc.h"
#include "kyv_core/stack/def.h"
#include "support/cloudflare_mock.h"

namespace kyv_core::ingress::tunnels {
namespace {

using nlohmann::json;

net::HttpOptions loopback() {
  net::HttpOptions o;
  o.allow_private = true;
  return o;
}

const std::string kTarget = "tun1.cfargotunnel.com";

json record(const char* id, const char* name, const char* type, const std::string& content, bool ours) {
  json r = {{"zone", "z1"}, {"id", id}, {"name", name}, {"type", type}, {"content", content}};
  if (ours) r["comment"] = "managed by kyv ingress";
  return r;
}

std::vector<std::string> calls(kyv_test::CloudflareMock& mock) {
  std::vector<std::string> out;
  for (const auto& r : mock.requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

TEST(IngressTunnels, SyncCatchAllOnly) {
  kyv_test::CloudflareMock mock;
  cloudflare::Api api(mock.base(), "tok", loopback());
  // No hosts and no zone: only the rules, no clean-up.
  auto report = sync(api, {"acct", "tun1", {}, "http://10.20.30.1:8480", std::nullopt});
  EXPECT_EQ(report, SyncReport{});
  EXPECT_EQ(calls(mock), (std::vector<std::string>{"PUT /client/v4/accounts/acct/cfd_tunnel/tun1/configurations"}));
  EXPECT_EQ(mock.state()["configs"]["acct/tun1"]["config"]["ingress"], (json{{{"service", "http_status:404"}}}));
}

TEST(IngressTunnels, SyncDnsRecords) {
  kyv_test::CloudflareMock mock;
  cloudflare::Api api(mock.base(), "tok", loopback());
  mock.control({{"zones", {{"example.com", "z1"}}},
                {"records",
                 {record("r1", "same.example.com", "CNAME", kTarget, false),         // left alone
                  record("r2", "foreign.example.com", "A", "192.0.2.1", false),      // skipped
                  record("r3", "moved.example.com", "CNAME", "elsewhere.example", true),  // updated
                  record("r4", "gone.example.com", "CNAME", kTarget, true),          // cleaned
                  record("r5", "theirs.example.com", "CNAME", kTarget, false)}}});   // not ours: kept
  std::vector<std::string> hosts{"new.example.com", "same.example.com", "foreign.example.com",
                                 "moved.example.com", "x.nozone.org", "new.example.com"};
  auto report = sync(api, {"acct", "tun1", hosts, "http://10.20.30.1:8480", std::nullopt});
  EXPECT_EQ(report.ingress_rules, 5u);
  EXPECT_EQ(report.created, (std::vector<std::string>{"new.example.com"}));
  EXPECT_EQ(report.updated, (std::vector<std::string>{"moved.example.com"}));
  EXPECT_EQ(report.deleted, (std::vector<std::string>{"gone.example.com"}));
  EXPECT_EQ(report.skipped,
            (std::vector<std::string>{
                "foreign.example.com: a A record kyv did not make exists; point it at " + kTarget + " yourself",
                "x.nozone.org: no Cloudflare zone for it"}));

  std::map<std::string, json> by_name;
  json held = mock.state();
  for (const auto& r : held["records"]) by_name[r["name"]] = r;
  EXPECT_FALSE(by_name.contains("gone.example.com"));
  EXPECT_TRUE(by_name.contains("theirs.example.com"));
  EXPECT_EQ(by_name["new.example.com"]["content"], kTarget);
  EXPECT_EQ(by_name["new.example.com"]["proxied"], true);
  EXPECT_EQ(by_name["new.example.com"]["ttl"], 1);
  EXPECT_EQ(by_name["moved.example.com"]["content"], kTarget);
  EXPECT_EQ(by_name["foreign.example.com"]["type"], "A");

  // With a fixed zone and no hosts, every record of ours at the tunnel goes.
  auto cleaned = sync(api, {"acct", "tun1", {}, "http://10.20.30.1:8480", "z1"});
  EXPECT_EQ(cleaned.deleted, (std::vector<std::string>{"moved.example.com", "new.example.com"}));
}

TEST(IngressTunnels, ConnectorDocument) {
  auto doc = tunnel_stack();
  ASSERT_TRUE(doc.services.contains("cloudflared"));
  EXPECT_EQ(doc.services.at("cloudflared").image.rfind("docker:cloudflare/cloudflared@sha256:", 0), 0u);
  EXPECT_EQ(qualified_stack("default"), "kyv-tunnel");
  EXPECT_EQ(qualified_stack("acme"), "acme/kyv-tunnel");
}

struct FakeHost : Host {
  std::map<std::string, std::map<std::string, std::string>> secrets;  // org -> name -> value
  std::map<std::string, std::shared_ptr<const stack::StackDef>> stacks;
  std::vector<std::string> logs;
  std::vector<std::string> removed;
  std::uint64_t clock = 1'000'000;
  std::optional<std::string> deploy_error;

  bool has_secret(const std::string& org, std::string_view name) override {
    return secrets[org].contains(std::string(name));
  }
  std::optional<std::string> secret(const std::string& org, std::string_view name) override {
    auto& m = secrets[org];
    auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<const stack::StackDef> definition(const std::string& q) override {
    auto it = stacks.find(q);
    return it == stacks.end() ? nullptr : it->second;
  }
  void deploy(stack::StackDef def) override {
    if (deploy_error) throw error::Error::invalid(*deploy_error);
    std::string key = def.qualified();
    stacks[key] = std::make_shared<const stack::StackDef>(std::move(def));
  }
  void remove(const std::string& q) override {
    removed.push_back(q);
    stacks.erase(q);
  }
  void log(const std::string& stack, std::string_view level, const std::string& message) override {
    logs.push_back(fmt::format("{} {}: {}", level, stack, message));
  }
  std::uint64_t now() override { return clock; }
};

caddy::Served served(const char* org, const char* host) {
  caddy::Served s;
  s.route.org = org;
  s.route.host = host;
  s.tunnel = org;
  return s;
}

TEST(IngressTunnels, PassKeepsOrgsInStep) {
  kyv_test::CloudflareMock mock;
  mock.control({{"zones", {{"example.com", "z1"}}}});
  FakeHost host;
  std::string token = rpc::b64_encode(R"({"a":"acct","t":"tun1","s":"x"})");
  host.secrets["acme"] = {{"cloudflare-tunnel-token", token}};

  std::map<std::string, OrgTunnel> orgs{{"acme", {true, std::nullopt, std::nullopt}}};
  std::map<std::string, std::string> failed;
  std::vector<caddy::Served> routes{served("acme", "shop.example.com")};
  std::vector<caddy::TunnelListener> listeners{{"acme", "10.20.30.0/24", {*net::parse_ip("10.20.30.1"), 8480}}};
  PassInput in{orgs, failed, routes, listeners, mock.base(), "/state/ingress", loopback()};
  std::map<std::string, TunnelStatus> tunnels;

  // No API token: the connector only, no provider call.
  pass(host, tunnels, in);
  auto& t = tunnels.at("acme");
  EXPECT_TRUE(t.stack);
  EXPECT_FALSE(t.api_managed);
  EXPECT_FALSE(t.error) << *t.error;
  EXPECT_EQ(t.origin, "http://10.20.30.1:8480");
  ASSERT_TRUE(host.stacks.contains("acme/kyv-tunnel"));
  EXPECT_EQ(host.stacks["acme/kyv-tunnel"]->deployed_by, "kyv ingress");
  EXPECT_EQ(host.stacks["acme/kyv-tunnel"]->base_dir, "/state/ingress");
  EXPECT_TRUE(calls(mock).empty());
  EXPECT_EQ(host.logs, (std::vector<std::string>{"info acme/kyv-tunnel: cloudflared deployed for the org's tunnel"}));

  // With an API token: rules and DNS, once; the stack is current, not redeployed.
  host.secrets["acme"]["cloudflare-api-token"] = " api-tok\n";
  pass(host, tunnels, in);
  EXPECT_TRUE(tunnels.at("acme").api_managed);
  ASSERT_TRUE(tunnels.at("acme").last_sync);
  EXPECT_EQ(tunnels.at("acme").last_sync->created, (std::vector<std::string>{"shop.example.com"}));
  EXPECT_EQ(tunnels.at("acme").hosts, (std::vector<std::string>{"shop.example.com"}));
  std::size_t after_first = calls(mock).size();
  EXPECT_GT(after_first, 0u);
  EXPECT_EQ(mock.requests()[0]["authorization"], "Bearer api-tok");
  EXPECT_EQ(host.logs.size(), 2u);
  EXPECT_EQ(host.logs[1],
            "info acme/kyv-tunnel: cloudflare tunnel synced: 1 rules; DNS created [\"shop.example.com\"], updated [], "
            "deleted []");

  // Unchanged within 601 s: no call; at 601 s: one more synchronisation.
  host.clock += 600;
  pass(host, tunnels, in);
  EXPECT_EQ(calls(mock).size(), after_first);
  host.clock += 1;
  pass(host, tunnels, in);
  EXPECT_GT(calls(mock).size(), after_first);
  std::size_t after_second = calls(mock).size();

  // A changed host list is acted on at once.
  routes.push_back(served("acme", "blog.example.com"));
  pass(host, tunnels, in);
  EXPECT_GT(calls(mock).size(), after_second);
  EXPECT_EQ(tunnels.at("acme").hosts, (std::vector<std::string>{"blog.example.com", "shop.example.com"}));

  // A failing provider: the error is kept, the last good sync stays.
  auto good = tunnels.at("acme").last_sync;
  mock.control({{"fail", {{"PUT /client/v4/accounts", {{"success", false}, {"errors", {{{"code", 10000}, {"message", "Authentication error"}}}}}}}}});
  routes.push_back(served("acme", "new.example.com"));
  pass(host, tunnels, in);
  EXPECT_EQ(tunnels.at("acme").error,
            "cloudflare PUT /accounts/acct/cfd_tunnel/tun1/configurations failed: HTTP 200: Authentication error "
            "(10000)");
  EXPECT_EQ(tunnels.at("acme").last_sync, good);
  EXPECT_EQ(tunnels.at("acme").last_sync_at, host.clock);
  EXPECT_EQ(host.logs.back().rfind("warn acme/kyv-tunnel: cloudflare tunnel sync failed: ", 0), 0u);

  // Settings that failed to read: the org keeps its status and connector.
  std::map<std::string, OrgTunnel> none;
  std::map<std::string, std::string> broken{{"acme", "incusd is unreachable"}};
  PassInput failing{none, broken, routes, listeners, mock.base(), "/state/ingress", loopback()};
  pass(host, tunnels, failing);
  ASSERT_TRUE(tunnels.contains("acme"));
  EXPECT_EQ(tunnels.at("acme").error, "org settings: incusd is unreachable");
  EXPECT_TRUE(tunnels.at("acme").stack);
  EXPECT_TRUE(host.removed.empty());

  // The org leaves the provider: its connector goes, the provider is untouched.
  std::size_t before_leave = calls(mock).size();
  orgs["acme"].tunnel = false;
  pass(host, tunnels, in);
  EXPECT_FALSE(tunnels.contains("acme"));
  EXPECT_EQ(host.removed, (std::vector<std::string>{"acme/kyv-tunnel"}));
  EXPECT_EQ(host.logs.back(), "info acme/kyv-tunnel: org left the cloudflare-tunnel provider: removed");
  EXPECT_EQ(calls(mock).size(), before_leave);
}

TEST(IngressTunnels, PassRefusals) {
  FakeHost host;
  std::map<std::string, OrgTunnel> orgs{{"a", {true, {}, {}}}, {"b", {true, {}, {}}}, {"c", {true, {}, {}}},
                                        {"d", {true, {}, {}}}};
  std::map<std::string, std::string> failed;
  std::vector<caddy::Served> routes;
  auto at = [](const char* org) {
    return caddy::TunnelListener{org, "10.0.0.0/24", {*net::parse_ip("10.0.0.1"), 8480}};
  };
  std::vector<caddy::TunnelListener> listeners{at("b"), at("c"), at("d")};
  host.secrets["c"] = {{"cloudflare-tunnel-token", "x"}};
  host.secrets["d"] = {{"cloudflare-tunnel-token", "x"}};
  auto foreign = std::make_shared<stack::StackDef>();
  foreign->name = "kyv-tunnel";
  foreign->org = org::OrgId::parse("c");
  foreign->deployed_by = "someone";
  host.stacks["c/kyv-tunnel"] = foreign;
  host.deploy_error = "no such image";
  std::map<std::string, TunnelStatus> tunnels;
  tunnels["b"].org = "b";
  tunnels["b"].stack = true;  // from an earlier pass
  pass(host, tunnels, {orgs, failed, routes, listeners, "http://127.0.0.1:1", "/x", loopback()});

  EXPECT_EQ(tunnels.at("a").error, "the org's bridge has no IPv4 address");
  EXPECT_FALSE(tunnels.at("a").origin);
  EXPECT_EQ(tunnels.at("b").error,
            "no secret cloudflare-tunnel-token in org b: kyv secret create cloudflare-tunnel-token --org b");
  EXPECT_FALSE(tunnels.at("b").stack);
  EXPECT_EQ(tunnels.at("c").error, "stack kyv-tunnel exists and is not kyv's; remove it");
  EXPECT_EQ(tunnels.at("d").error, "no such image");
  EXPECT_FALSE(tunnels.at("d").stack);
  EXPECT_EQ(host.stacks.at("c/kyv-tunnel"), foreign);  // left alone

  // A user's stack with exactly the connector's document counts as current.
  auto same = std::make_shared<stack::StackDef>(*foreign);
  same->file = tunnel_stack();
  host.stacks["c/kyv-tunnel"] = same;
  pass(host, tunnels, {orgs, failed, routes, listeners, "http://127.0.0.1:1", "/x", loopback()});
  EXPECT_TRUE(tunnels.at("c").stack);
  EXPECT_FALSE(tunnels.at("c").error);

  // Leaving with a stack that is not ours leaves it, silently.
  orgs.erase("c");
  host.logs.clear();
  pass(host, tunnels, {orgs, failed, routes, listeners, "http://127.0.0.1:1", "/x", loopback()});
  EXPECT_FALSE(tunnels.contains("c"));
  EXPECT_TRUE(host.removed.empty());
  EXPECT_TRUE(host.stacks.contains("c/kyv-tunnel"));
  for (const auto& l : host.logs) EXPECT_EQ(l.find("org left"), std::string::npos) << l;
}

}  // namespace
}  // namespace kyv_core::ingress::tunnels
