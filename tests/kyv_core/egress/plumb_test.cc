// The egress bridge and ACL: what is built from a policy, and what reaches
// the simulated incusd, asserted on its request log.
#include "kyv_core/egress/plumb.h"

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/egress/ca.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_core::egress::plumb {
namespace {

using nlohmann::json;
using policy::EgressSecretSpec;
using policy::EgressSpec;
using policy::Policy;

// The policy is compiled with the same network name that Plumbing::make derives for this owner.
// With another name the placeholders would belong to a different network.
Plumbing make(const std::string& project, const std::string& instance, EgressSpec spec) {
  const std::string network = "kyvbrx" + digest8(project, instance);
  return Plumbing::make(project, instance, Policy::from_spec(spec, network));
}

// An exact host on the default port 443 and a wildcard on 8443, which gives two DNS names and the
// port list "443,8443" in the tests below.
EgressSpec two_hosts() {
  return EgressSpec{{"api.example.com", "*.example.org:8443"}, {}, false};
}

TEST(PlumbPure, Digest8IsSha256OfTheOwner) {
  // The openssl tool computes the digest independently of the code under test. Zero bytes separate
  // the prefix, project and instance, and with -r the hex digest comes first in the output.
  const auto r = kyv_test::run_command("printf 'kyv-egress\\000default\\000web' | openssl dgst -sha256 -r");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(digest8("default", "web"), r.out.substr(0, 8));
  const Plumbing p = make("default", "web", two_hosts());
  EXPECT_EQ(p.network, "kyvbrx" + r.out.substr(0, 8));
  EXPECT_EQ(p.acl, "kyvx-" + r.out.substr(0, 8));
  EXPECT_EQ(p.owner(), "default/web");
  // Linux interface names hold at most 15 characters. The prefix "kyvbrx" has 6 and the digest 8,
  // so 14 are used.
  EXPECT_LE(p.network.size(), 15u);
  EXPECT_NE(digest8("other", "web"), digest8("default", "web"));
}

TEST(PlumbPure, DnsLinesAclAndConfig) {
  const Plumbing p = make("default", "web", two_hosts());
  // The bare address=/#/ line matches every name and gives no address, while the more specific
  // lines win for allowed names. The wildcard loses its "*." because a dnsmasq address line
  // already covers the names below its domain.
  EXPECT_EQ(p.dnsmasq("10.1.2.1"),
            "no-resolv\nno-hosts\naddress=/#/\naddress=/api.example.com/10.1.2.1\naddress=/example.org/10.1.2.1");
  // The one rule leads to the bridge's own address, not to the allowed hosts, since DNS sends
  // their names there. The ports of the entries are joined in ascending order.
  EXPECT_EQ(p.acl_body("10.1.2.1"),
            json::parse(R"({"description":"kyv egress for default/web","ingress":[],
              "config":{"user.kyv.egress-for":"default/web"},
              "egress":[{"action":"allow","state":"enabled","protocol":"tcp","destination":"10.1.2.1/32",
                         "destination_port":"443,8443","description":"the egress proxy"}]})"));
  // The nic drops outgoing traffic by default, so what the ACL does not allow is refused. Incoming
  // traffic defaults to allow, and the ACL holds no ingress rules.
  EXPECT_EQ(p.nic(), (Config{{"type", "nic"},
                             {"name", "eth0"},
                             {"network", p.network},
                             {"security.acls", p.acl},
                             {"security.acls.default.egress.action", "drop"},
                             {"security.acls.default.ingress.action", "allow"}}));
  // The time is a parameter, so the expected creation stamp can be written out exactly.
  const Config with = p.network_config("10.1.2.1", 1700000000);
  EXPECT_EQ(with, (Config{{"ipv4.address", "auto"},
                          {"ipv4.nat", "false"},
                          {"ipv4.routing", "false"},
                          {"ipv6.address", "none"},
                          {"user.kyv.egress-for", "default/web"},
                          {"user.kyv.egress", p.policy_json()},
                          {"user.kyv.egress-created", "1700000000"},
                          {"raw.dnsmasq", p.dnsmasq("10.1.2.1")}}));
  // DNS lines need the bridge's address. Before it is known they are left out, which is why
  // prepare() creates the network first and adds them in a second write.
  EXPECT_FALSE(p.network_config(std::nullopt, 1).contains("raw.dnsmasq"));
  // A time before the epoch is stored as 0, so the stamp never holds a minus sign.
  EXPECT_EQ(p.network_config(std::nullopt, -5).at("user.kyv.egress-created"), "0");
  const json stored = json::parse(p.policy_json());
  EXPECT_EQ(stored.at("project"), "default");
  EXPECT_EQ(stored.at("instance"), "web");
  // policy_json() adds project and instance to the policy. Reading it back ignores both and yields
  // the same policy.
  EXPECT_EQ(Policy::from_json(p.policy_json()), p.policy);

  const Plumbing none = make("default", "web", EgressSpec{{}, {}, true});
  EXPECT_EQ(none.dnsmasq("10.1.2.1"), "");
  EXPECT_EQ(none.acl_body("").at("egress"), json::array());
  EXPECT_EQ(none.network_config("10.1.2.1", 1).at("ipv4.address"), "none");
  EXPECT_FALSE(none.network_config("10.1.2.1", 1).contains("raw.dnsmasq"));
}

// What incusd holds against the wanted body: its own filling of empty
// fields and its extra members are no difference; any rule, description or
// config change is.
TEST(PlumbPure, AclDiffersOnlyWhereItMatters) {
  const Plumbing p = make("default", "web", two_hosts());
  const json want = p.acl_body("10.1.2.1");
  // Stands for what incusd returns: the wanted body, members it adds at the top, and empty strings
  // for rule fields that were never sent.
  json filled = want;
  filled["name"] = p.acl;
  filled["used_by"] = json::array({"/1.0/instances/web"});
  filled["project"] = "default";
  for (auto& r : filled["egress"]) {
    r["source"] = "";
    r["source_port"] = "";
    r["icmp_type"] = "";
    r["icmp_code"] = "";
  }
  // Works on a copy of the filled body, so each row built with it departs from what incusd shows
  // in one respect and the rows do not affect each other.
  auto with = [&](const std::function<void(json&)>& f) {
    json j = filled;
    f(j);
    return j;
  };
  struct Row {
    const char* what;
    json have;
    bool differs;
  } rows[] = {
      {"as written", want, false},
      {"as incusd shows it", filled, false},
      {"another port", with([](json& j) { j["egress"][0]["destination_port"] = "443"; }), true},
      {"another address", with([](json& j) { j["egress"][0]["destination"] = "10.1.2.9/32"; }), true},
      {"a rule added", with([](json& j) { j["ingress"].push_back({{"action", "allow"}}); }), true},
      {"no rules", with([](json& j) { j["egress"] = json::array(); }), true},
      {"a field set", with([](json& j) { j["egress"][0]["source"] = "10.0.0.0/8"; }), true},
      {"another description", with([](json& j) { j["description"] = "x"; }), true},
      {"another owner", with([](json& j) { j["config"]["user.kyv.egress-for"] = "default/db"; }), true},
      {"a config key more", with([](json& j) { j["config"]["user.other"] = "1"; }), true},
  };
  for (const auto& r : rows) EXPECT_EQ(acl_differs(r.have, want), r.differs) << r.what;
  const Plumbing none = make("default", "web", EgressSpec{{}, {}, true});
  json bare = none.acl_body("");
  // want still has "ingress" as an empty list, so a missing list and an empty one must compare as
  // equal.
  bare.erase("ingress");
  EXPECT_FALSE(acl_differs(bare, none.acl_body(""))) << "missing rules read as none";
}

TEST(PlumbPure, BridgeAddress) {
  // The address and its prefix are expected separately, because one can be readable while the
  // other is not.
  struct Row {
    json config;
    std::optional<std::string> ip;
    std::optional<int> prefix;
  };
  // A prefix of 33 is out of range for IPv4, so it is dropped while the address is kept. Octets
  // with leading zeros, the words "none" and "auto", and a number in place of a string give
  // neither.
  const std::vector<Row> rows = {
      {{{"ipv4.address", "10.1.2.1/24"}}, "10.1.2.1", 24},
      {{{"ipv4.address", "10.1.2.1"}}, "10.1.2.1", std::nullopt},
      {{{"ipv4.address", "none"}}, std::nullopt, std::nullopt},
      {{{"ipv4.address", "auto"}}, std::nullopt, std::nullopt},
      {{{"ipv4.address", "10.1.2.1/33"}}, "10.1.2.1", std::nullopt},
      {{{"ipv4.address", "010.001.002.001/24"}}, std::nullopt, std::nullopt},
      {{{"ipv4.address", 5}}, std::nullopt, std::nullopt},
      {json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    const json net{{"config", r.config}};
    EXPECT_EQ(bridge_ip(net), r.ip) << r.config.dump();
    EXPECT_EQ(bridge_prefix(net), r.prefix) << r.config.dump();
  }
  // A reply that is not an object at all reads as having no address instead of throwing.
  EXPECT_EQ(bridge_ip(json::array()), std::nullopt);
}

// Runs prepare() and teardown() against the simulated incusd without the engine, and checks both
// the objects left behind and the order of the writes.
class PlumbSim : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges";
    // Shared by the tests of this fixture, so the path set as CA directory stays valid from one
    // test to the next.
    static kyv_test::TempDir state;
    ca::set_state_dir(state.path());
    client.socket = sim.socket();
  }

  // Method and path of every request except GET, in log order. Comparing the whole list catches
  // both a missing write and a needless one.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& r : sim.log()) {
      const std::string m = r["method"];
      if (m != "GET") out.push_back(m + " " + r["path"].get<std::string>());
    }
    return out;
  }
  // The log keeps a request's body as a string, so it has to be parsed a second time.
  json body_of(const json& entry) const { return json::parse(entry["body"].get<std::string>()); }
  json network(const std::string& name) const { return sim.get("/1.0/networks/" + name); }
  // Returns the bridge address that prepare() settled on, or an empty string when the policy has
  // no entries. Progress lines are collected in lines.
  std::string prepare_quiet(const client::Client& c, const Plumbing& p) {
    return prepare(c, p, [this](std::string_view line) { lines.emplace_back(line); });
  }
  // In a restricted project, incus lets instances use the networks named in
  // restricted.networks.access, so prepare() has to add the sandbox's network there.
  void restricted_project(const std::string& name, const std::string& access) {
    sim.create_project(name, {{"restricted", "true"}, {"restricted.networks.access", access}});
  }
  // The "?" keeps a missing key apart from an empty list.
  std::string access_of(const std::string& project) const {
    return sim.get("/1.0/projects/" + project).at("config").value("restricted.networks.access", "?");
  }

  kyv_test::Sim sim;
  client::Client client;
  std::vector<std::string> lines;
};

