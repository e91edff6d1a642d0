// The org router in process, over fleet records the test writes: where
// each call goes, what a routed call carries, and the refusals that come
// before any server is asked.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "callers.h"
#include "kyv_core/error.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/yaml.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/servers/route.h"
#include "kyv_server/servers.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

namespace r = kyv_daemon::daemon::servers;
namespace t = kyv_daemon::testing;
namespace servers = kyv_server::servers;
namespace mcp = kyv_server::server::mcp;
using kyv_core::error::Error;
using kyv_core::error::Kind;
using kyv_core::org::OrgId;
using nlohmann::json;

// The fleet of servers a and b (nobody answers for them), acme placed on
// b, beta on the VM of its own.
std::shared_ptr<servers::Servers> fleet_in(const std::filesystem::path& root) {
  servers::Servers::open(root);  // its CA first
  // Written through the store directly, so no agent has to be enrolled; the open at the end reads
  // these records back.
  servers::store::Store s;
  s.dir = root / "servers";
  for (const char* name : {"a", "b", "vm-beta"}) {
    servers::ServerRecord rec;
    rec.name = name;
    rec.address = "127.0.0.1";
    // Nothing is expected to listen on this port. A call that gets as far as a server therefore
    // fails on the connection, which the tests can tell apart from a refusal.
    rec.port = 1;
    rec.kyv_version = "1.8.0";
    // Converted to std::string because comparing two const char* would compare addresses. The VM
    // record ties this server to beta, matching the placement below.
    if (std::string(name) == "vm-beta") {
      rec.vm = servers::store::VmRecord{OrgId::parse("beta"), "kyv-system", "vm-beta", 2, "4GiB", "40GiB"};
    }
    s.servers[name] = rec;
  }
  // Orgs not listed here, such as gamma in the hook tests, count as running on this host.
  s.placement = {{OrgId::parse("acme"), "b"}, {OrgId::parse("beta"), "vm-beta"}};
  // Has to come before the second open, which would otherwise not see the servers or placements.
  s.save();
  return servers::Servers::open(root);
}

// Turns a decision into text so that a table can hold the expected one, for example "Remote(b,
// acme)". The visitor has no catch-all, so a new kind of target does not compile until it is named
// here.
std::string name_of(const r::Target& target) {
  struct V {
    std::string operator()(const r::target::Local&) const { return "Local"; }
    std::string operator()(const r::target::Remote& x) const { return fmt::format("Remote({}, {})", x.server, x.org.str()); }
    std::string operator()(const r::target::FanOut&) const { return "FanOut"; }
    std::string operator()(const r::target::CreateVm& x) const { return "CreateVm(" + x.size.to_json().dump() + ")"; }
    std::string operator()(const r::target::CreateOn& x) const { return "CreateOn(" + x.server + ")"; }
    std::string operator()(const r::target::OrgRecord&) const { return "OrgRecord"; }
  };
  return std::visit(V{}, target);
}

