// Listings over a fleet and the placement view: in process over fleet
// records the test writes, then over a control plane in this process and
// two `kyv serve --agent` servers, each with its own simulator.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "callers.h"
#include "kyv_core/error.h"
#include "kyv_daemon/servers/fan_out.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"
#include "serve_support.h"
#include "stack_fixture.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace fleet = kyv_server::servers;
namespace t = kyv_daemon::testing;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_daemon::daemon::Daemon;
using kyv_daemon::daemon::servers::fan_out;
using kyv_daemon::daemon::servers::fan_out_start_hook;
using kyv_daemon::daemon::servers::placement_view;
using kyv_server::auth::Role;
using nlohmann::json;
using Caller = kyv_server::server::mcp::Caller;
using Tool = kyv_server::server::mcp::Tool;

// Records and placements written straight to the fleet's files, then the
// fleet opened over them (placing through the fleet would ask each agent).
std::shared_ptr<fleet::Servers> fleet_with(const fs::path& root, const std::vector<fleet::ServerRecord>& records,
                                           const std::map<std::string, std::string>& placed) {
  fleet::Servers::open(root);
  auto st = fleet::store::Store::open(root / "servers");
  for (const auto& r : records) st.servers[r.name] = r;
  for (const auto& [org, server] : placed) st.placement[OrgId::parse(org)] = server;
  st.save();
  return fleet::Servers::open(root);
}

fleet::ServerRecord server_record(const std::string& name, std::uint16_t port = 1) {
  fleet::ServerRecord r;
  r.name = name;
  r.address = "127.0.0.1";
  r.port = port;
  return r;
}