TEST_F(PlumbSim, NewNetworkThenUnchanged) {
  const Plumbing p = make("default", "web", two_hosts());
  const std::string addr = prepare_quiet(client, p);
  ASSERT_FALSE(addr.empty());
  // The order follows the address: POST creates the bridge, incusd picks an address, PUT adds the
  // DNS lines that name it, and the ACL rule is written for that same address.
  EXPECT_EQ(writes(), (std::vector<std::string>{"POST /1.0/networks", "PUT /1.0/networks/" + p.network,
                                                "POST /1.0/network-acls"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"web: creating egress network " + p.network,
                                             "web: updating egress network " + p.network}));
  const auto posts = sim.requests("POST", "/1.0/networks");
  const json created = body_of(posts.at(0));
  // No address was known at creation, so the first body must not carry DNS lines.
  EXPECT_FALSE(created.at("config").contains("raw.dnsmasq"));
  EXPECT_EQ(created.at("description"), "kyv egress for default/web");
  EXPECT_EQ(created.at("config").at("ipv4.address"), "auto");
  const json put = body_of(sim.requests("PUT", "/1.0/networks/").at(0));
  EXPECT_EQ(put.at("config").at("raw.dnsmasq"), p.dnsmasq(addr));
  EXPECT_EQ(put.at("description"), "kyv egress for default/web");

  const json net = network(p.network);
  EXPECT_EQ(bridge_ip(net), addr);
  EXPECT_EQ(net.at("config").at("user.kyv.egress-for"), "default/web");
  EXPECT_EQ(net.at("config").at("ipv4.nat"), "false");
  const json acl = sim.get("/1.0/network-acls/" + p.acl);
  // The returned address, the bridge's address and the ACL's destination have to agree, or the
  // sandbox would resolve names to an address it may not reach.
  EXPECT_EQ(acl.at("egress").at(0).at("destination"), addr + "/32");
  EXPECT_EQ(acl.at("egress").at(0).at("destination_port"), "443,8443");
  EXPECT_TRUE(ca::kicked_at());

  // Again with the same policy: nothing written at all.
  sim.clear_log();
  lines.clear();
  EXPECT_EQ(prepare_quiet(client, p), addr);
  EXPECT_EQ(writes(), std::vector<std::string>{});
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(sim.get("/1.0/network-acls/" + p.acl), acl);
  // The creation stamp is carried over from the existing network. Were it renewed, the config
  // would differ at every prepare() and be written each time.
  EXPECT_EQ(network(p.network).at("config").at("user.kyv.egress-created"),
            net.at("config").at("user.kyv.egress-created"));

  // An ACL changed behind kyv's back is put back.
  json tampered = p.acl_body(addr);
  tampered["egress"] = json::array();
  ASSERT_EQ(sim.request("PUT", "/1.0/network-acls/" + p.acl, tampered.dump()).status, 200);
  sim.clear_log();
  EXPECT_EQ(prepare_quiet(client, p), addr);
  // The network was still right, so the repair touches the ACL alone.
  EXPECT_EQ(writes(), (std::vector<std::string>{"PUT /1.0/network-acls/" + p.acl}));
  EXPECT_EQ(sim.get("/1.0/network-acls/" + p.acl).at("egress"), acl.at("egress"));
}