TEST(OrgRouter, DecidesWhereEachCallGoes) {
  // Declared before the fleet so that the directory outlives it.
  kyv_test::TempDir root;
  auto fleet = fleet_in(root.path());
  const json acme = {{"org", "acme"}};
  struct Case {
    const char* tool;
    json args;
    std::string want;
  };
  // A request the router cannot place is Local, so this host's handler answers it: an org that is
  // missing, not a string, not a valid name or not placed, or a creation giving both placement and
  // server. Only a boolean true for "all" keeps secret_reencrypt here; the string "true" still
  // goes to b. A VM size is completed from defaults: cpus 4 alone also gets 4GiB of memory and a
  // 40GiB disk.
  std::vector<Case> cases = {
      // Re-encrypting every org is the control plane's; one org's goes to it.
      {"secret_reencrypt", {{"org", "acme"}, {"all", true}}, "Local"},
      {"secret_reencrypt", {{"org", "acme"}, {"all", false}}, "Remote(b, acme)"},
      {"secret_reencrypt", {{"org", "acme"}, {"all", "true"}}, "Remote(b, acme)"},
      {"server_status", acme, "Local"},
      // The fleet's view is the control plane's, whatever org is named.
      {"host_monitor", acme, "Local"},
      {"server_add", acme, "Local"},
      {"server_anything_new", acme, "Local"},
      {"org_get", acme, "OrgRecord"},
      {"org_update", {{"org", "nobody"}}, "OrgRecord"},
      {"org_delete", json::object(), "OrgRecord"},
      {"org_create", {{"org", "x"}, {"placement", "local"}}, "Local"},
      {"org_create", {{"org", "x"}}, "Local"},
      {"org_create", {{"org", "x"}, {"server", "local"}}, "Local"},
      {"org_create", {{"org", "x"}, {"placement", "somewhere"}}, "Local"},
      {"org_create", {{"org", "x"}, {"placement", "local"}, {"server", "a"}}, "Local"},
      {"org_create", {{"org", "x"}, {"placement", {{"vm", {{"cpus", 4}}}}}}, "CreateVm({\"cpus\":4,\"disk\":\"40GiB\",\"memory\":\"4GiB\"})"},
      {"org_create", {{"org", "x"}, {"server", "a"}}, "CreateOn(a)"},
      {"org_create", {{"org", "x"}, {"placement", {{"server", "b"}}}}, "CreateOn(b)"},
      {"overview", acme, "FanOut"},
      {"stack_list", acme, "FanOut"},
      {"ingress_status", json::object(), "FanOut"},
      {"org_list", acme, "FanOut"},
      {"sandbox_list", {{"org", "Acme"}}, "Local"},
      {"sandbox_list", {{"org", "ac_me"}}, "Local"},
      {"sandbox_list", {{"org", 7}}, "Local"},
      {"sandbox_list", json::object(), "Local"},
      {"sandbox_list", json::array({"acme"}), "Local"},
      {"sandbox_list", {{"org", "other"}}, "Local"},
      {"sandbox_list", acme, "Remote(b, acme)"},
      {"stack_deploy", {{"org", "beta"}}, "Remote(vm-beta, beta)"},
  };
  // These stay on the control plane although acme is placed on b: naming a placed org does not by
  // itself route a call.
  for (const char* name :
       {"events", "whoami", "audit_list", "audit_verify", "token_list", "token_create", "token_revoke", "registry_gc",
        "member_list", "member_update", "member_remove", "ssh_key_add", "ssh_key_list", "ssh_key_remove",
        "session_list", "session_revoke", "template_get", "template_list", "template_catalog_add",
        "template_catalog_list", "template_catalog_remove", "invitation_list", "invitation_create",
        "invitation_revoke", "agent_identity_set", "agent_identity_list", "agent_identity_remove",
        "notification_settings", "user_list", "user_update"}) {
    cases.push_back({name, acme, "Local"});
  }
  for (const auto& c : cases) {
    // decide() only works out a target and contacts no server, so the records alone are enough for
    // it.
    EXPECT_EQ(name_of(r::decide(fleet.get(), c.tool, c.args)), c.want) << c.tool << " " << c.args.dump();
    // Without a fleet nothing is ever routed.
    EXPECT_EQ(name_of(r::decide(nullptr, c.tool, c.args)), "Local") << c.tool;
  }
}