TEST(PlacementView, NamesWhereAnOrgRuns) {
  kyv_test::TempDir root;
  fleet::ServerRecord vm_server = server_record("vm-acme");
  vm_server.vm = fleet::store::VmRecord{OrgId::parse("other"), "kyv-system", "kyv-vm-acme", 4, "8GiB", "80GiB"};
  auto f = fleet_with(root.path(), {server_record("a"), vm_server},
                      {{"beta", "a"}, {"acme", "vm-acme"}, {"lost", "gone"}});
  const json local = {{"kind", "local"}, {"server", "local"}, {"isolation", "shared-kernel"}};
  struct Case {
    const fleet::Servers* fleet;
    const char* org;
    json view;
  } cases[] = {
      {nullptr, "beta", local},
      {f.get(), "nowhere", local},
      {f.get(), "beta", {{"kind", "server"}, {"server", "a"}, {"isolation", "own-host"}}},
      // The VM record's own org is not what decides.
      {f.get(), "acme",
       {{"kind", "vm"},
        {"server", "vm-acme"},
        {"isolation", "own-kernel"},
        {"vm", {{"cpus", 4}, {"memory", "8GiB"}, {"disk", "80GiB"}, {"project", "kyv-system"}, {"instance", "kyv-vm-acme"}}}}},
      // A placement whose record cannot be read is an ordinary server one.
      {f.get(), "lost", {{"kind", "server"}, {"server", "gone"}, {"isolation", "own-host"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(placement_view(c.fleet, OrgId::parse(c.org)), c.view) << c.org;
}

// The fan-out's own decisions, over servers that never answer: a port
// nothing listens on gives each asked server a connection error.
class FanOutRules : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = Tool::make("stack_list", "", json::object(), [this](json args, const Caller&) {
      seen_.push_back(args);
      if (args.contains("fail")) throw Error::invalid("local refusal");
      return json{{"stacks", json::array({{{"name", "here"}, {"org", "default"}}})}};
    });
    d_.servers = fleet_with(root_.path(), {server_record("a", dead_), server_record("b", dead_)}, {{"acme", "a"}, {"beta", "b"}});
  }
  void TearDown() override { fan_out_start_hook = nullptr; }

  json run(const json& args, const Caller& caller) { return fan_out(d_, tool_, args, caller, origin_); }
  // The servers listed as not answering.
  static std::vector<std::string> missing(const json& answer) {
    std::vector<std::string> out;
    for (const auto& u : answer.value("unreachable", json::array())) out.push_back(u["server"]);
    return out;
  }

  kyv_test::TempDir root_;
  std::uint16_t dead_ = static_cast<std::uint16_t>(kyv_test::free_port());
  Daemon d_;
  Tool tool_;
  std::vector<json> seen_;
  kyv_server::audit::Origin origin_{"rest", std::nullopt, std::nullopt, "req-1"};
};

TEST_F(FanOutRules, WhoIsAskedFollowsTheOrgsTheCallerMayRead) {
  struct Case {
    const char* what;
    Caller caller;
    json args;
    std::vector<std::string> asked;
  } cases[] = {
      {"the local user sees every server", t::local(), json::object(), {"a", "b"}},
      {"a member only the server of its org", t::session({{"acme", Role::Member}}), json::object(), {"a"}},
      {"a member of an org placed nowhere asks none", t::session({{"gamma", Role::Owner}}), json::object(), {}},
      {"a named org the caller may read", t::session({{"acme", Role::Viewer}, {"beta", Role::Viewer}}),
       {{"org", "beta"}}, {"b"}},
      {"a named org the caller may not read", t::session({{"acme", Role::Member}}), {{"org", "beta"}}, {}},
      {"a platform admin naming an unplaced org", t::session({}, true), {{"org", "gamma"}}, {}},
  };
  for (const auto& c : cases) {
    const json answer = run(c.args, c.caller);
    EXPECT_EQ(missing(answer), c.asked) << c.what << ": " << answer;
    EXPECT_EQ(answer["stacks"][0]["name"], "here") << c.what;
    for (const auto& u : answer.value("unreachable", json::array())) {
      EXPECT_NE(u["error"].get<std::string>().find("reach server"), std::string::npos) << u;
    }
  }
}

TEST_F(FanOutRules, CallersThatCannotBeAssertedAreRefusedOnlyWhenAServerIsAsked) {
  const Caller edge = t::access("edge@example.com");
  const Caller anonymous = t::unauthenticated();
  EXPECT_EQ(kyv_test::message_of([&] { run(json::object(), edge); }), "forbidden: edge@example.com cannot read servers");
  EXPECT_EQ(kyv_test::message_of([&] { run(json::object(), anonymous); }),
            "forbidden: unauthenticated 203.0.113.5:40000 cannot read servers");

  // Without servers (or none relevant) the local answer stands.
  kyv_test::TempDir empty;
  d_.servers = fleet_with(empty.path(), {}, {});
  for (const Caller* c : {&edge, &anonymous}) {
    EXPECT_EQ(run(json::object(), *c), (json{{"stacks", json::array({{{"name", "here"}, {"org", "default"}}})}}));
  }
}

TEST_F(FanOutRules, LocalAndArgumentErrorsEndTheCallBeforeAnyServer) {
  EXPECT_EQ(kyv_test::message_of([&] { run({{"fail", true}}, t::local()); }), "local refusal");
  // No server holds an org of a name no org can have: the local answer is
  // the whole one (the tools' own handlers refuse such a name), and no
  // server is asked.
  const json bad = run({{"org", "Bad_Org"}}, t::local());
  EXPECT_EQ(bad, (json{{"stacks", json::array({{{"name", "here"}, {"org", "default"}}})}}));
}

TEST_F(FanOutRules, AThreadThatCannotStartIsListedAndTheOthersStillAnswer) {
  fan_out_start_hook = [](const std::string& server) {
    if (server == "a") throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const json answer = run(json::object(), t::local());
  ASSERT_EQ(answer["unreachable"].size(), 2U) << answer;
  EXPECT_EQ(answer["unreachable"][0],
            (json{{"server", "a"},
                  {"error", "cannot start a thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message()}}));
  EXPECT_EQ(answer["unreachable"][1]["server"], "b");
}

// The control plane in this process (a real controller on its own
// simulator, tools from the registry) and two agents.
class FleetListings : public stack_test::StackTools {
 protected:
  struct Agent {
    kyv_test::Sim sim;
    daemon_test::Serve serve{sim};
    kyv_test::TempDir tls;
    std::uint16_t port = static_cast<std::uint16_t>(kyv_test::free_port());
  };

  void SetUp() override {
    fleet_ = fleet::Servers::open(state.path());
    fleet_->timing.agent_limit = std::chrono::seconds(20);
    auth_ = kyv_server::auth::AuthStore::open_with(state.path() / "kyv.db", {});
    mut->servers = fleet_;
    mut->auth = auth_;
    for (const char* name : {"a", "b"}) start(name);
    // acme on a, beta on b, each made there as the router would.
    for (const auto& [org, server] : {std::pair{"acme", "a"}, std::pair{"beta", "b"}}) {
      fleet_->place(OrgId::parse(org), server);
      // On the plain path: an org-pinned call is narrowed to that org.
      fleet_->call(server, "org_create", {{"org", org}}, t::local(), std::nullopt, std::nullopt);
      auth_->ensure_org(OrgId::parse(org));
    }
  }

  void start(const std::string& name) {
    auto& a = agents_[name];
    a = std::make_unique<Agent>();
    a->sim.add_image({"base"});
    const auto [cert, key] = fleet_->ca().issue_server(name, "127.0.0.1");
    std::ofstream(a->tls.path() / "ca.crt") << fleet_->ca().cert_pem();
    std::ofstream(a->tls.path() / "tls.crt") << cert;
    std::ofstream(a->tls.path() / "tls.key") << key;
    fleet::ServerRecord r = server_record(name, a->port);
    r.fingerprint = fleet::pki::fingerprint_pem(cert);
    fleet_->add_record(r);
    ASSERT_TRUE(a->serve.start({"--agent", "--agent-listen", fmt::format("127.0.0.1:{}", a->port), "--agent-tls",
                                a->tls.path().string()},
                               false))
        << a->serve.err();
    ASSERT_TRUE(kyv_test::eventually([&] {
      try {
        fleet_->client(name).internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(5));
        return true;
      } catch (const Error&) {
        return false;
      }
    })) << a->serve.err();
  }

  json list(const std::string& tool, const json& args, const Caller& caller) {
    const auto* found = tools->find(tool);
    if (!found) throw std::runtime_error("no tool " + tool);
    return fan_out(*d, *found, args, caller, kyv_server::audit::Origin{"rest", std::nullopt, std::nullopt, "req-9"});
  }
  // A stack deployed on a server, in one of its orgs.
  void deploy_on(const std::string& server, const std::string& org, const std::string& stack) {
    fleet_->call(server, "stack_deploy", {{"org", org}, {"name", stack}, {"compose", kOne}}, t::local(),
                 OrgId::parse(org), std::nullopt);
  }
  // (server, org, name) of each item of a list.
  static std::set<std::tuple<std::string, std::string, std::string>> items(const json& list, const char* name_key = "name") {
    std::set<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& i : list) out.emplace(i.value("server", ""), i.value("org", ""), i.value(name_key, ""));
    return out;
  }

  static constexpr const char* kOne = "services:\n  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n";
  std::shared_ptr<fleet::Servers> fleet_;
  std::shared_ptr<kyv_server::auth::AuthStore> auth_;
  std::map<std::string, std::unique_ptr<Agent>> agents_;
};

TEST_F(FleetListings, MergeThisHostAndBothServersTrimmedToWhatWasPlaced) {
  call("stack_deploy", {{"name", "home"}, {"compose", kOne}});
  deploy_on("a", "acme", "shop");
  deploy_on("b", "beta", "blog");
  // An org made on a's own socket, which this control plane never placed:
  // its org and its stack stay out of every listing.
  auto made = agents_["a"]->serve.curl_unix("POST", "/api/v1/tools/org_create", R"({"org":"stray"})");
  ASSERT_EQ(made.status, 200) << made.body;
  made = agents_["a"]->serve.curl_unix(
      "POST", "/api/v1/tools/stack_deploy",
      json{{"org", "stray"}, {"name", "hidden"}, {"compose", kOne}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const auto ann = auth_->create_user("ann@example.com", "Ann", std::nullopt, false);
  auth_->set_member(OrgId::parse("acme"), ann.id, Role::Member);

  using Items = std::set<std::tuple<std::string, std::string, std::string>>;
  const Items every = {{"", "default", "home"}, {"a", "acme", "shop"}, {"b", "beta", "blog"}};
  const json stacks = list("stack_list", json::object(), t::local());
  EXPECT_EQ(items(stacks["stacks"]), every) << stacks;
  EXPECT_FALSE(stacks.contains("unreachable")) << stacks;

  const json overview = list("overview", json::object(), t::local());
  EXPECT_EQ(items(overview["stacks"]), every) << overview;
  for (const char* s : {"a", "b"}) {
    EXPECT_TRUE(overview["servers"][s].contains("host")) << overview["servers"];
    EXPECT_TRUE(overview["servers"][s].contains("kyv")) << overview["servers"];
  }
  for (const auto& sb : overview["sandboxes"]) EXPECT_NE(sb.value("project", ""), "kyv-stray") << sb;

  // org_list chooses by the caller's orgs whatever its `org` says, and
  // each server's orgs carry this host's members and their placement.
  const json orgs = list("org_list", {{"org", "beta"}}, t::local());
  std::map<std::string, json> by_name;
  for (const auto& o : orgs["orgs"]) by_name[o["name"]] = o;
  EXPECT_EQ(by_name["default"]["server"], "local");
  EXPECT_FALSE(by_name.contains("stray")) << orgs;
  ASSERT_TRUE(by_name.contains("acme") && by_name.contains("beta")) << orgs;
  EXPECT_EQ(by_name["acme"]["server"], "a");
  EXPECT_EQ(by_name["acme"]["members"], 1);
  EXPECT_EQ(by_name["acme"]["placement"], (json{{"kind", "server"}, {"server", "a"}, {"isolation", "own-host"}}));
  EXPECT_EQ(by_name["beta"]["server"], "b");
  EXPECT_EQ(by_name["beta"]["members"], 0);

  // A member of acme sees acme's items alone, from a alone.
  const Caller member = t::session({{"acme", Role::Member}});
  const json mine = list("stack_list", json::object(), member);
  EXPECT_EQ(items(mine["stacks"]), (Items{{"a", "acme", "shop"}})) << mine;
  const json mine_overview = list("overview", json::object(), member);
  EXPECT_EQ(items(mine_overview["stacks"]), (Items{{"a", "acme", "shop"}})) << mine_overview;
  EXPECT_FALSE(mine_overview["servers"].contains("b")) << mine_overview;

  // b stopped: first its connection error, then, once heartbeats have
  // marked it, "unreachable" without a connection; a's items still merge.
  agents_["b"]->serve.stop();
  json down = list("stack_list", json::object(), t::local());
  ASSERT_EQ(down["unreachable"].size(), 1U) << down;
  EXPECT_EQ(down["unreachable"][0]["server"], "b");
  EXPECT_NE(down["unreachable"][0]["error"].get<std::string>().find("reach server b"), std::string::npos) << down;
  for (std::uint32_t i = 0; i < fleet::health::kUnreachableAfter; ++i) fleet_->beat("b");
  ASSERT_EQ(fleet_->health("b").state, fleet::health::State::Unreachable);
  for (const char* tool : {"stack_list", "overview"}) {
    down = list(tool, json::object(), t::local());
    EXPECT_EQ(down["unreachable"], (json::array({{{"server", "b"}, {"error", "unreachable"}}}))) << tool << down;
    EXPECT_EQ(items(down["stacks"]), (Items{{"", "default", "home"}, {"a", "acme", "shop"}})) << tool << down;
  }
  // Naming b's org the caller may not read asks no server at all, so the
  // stopped b is not even listed.
  const json none = list("stack_list", {{"org", "beta"}}, member);
  EXPECT_EQ(none, (json{{"stacks", json::array()}})) << none;
}

}  // namespace