// Takes one sandbox from "none" to two hosts and back, with the network and ACL kept under the
// same names throughout.
TEST_F(PlumbSim, EntriesAppearAndGo) {
  const Plumbing none = make("default", "web", EgressSpec{{}, {}, true});
  EXPECT_EQ(prepare_quiet(client, none), "");
  EXPECT_EQ(network(none.network).at("config").at("ipv4.address"), "none");
  EXPECT_EQ(sim.get("/1.0/network-acls/" + none.acl).at("egress"), json::array());

  const Plumbing some = make("default", "web", two_hosts());
  sim.clear_log();
  const std::string addr = prepare_quiet(client, some);
  ASSERT_FALSE(addr.empty());
  // The bridge has no address yet, so a PATCH to "auto" comes first to obtain one. The DNS lines
  // and the ACL rule follow, as updates because both objects exist.
  EXPECT_EQ(writes(), (std::vector<std::string>{"PATCH /1.0/networks/" + some.network,
                                                "PUT /1.0/networks/" + some.network,
                                                "PUT /1.0/network-acls/" + some.acl}));
  // The patch carries this single key; PATCH merges, so the rest of the network's config stays.
  EXPECT_EQ(body_of(sim.requests("PATCH").at(0)), json::parse(R"({"config":{"ipv4.address":"auto"}})"));
  EXPECT_EQ(network(some.network).at("config").at("raw.dnsmasq"), some.dnsmasq(addr));

  // The entries go again: no address, no DNS lines, no ACL rule.
  sim.clear_log();
  EXPECT_EQ(prepare_quiet(client, none), "");
  const json cfg = network(none.network).at("config");
  EXPECT_EQ(cfg.at("ipv4.address"), "none");
  EXPECT_FALSE(cfg.contains("raw.dnsmasq"));
  EXPECT_EQ(sim.get("/1.0/network-acls/" + none.acl).at("egress"), json::array());
  // One write for the network and one for the ACL. There is no address to wait for on the way
  // back, so the network needs no second step.
  EXPECT_EQ(writes().size(), 2u);
}