TEST(OrgRouter, WhatARoutedCallCarries) {
  // The file's text with each "$" doubled; undoubled, it reads back to the
  // very file.
  const json file = {{"services",
                      {{"web",
                        {{"image", "base"},
                         {"environment", {{"A", "$HOME"}, {"B", "$$"}, {"C", "${X:-y}"}, {"D", "5$"}}},
                         {"command", {"sh", "-c", "echo $1"}}}}}}};
  // A compose text given next to the file is replaced: what is sent must come from the file, not
  // from "old".
  const json sent = r::remote_arguments(
      "stack_deploy", {{"org", "acme"}, {"name", "web"}, {"file", file}, {"compose", "old"}}, t::session({}));
  EXPECT_FALSE(sent.contains("file"));
  ASSERT_TRUE(sent["compose"].is_string()) << sent;
  std::string text = sent["compose"];
  std::string undoubled;
  // Undoes the doubling and checks it on the way: each "$" must be followed by another, which is
  // skipped. "5$" was sent as "5$$" and comes back as "5$"; "$$" was sent as four and comes back
  // as two.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$') {
      ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '$') << text;
      ++i;
    }
    undoubled += text[i];
  }
  // Compares parsed values, not text, so the router is free in how it lays out the YAML.
  EXPECT_EQ(kyv_core::record::json::to_value(kyv_core::record::yaml::parse_tree(undoubled)), file) << text;
  EXPECT_EQ(sent["name"], "web");

  // Only stack_deploy's file is rewritten.
  const json other = r::remote_arguments("app_create", {{"file", file}}, t::session({}));
  EXPECT_EQ(other, json({{"file", file}}));

  // base_dir is a path on this host: dropped for those who may name one.
  struct Who {
    const char* what;
    mcp::Caller caller;
    bool kept;
  };
  // Only the local user and the superadmin lose the argument. A session keeps it even with the
  // platform admin flag set, as does a token.
  const Who whos[] = {{"local", t::local(), false},
                      {"superadmin", t::superadmin(), false},
                      {"session", t::session({{"acme", t::Role::Owner}}), true},
                      {"platform admin", t::session({}, true), true},
                      {"token", t::token({"deploy"}, {{"acme", t::Role::Member}}), true}};
  for (const auto& w : whos) {
    const json out = r::remote_arguments("stack_deploy", {{"name", "web"}, {"base_dir", "/srv/web"}}, w.caller);
    EXPECT_EQ(out.contains("base_dir"), w.kept) << w.what;
  }
  // Arguments that are not an object pass through unchanged.
  EXPECT_EQ(r::remote_arguments("sandbox_list", json::array({1}), t::local()), json::array({1}));

  // Four keys are dropped, server, placement, wait and delete_vm; whatever else the caller gave
  // stays.
  EXPECT_EQ(r::without_server({{"org", "acme"}, {"server", "a"}, {"placement", "local"}, {"wait", false},
                               {"delete_vm", true}, {"cpus", 2}}),
            json({{"org", "acme"}, {"cpus", 2}}));
  // Only keys of an object are removed; the same word as an array element or as the whole value is
  // left alone.
  EXPECT_EQ(r::without_server(json::array({"server"})), json::array({"server"}));
  EXPECT_EQ(r::without_server("server"), json("server"));
}

// The hook over a daemon whose fleet nobody answers for: what it refuses
// before asking any server.
class OrgRouterHook : public ::testing::Test {
 protected:
  // No daemon process runs: the hook is built over a Daemon filled in by hand. It shares d_ with
  // the test and looks up the fleet on each call, so a test can change d_->servers afterwards and
  // see the effect.
  OrgRouterHook() {
    d_->client.socket = sim_.socket();
    d_->state_dir = root_.path();
    d_->servers = fleet_in(root_.path());
    hook_ = r::route(d_);
  }
  // An empty optional means that the hook leaves the call to this host's handler; otherwise it
  // holds the hook's own answer or error.
  std::optional<mcp::CallResult> call(const std::string& tool, const json& args,
                                      const mcp::Caller& caller = t::local()) {
    const auto tl = mcp::Tool::make(tool, "", json::object(), [this](json, const mcp::Caller&) -> json {
      // Counts runs of the tool's handler. The hook must not run it itself, even for a call it
      // does not route.
      ++handled_;
      return "here";
    });
    return (*hook_)(tl, args, caller, kyv_server::audit::Origin{"rest", {}, {}, std::string("req-1")});
  }
  // Folds the three outcomes into one string to compare: not routed, answered, or the error as
  // "code: message", such as "not_found: server zed not found".
  static std::string refusal(const std::optional<mcp::CallResult>& r) {
    if (!r) return "(not routed)";
    if (*r) return "(answered " + r->value().dump() + ")";
    return r->error().code() + ": " + r->error().message();
  }