TEST_F(PlumbSim, ForeignObjectsAreRefusedAndLeftAlone) {
  const Plumbing p = make("default", "web", two_hosts());
  // Takes the name that default/web would use but records default/other as owner. Ownership is
  // judged by that key, not by the name.
  auto r = sim.request("POST", "/1.0/networks",
                       json{{"name", p.network}, {"type", "bridge"},
                            {"config", {{"ipv4.address", "none"}, {"user.kyv.egress-for", "default/other"}}}}
                           .dump());
  // Guards the setup: if the simulator refused the object, the refusal expected below would prove
  // nothing.
  ASSERT_LT(r.status, 400) << r.body;
  sim.clear_log();
  EXPECT_EQ(kyv_test::message_of([&] { prepare_quiet(client, p); }),
            fmt::format("network {} exists and is not the egress network of default/web", p.network));
  // The owner is checked before the first write, so a refusal leaves nothing half made.
  EXPECT_TRUE(writes().empty());
  teardown(client, "web");
  EXPECT_TRUE(writes().empty()) << "a foreign network stays";
  // Frees the network name, so that the next prepare() gets past the network and meets the ACL.
  sim.request("DELETE", "/1.0/networks/" + p.network);

  // A colliding ACL of another sandbox: refused by prepare, kept by teardown.
  r = sim.request("POST", "/1.0/network-acls",
                  json{{"name", p.acl}, {"config", {{"user.kyv.egress-for", "default/other"}}}}.dump());
  ASSERT_LT(r.status, 400) << r.body;
  const json before = sim.get("/1.0/network-acls/" + p.acl);
  // prepare() creates the network before it comes to the ACL, so this refusal leaves a network of
  // default/web behind.
  EXPECT_EQ(kyv_test::message_of([&] { prepare_quiet(client, p); }),
            fmt::format("ACL {} exists and is not the egress ACL of default/web", p.acl));
  sim.clear_log();
  teardown(client, "web");
  // teardown() checks the owner of each object by itself: the leftover network goes, the other
  // sandbox's ACL stays.
  EXPECT_EQ(writes(), (std::vector<std::string>{"DELETE /1.0/networks/" + p.network}));
  EXPECT_EQ(sim.get("/1.0/network-acls/" + p.acl), before);
}

TEST_F(PlumbSim, TeardownRemovesOwnObjectsAndCa) {
  const Plumbing p = make("default", "web", two_hosts());
  prepare(client, p, {});  // no progress callback: nothing shown, nothing thrown
  // Makes certain that a CA exists, so its absence after teardown is the work of teardown.
  ca::Ca::ensure(p.network);
  sim.clear_log();
  teardown(client, "web");
  // The network is deleted before the ACL, and neither is written to beforehand.
  EXPECT_EQ(writes(), (std::vector<std::string>{"DELETE /1.0/networks/" + p.network,
                                                "DELETE /1.0/network-acls/" + p.acl}));
  EXPECT_FALSE(ca::Ca::load(p.network));
  EXPECT_EQ(sim.request("GET", "/1.0/networks/" + p.network).status, 404);
  // A sandbox that never had egress: nothing found, nothing written.
  sim.clear_log();
  EXPECT_NO_THROW(teardown(client, "plain"));
  EXPECT_TRUE(writes().empty());
}

TEST_F(PlumbSim, ListsEgressNetworksOnly) {
  const Plumbing a = make("default", "a", two_hosts());
  // A sandbox with "none" has an egress network as well, so it belongs in the list.
  const Plumbing b = make("default", "b", EgressSpec{{}, {}, true});
  prepare_quiet(client, a);
  prepare_quiet(client, b);
  std::set<std::string> names;
  // Collected into a set because the order of the listing is not part of what is checked.
  for (const auto& n : list(client)) names.insert(n.at("name").get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{a.network, b.network}));
}