  kyv_test::Sim sim_;
  kyv_test::TempDir root_;
  std::shared_ptr<kyv_daemon::daemon::Daemon> d_ = std::make_shared<kyv_daemon::daemon::Daemon>();
  r::RouteHook hook_;
  int handled_ = 0;
};

TEST_F(OrgRouterHook, RefusesBeforeAnyServerIsAsked) {
  // Names the server the org runs on now, not the one asked for, so one text serves both attempts
  // to move acme.
  const std::string moving =
      "invalid: org acme runs on b; moving an org is not supported (docs/concepts/placement.md#moving-an-org: remove "
      "its workloads, delete it, create it again where it should run, restore its data)";
  struct Case {
    const char* tool;
    json args;
    std::string want;
  };
  // Besides exact texts, want may be "(error)", where any refusal will do, or "(not asked)",
  // explained below. A creation without an org means the default org, so it gets the same refusal
  // as naming it. Updating gamma to "local" is not a move, since it has no placement, and stays
  // with this host's handler; asking for server a is one and is refused.
  const Case cases[] = {
      {"org_update", {{"org", "acme"}, {"placement", "local"}}, moving},
      {"org_update", {{"org", "acme"}, {"server", "a"}}, moving},
      {"org_update", {{"org", "beta"}, {"placement", {{"vm", json::object()}}}}, "(not asked)"},
      {"org_update", {{"org", "acme"}, {"server", "b"}, {"placement", "local"}},
       "invalid: give placement or server, not both"},
      {"org_update", {{"org", "gamma"}, {"placement", "local"}}, "(not routed)"},
      {"org_update", {{"org", "gamma"}, {"server", "a"}},
       "invalid: org gamma runs on local; moving an org is not supported (docs/concepts/placement.md#moving-an-org: "
       "remove its workloads, delete it, create it again where it should run, restore its data)"},
      {"org_get", {{"org", "Gamma"}}, "(not routed)"},
      {"org_get", {{"org", "gamma"}}, "(not routed)"},
      {"org_create", {{"org", "acme"}, {"server", "a"}}, "already_exists: org acme already exists"},
      {"org_create", {{"org", "default"}, {"server", "a"}}, "invalid: the default org stays on the control plane"},
      {"org_create", {{"server", "a"}}, "invalid: the default org stays on the control plane"},
      {"org_create", {{"org", "Bad"}, {"server", "a"}}, "(error)"},
      {"org_create", {{"org", "gamma"}, {"server", "zed"}}, "not_found: server zed not found"},
      {"org_create", {{"org", "gamma"}, {"placement", {{"vm", {{"memory", "1GiB"}}}}}}, "(not routed)"},
      {"org_create", {{"org", "gamma"}, {"placement", {{"vm", json::object()}}}, {"cpus", 0}},
       "invalid: cpus must be at least 1 (\"none\" lifts the limit)"},
      {"org_create", {{"org", "gamma"}, {"placement", {{"vm", json::object()}}}, {"colour", "red"}}, "(error)"},
  };
  for (const auto& c : cases) {
    const auto got = call(c.tool, c.args);
    if (c.want == "(error)") {
      // Both halves matter: the hook must have taken the call, and its result must be an error.
      EXPECT_TRUE(got && !*got) << c.tool << " " << c.args.dump() << ": " << refusal(got);
    } else if (c.want == "(not asked)") {
      // The same placement: it would be forwarded, and nobody answers.
      ASSERT_TRUE(got && !*got) << c.args.dump();
      // beta already runs on its own VM, so asking for one is no move. The error then comes from
      // trying to reach that server and must not mention moving.
      EXPECT_EQ(got->error().message().find("moving"), std::string::npos) << refusal(got);
    } else {
      EXPECT_EQ(refusal(got), c.want) << c.tool << " " << c.args.dump();
    }
  }
  // Covers all the cases above, including those the hook left to this host.
  EXPECT_EQ(handled_, 0);
  // Nothing was placed by any of it.
  EXPECT_EQ(d_->servers->placements(),
            (std::map<OrgId, std::string>{{OrgId::parse("acme"), "b"}, {OrgId::parse("beta"), "vm-beta"}}));
  // A refused VM creation must leave no run record behind either.
  EXPECT_TRUE(d_->servers->runs().list().empty());

  // Without a fleet the hook answers nothing at all.
  d_->servers.reset();
  // Same hook, same cases: removing the fleet from d_ is enough to switch routing off.
  for (const auto& c : cases) EXPECT_EQ(refusal(call(c.tool, c.args)), "(not routed)") << c.tool;
}