TEST_F(PlumbSim, RestrictedProjectListTrimmedAndJoined) {
  restricted_project("team", "kyvbr-org");
  // The same socket with another project, so requests apply to "team" instead of "default".
  const client::Client tc = client.in_project("team");
  const Plumbing p = make("team", "web", two_hosts());
  prepare_quiet(tc, p);
  // The entry already there is kept and the new one goes after it.
  EXPECT_EQ(access_of("team"), "kyvbr-org," + p.network);
  const auto put = sim.requests("PUT", "/1.0/projects/team");
  ASSERT_EQ(put.size(), 1u);
  // With If-Match, incusd refuses the write if the project changed since it was read, so another
  // writer's entry is not overwritten.
  EXPECT_FALSE(put[0]["if_match"].is_null()) << "written with the ETag read";
  // Present already: the project is not written again.
  sim.clear_log();
  prepare_quiet(tc, p);
  EXPECT_TRUE(sim.requests("PUT", "/1.0/projects/").empty());

  // Pieces are trimmed and joined with a bare comma when one goes.
  auto r = sim.request("PATCH", "/1.0/projects/team",
                       json{{"config", {{"restricted.networks.access", "kyvbr-org, " + p.network}}}}.dump());
  ASSERT_LT(r.status, 400) << r.body;
  teardown(tc, "web");
  EXPECT_EQ(access_of("team"), "kyvbr-org");
}

// Covers a project made without restrictions and the default project. The whole log is searched,
// prepare and teardown alike.
TEST_F(PlumbSim, UnrestrictedProjectIsNeverWritten) {
  sim.create_project("open");
  const Plumbing p = make("open", "web", two_hosts());
  prepare_quiet(client.in_project("open"), p);
  teardown(client.in_project("open"), "web");
  prepare_quiet(client, make("default", "web", two_hosts()));
  for (const auto& w : writes()) EXPECT_FALSE(w.starts_with("PUT /1.0/projects")) << w;
  // A project that does not exist is passed over without an error.
  EXPECT_NO_THROW(allow_in_project(client.in_project("missing"), "kyvbrx00000000", true));
}

TEST_F(PlumbSim, ProjectWritesSurviveStaleETagsAndParallelWriters) {
  restricted_project("team", "");
  const client::Client tc = client.in_project("team");
  // The first two writes fail as if the project had changed since it was read. Each failure must
  // lead to another attempt.
  sim.add_fault({{"kind", "etag"}, {"method", "PUT"}, {"path", "/1.0/projects/team"}, {"times", 2}});
  allow_in_project(tc, "kyvbrxaaaaaaaa", true);
  EXPECT_EQ(access_of("team"), "kyvbrxaaaaaaaa");
  // Two refused attempts and the one that succeeds make three.
  EXPECT_EQ(sim.requests("PUT", "/1.0/projects/team").size(), 3u);

  sim.clear_faults();
  // Without a times count the fault outlasts the retries. They are bounded, so the error reaches
  // the caller instead of looping on.
  sim.add_fault({{"kind", "etag"}, {"method", "PUT"}, {"path", "/1.0/projects/team"}});
  EXPECT_EQ(kyv_test::error_of([&] { allow_in_project(tc, "kyvbrxbbbbbbbb", true); }).kind(), error::Kind::Api);
  // The threads below should collide with each other, not with an injected fault.
  sim.clear_faults();

  // Two sandboxes of one project prepared at once: both entries survive.
  const Plumbing a = make("team", "one", two_hosts());
  const Plumbing b = make("team", "two", two_hosts());
  // Each thread sets its own variable, and both are read after the joins, so no lock is needed.
  std::optional<error::Error> ea, eb;
  std::thread ta([&] {
    try {
      // The callback does nothing; prepare_quiet() would push to lines from both threads at once.
      prepare(tc, a, [](std::string_view) {});
    } catch (const error::Error& e) {
      // An exception that leaves a thread's function ends the whole process, so it is kept here
      // and reported after the join.
      ea = e;
    }
  });
  std::thread tb([&] {
    try {
      prepare(tc, b, [](std::string_view) {});
    } catch (const error::Error& e) {
      eb = e;
    }
  });
  ta.join();
  tb.join();
  ASSERT_FALSE(ea) << ea->message();
  ASSERT_FALSE(eb) << eb->message();
  const std::string access = access_of("team");
  // Looks for each name by itself, because the order depends on which thread writes first.
  EXPECT_NE(access.find(a.network), std::string::npos) << access;
  EXPECT_NE(access.find(b.network), std::string::npos) << access;
  // The entry from the first step must survive as well: neither writer may start from an outdated
  // list.
  EXPECT_NE(access.find("kyvbrxaaaaaaaa"), std::string::npos) << access;
}

}  // namespace
}  // namespace kyv_core::egress::plumb