TEST_F(OrgRouterHook, AHostWithoutVmSupportRefusesBeforeAnyRun) {
  // An incusd that names no drivers runs no VMs as far as this host knows.
  ASSERT_LT(sim_.request("POST", "/sim/server", R"({"environment": false})").status, 400);
  const auto got = call("org_create", {{"org", "gamma"}, {"placement", {{"vm", json::object()}}}});
  ASSERT_TRUE(got && !*got) << refusal(got);
  EXPECT_EQ(got->error().kind(), Kind::Invalid);
  // Only the start is compared, so the rest of the message may vary.
  EXPECT_TRUE(got->error().message().starts_with("a dedicated VM cannot be made here: incus on this host runs no VMs"))
      << got->error().message();
  EXPECT_TRUE(d_->servers->runs().list().empty());
}

TEST_F(OrgRouterHook, ARecordedServerOfTheVmNameMustBeThisOrgsVm) {
  if (!std::filesystem::exists("/dev/kvm")) GTEST_SKIP() << "this host has no /dev/kvm: no VM placement reaches the run";
  // The dedicated VM of an org is recorded as "vm-" plus its name, so gamma needs vm-gamma. This
  // record has that name but no VM data, so the router cannot take it for gamma's.
  servers::ServerRecord squatter;
  squatter.name = "vm-gamma";
  squatter.address = "127.0.0.1";
  squatter.port = 1;
  d_->servers->add_record(squatter);
  const auto got = call("org_create", {{"org", "gamma"}, {"placement", {{"vm", json::object()}}}});
  EXPECT_EQ(refusal(got), "already_exists: server vm-gamma exists and is not org gamma's dedicated VM");
  // The name is checked before a run is recorded, so the refusal leaves nothing to tidy up.
  EXPECT_TRUE(d_->servers->runs().list().empty());
}

TEST(OrgRouterFleet, AnUnauthenticatedOrAnonymousCallerIsNeverAssertedToAServer) {
  kyv_test::TempDir root;
  auto fleet = fleet_in(root.path());
  // The refusal names the caller by what is known of it: the peer address, or the email. Having an
  // email is not enough to be vouched for to a server.
  const std::pair<mcp::Caller, std::string> cases[] = {
      {t::unauthenticated(), "unauthenticated 203.0.113.5:40000 cannot act on server a"},
      {t::access("eve@example.com"), "eve@example.com cannot act on server a"},
  };
  for (const auto& [caller, want] : cases) {
    try {
      // Goes to the fleet directly, past the hook, so the check has to be in call() itself. Nobody
      // answers as a, so a check made after connecting would show up as another kind of error.
      fleet->call("a", "sandbox_list", json::object(), caller, OrgId::parse("acme"), std::nullopt);
      // Without this a call that throws nothing would pass unnoticed.
      ADD_FAILURE() << want;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Kind::Forbidden);
      EXPECT_EQ(e.message(), "forbidden: " + want);
    }
  }
}

TEST(OrgRouterFleet, PlacingForACreationRefusesAPlacedOrgBeforeTellingAnyServer) {
  kyv_test::TempDir root;
  auto fleet = fleet_in(root.path());
  // Server a answers nobody: had it been told, this would be a connection
  // error, not the refusal.
  try {
    fleet->place(OrgId::parse("acme"), "a", true);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::AlreadyExists);
    EXPECT_NE(e.message().find("org acme"), std::string::npos) << e.message();
  }
  // The refused attempt must leave the existing placement on b as it was.
  EXPECT_EQ(fleet->placement(OrgId::parse("acme")), "b");
}

}  // namespace
