// The sandbox tools through their registered handlers, against the
// simulated incusd with real guests, with each kind of caller.
#include "kyv_daemon/sandbox_tools.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "callers.h"
#include "kyv_core/lock.h"
#include "kyv_core/org/names.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/supervise.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/registry.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace {

using namespace kyv_daemon::daemon;
namespace t = kyv_daemon::testing;
using kyv_server::auth::Principal;
using kyv_server::auth::Role;
using nlohmann::json;

class SandboxTools : public ::testing::Test {
 protected:
  SandboxTools() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    auto dd = std::make_shared<Daemon>();
    dd->client.socket = sim.socket();
    dd->state_dir = state.path();
    kyv_core::org::names::ensure_default(dd->client, [](const std::string&) {});
    d = dd;
    tools = registry(d);
    sim.clear_log();
  }

  json call(const std::string& tool, json args, const Caller& caller = t::local()) const {
    const auto* found = tools->find(tool);
    if (!found) throw std::runtime_error("no tool " + tool);
    return (*found->handler)(std::move(args), caller);
  }
  std::string error(const std::string& tool, json args, const Caller& caller = t::local()) const {
    return kyv_test::message_of([&] { call(tool, std::move(args), caller); });
  }
  json create(const std::string& name, json extra = json::object(), const Caller& caller = t::local()) const {
    json args = {{"spec", {{"container_name", name}, {"image", "debian/12"}}}};
    args.update(extra);
    return call("sandbox_create", std::move(args), caller);
  }
  void seed(const std::string& name, json config, const std::string& status = "Running") const {
    sim.add_instance(name, "kyv-default", status, "container", {{"config", std::move(config)}});
  }
  json config_of(const std::string& name) const {
    return sim.get("/1.0/instances/" + name + "?project=kyv-default")["config"];
  }
  // Requests other than reads since the log was cleared.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& r : sim.log()) {
      std::string m = r["method"];
      if (m != "GET") out.push_back(m + " " + r["path"].get<std::string>());
    }
    return out;
  }

  kyv_test::Sim sim;
  kyv_test::TempDir state;
  kyv_test::ScopedEnv env;
  std::shared_ptr<const Daemon> d;
  std::shared_ptr<const kyv_server::server::mcp::Registry> tools;
};

TEST_F(SandboxTools, RegistrationOrderTitlesAndSchemas) {
  std::vector<std::string> names;
  for (const auto& tool : tools->tools) {
    if (tool.name.starts_with("sandbox_")) names.push_back(tool.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sandbox_create", "sandbox_list", "sandbox_exec", "sandbox_remove",
                                             "sandbox_extend", "sandbox_start", "sandbox_stop", "sandbox_logs",
                                             "sandbox_port_list", "sandbox_port_add", "sandbox_port_remove",
                                             "sandbox_device_remove"}));
  const json ro = {{"readOnlyHint", true}, {"openWorldHint", false}};
  const json changing = {{"destructiveHint", false}, {"openWorldHint", false}};
  const json destructive = {{"destructiveHint", true}, {"openWorldHint", false}};
  struct Case {
    std::string tool, title;
    json annotations;
    std::vector<std::string> required;
  };
  const std::vector<Case> cases = {
      {"sandbox_create", "Create a sandbox", changing, {"spec"}},
      {"sandbox_list", "List sandboxes", ro, {}},
      {"sandbox_exec", "Run a command in a sandbox", changing, {"name", "argv"}},
      {"sandbox_remove", "Remove a sandbox", destructive, {"name"}},
      {"sandbox_extend", "Extend a sandbox", changing, {"name"}},
      {"sandbox_start", "Start a sandbox", changing, {"name"}},
      {"sandbox_stop", "Stop a sandbox", changing, {"name"}},
      {"sandbox_logs", "A sandbox's logs", ro, {"name"}},
      {"sandbox_port_list", "List a sandbox's ports", ro, {"name"}},
      {"sandbox_port_add", "Publish a sandbox port", changing, {"name", "spec"}},
      {"sandbox_port_remove", "Unpublish a sandbox port", changing, {"name", "device"}},
      {"sandbox_device_remove", "Remove a sandbox device", destructive, {"name", "device"}},
  };
  for (const auto& c : cases) {
    const auto* tool = tools->find(c.tool);
    ASSERT_NE(tool, nullptr) << c.tool;
    EXPECT_EQ(tool->title, c.title);
    EXPECT_EQ(tool->annotations, c.annotations) << c.tool;
    const auto& schema = tool->input_schema;
    EXPECT_EQ(schema["required"], json(c.required)) << c.tool;
    EXPECT_TRUE(schema["required"].is_array()) << c.tool;
    EXPECT_EQ(schema["additionalProperties"], false) << c.tool;
    EXPECT_EQ(schema["properties"]["org"]["description"], "The org to act in (default: default).") << c.tool;
  }
  const auto* exec = tools->find("sandbox_exec");
  EXPECT_EQ(exec->input_schema["properties"]["argv"]["minItems"], 1);
  EXPECT_NE(exec->description.find("(no shell unless you run one: [\"sh\", \"-c\", \"...\"])"), std::string::npos);
  EXPECT_NE(tools->find("sandbox_create")->description.find("(port 443 by default, `*.example.com` for subdomains;"),
            std::string::npos);
  EXPECT_EQ(tools->find("sandbox_list")->input_schema["properties"]["kind"]["enum"],
            json({"sandbox", "workspace", "replica", "build"}));
  EXPECT_EQ(tools->find("sandbox_logs")->input_schema["properties"]["name"]["description"],
            "The sandbox, from sandbox_list.");
}

TEST_F(SandboxTools, ANameRegisteredTwiceStopsTheFamily) {
  kyv_server::server::mcp::Registry r;
  r.register_tool(kyv_server::server::mcp::Tool::make("sandbox_start", "taken", json::object(),
                                                      [](json, const Caller&) { return json(); }));
  EXPECT_NE(kyv_test::message_of([&] { tools::sandbox_tools(r, d, tools::Ann::standard()); }).find("sandbox_start"),
            std::string::npos);
  // What came before the clash stays; nothing after it is registered.
  EXPECT_NE(r.find("sandbox_extend"), nullptr);
  EXPECT_EQ(r.find("sandbox_stop"), nullptr);
  EXPECT_EQ(r.find("sandbox_port_list"), nullptr);
}

TEST_F(SandboxTools, ArgumentConventions) {
  struct Case {
    std::string tool;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sandbox_create", {{"org", 5}, {"spec", "x"}}, "bad arguments: org: invalid type: integer `5`, expected a string"},
      {"sandbox_exec", {{"org", "Bad Org"}, {"name", "x"}, {"argv", {"true"}}}, ""},
      {"sandbox_list", {{"org", 5}}, "bad arguments: org: invalid type: integer `5`, expected a string"},
      {"sandbox_extend", {{"name", "x"}, {"force", true}},
       "bad arguments: unknown argument `force`; expected one of `name`, `by`, `idle_timeout`, `org`"},
      {"sandbox_remove", {{"name", "x"}, {"force", true}}, "bad arguments: unknown argument `force`; expected one of `name`, `org`"},
      {"sandbox_list", {{"whatever", 1}},
       "bad arguments: unknown argument `whatever`; expected one of `labels`, `kind`, `org`"},
      {"sandbox_exec", {{"name", ""}, {"argv", {"true"}}}, "name is required"},
      {"sandbox_extend", json::object(), "bad arguments: missing field `name`"},
      {"sandbox_exec", {{"name", "x"}}, "bad arguments: missing field `argv`"},
      {"sandbox_stop", {{"name", "x"}, {"timeout", "601s"}}, "timeout is at most 10m"},
      {"sandbox_stop", {{"name", "x"}, {"timeout", "11m"}}, "timeout is at most 10m"},
      {"sandbox_list", {{"labels", nullptr}}, "bad arguments: labels: invalid type: null, expected a sequence"},
      {"sandbox_logs", {{"name", "x"}, {"since", "then"}},
       "since \"then\": want a duration like 10m or an RFC 3339 time like 2026-10-05T14:00:00Z"},
  };
  seed("x", json::object());
  for (const auto& c : cases) {
    std::string got = error(c.tool, c.args);
    if (c.error.empty()) {
      EXPECT_EQ(got.rfind("org name \"Bad Org\"", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.tool << " " << c.args.dump();
    }
  }
  // A refused key removed nothing.
  EXPECT_EQ(call("sandbox_remove", {{"name", "x"}}), json({{"ok", true}}));
}

TEST_F(SandboxTools, CreateLabelsDeadlinesAndAnswers) {
  const auto before = kyv_core::stack::now_secs();
  json out = create("box");
  EXPECT_EQ(out["info"]["name"], "box");
  EXPECT_EQ(out["info"]["status"], "Running");
  EXPECT_TRUE(out["report"]["created"].get<bool>());
  EXPECT_TRUE(out["log"].is_array());
  EXPECT_GE(out["expires_at"].get<std::uint64_t>(), before + 86'400);
  EXPECT_LE(out["expires_at"].get<std::uint64_t>(), kyv_core::stack::now_secs() + 86'400);
  EXPECT_EQ(out["idle_timeout"], 7200);
  EXPECT_NE(out["message"].get<std::string>().find(" and is deleted after 2h idle; sandbox_extend pushes it out."),
            std::string::npos)
      << out["message"];
  auto config = config_of("box");
  EXPECT_EQ(config["user.kyv.expires_at"], std::to_string(out["expires_at"].get<std::uint64_t>()));
  EXPECT_EQ(config["user.kyv.idle_timeout"], "7200");
  // The local user writes no owner; a remote caller is labelled.
  EXPECT_FALSE(config.contains("user.kyv.owner"));
  create("theirs", json::object(), t::session({{"default", Role::Member}}));
  EXPECT_EQ(config_of("theirs")["user.kyv.owner"], "mcp:ann@example.com");
  create("ops", json::object(), t::superadmin());
  EXPECT_EQ(config_of("ops")["user.kyv.owner"], "token:ops");

  struct Case {
    json extra;
    std::string error;
    json idle;
  };
  const std::vector<Case> cases = {
      {{{"expires", "30d"}}, "", 7200},
      {{{"expires", "31d"}}, "expiry \"31d\": between a second and 30 days", nullptr},
      {{{"expires", "0"}}, "expiry \"0\": between a second and 30 days", nullptr},
      {{{"idle_timeout", "59s"}}, "idle timeout \"59s\": between a minute and 30 days, or none", nullptr},
      {{{"idle_timeout", "60s"}}, "", 60},
      {{{"idle_timeout", "none"}}, "", nullptr},
      {{{"idle_timeout", "off"}}, "", nullptr},
      {{{"idle_timeout", "never"}}, "", nullptr},
  };
  for (const auto& c : cases) {
    if (!c.error.empty()) {
      EXPECT_EQ(kyv_test::message_of([&] { create("box", c.extra); }), c.error) << c.extra.dump();
      continue;
    }
    json again = create("box", c.extra);
    EXPECT_EQ(again["idle_timeout"], c.idle) << c.extra.dump();
    EXPECT_EQ(config_of("box")["user.kyv.idle_timeout"], c.idle.is_null() ? "0" : c.idle.dump()) << c.extra.dump();
    if (c.idle.is_null()) {
      EXPECT_EQ(again["message"].get<std::string>().find("idle"), std::string::npos) << again["message"];
    }
  }
}

TEST_F(SandboxTools, CreateReadsSpecsAsYamlOrObjects) {
  EXPECT_EQ(error("sandbox_create", {{"spec", "container_name: [unclosed"}}).rfind("spec: ", 0), 0u);
  EXPECT_NE(error("sandbox_create", {{"spec", "container_name: [unclosed"}}), "spec: data did not match any variant of untagged enum SpecArg");
  EXPECT_EQ(error("sandbox_create", {{"spec", {{"container_name", json::array()}}}}),
            "spec: data did not match any variant of untagged enum SpecArg");
  EXPECT_EQ(error("sandbox_create", {{"spec", 7}}), "spec: data did not match any variant of untagged enum SpecArg");
  EXPECT_EQ(error("sandbox_create", {{"spec", {{"image", "debian/12"}}}}), "spec needs container_name");
  json out = call("sandbox_create", {{"spec", "container_name: yam\nimage: debian/12\n"}, {"wait_ready", false}});
  EXPECT_EQ(out["info"]["name"], "yam");
}

TEST_F(SandboxTools, CreateRefusesWhatIsNotASandboxOfTheCaller) {
  seed("ws", {{"user.kyv.workspace", "dev"}});
  seed("rep", {{"user.kyv.stack", "shop"}});
  seed("bld", {{"user.kyv.build", "b1"}});
  seed("byhand", json::object());
  const Caller member = t::session({{"default", Role::Member}});
  const Caller anonymous = t::unauthenticated();
  struct Case {
    std::string name;
    const Caller* caller;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ws", &member, "ws is the org's workspace; pick another name"},
      {"ws", nullptr, "ws is the org's workspace; pick another name"},
      {"rep", nullptr,
       "rep belongs to stack shop; its controller would undo this (scale, redeploy or change the stack instead)"},
      {"rep", &member,
       "rep belongs to stack shop; its controller would undo this (scale, redeploy or change the stack instead)"},
      {"bld", &member, "bld is a build's machine; it goes when the build ends"},
      {"byhand", &anonymous, "sandbox byhand already exists"},
  };
  for (const auto& c : cases) {
    sim.clear_log();
    const Caller& who = c.caller ? *c.caller : t::local();
    EXPECT_EQ(kyv_test::message_of([&] { create(c.name, json::object(), who); }), c.error) << c.name;
    EXPECT_EQ(changes(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(SandboxTools, CreateEndsOnAFailedLookup) {
  sim.add_fault({{"kind", "error"}, {"path", "/1.0/instances/box"}, {"status", 500}, {"message", "boom"}});
  auto e = kyv_test::error_of([&] { create("box", json::object(), t::session({{"default", Role::Member}})); });
  EXPECT_NE(e.message().find("boom"), std::string::npos) << e.message();
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

TEST_F(SandboxTools, CreateChecksAgainUnderTheNameLock) {
  // Held the way another kyv would hold it; meanwhile the name becomes a
  // workspace.
  auto held = kyv_core::lock::NameLock::acquire("kyv-default", "box", std::chrono::seconds(5), nullptr);
  auto waiting = std::async(std::launch::async, [&] { return kyv_test::message_of([&] { create("box"); }); });
  // The create's checks before the lock are done once it asks incusd for
  // anything after its lookup of the name; only then does the name change.
  auto past_lookup = [&] {
    bool looked = false;
    for (const auto& r : sim.log()) {
      const std::string path = r["path"];
      if (looked && !path.starts_with("/1.0/instances/box")) return true;
      looked = looked || path.starts_with("/1.0/instances/box");
    }
    return false;
  };
  for (int i = 0; i < 4000 && !past_lookup(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(past_lookup());
  seed("box", {{"user.kyv.workspace", "dev"}}, "Stopped");
  sim.clear_log();
  { auto release = std::move(held); }
  EXPECT_EQ(waiting.get(), "box is the org's workspace; pick another name");
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(config_of("box")["user.kyv.workspace"], "dev");
}

TEST_F(SandboxTools, CreateSizesTheRootDiskOnlyInADiskLimitedProject) {
  create("plain", {{"wait_ready", false}});
  EXPECT_FALSE(sim.get("/1.0/instances/plain?project=kyv-default")["devices"]["root"].contains("size"));
  // incusd takes a disk limit only once every instance has a size.
  call("sandbox_remove", {{"name", "plain"}});
  ASSERT_EQ(sim.request("PATCH", "/1.0/projects/kyv-default", R"({"config": {"limits.disk": "50GiB"}})").status, 200);
  create("limited", {{"wait_ready", false}});
  EXPECT_EQ(sim.get("/1.0/instances/limited?project=kyv-default")["devices"]["root"]["size"], "10GiB");
  // A size of its own is kept.
  call("sandbox_create", {{"spec", {{"container_name", "own"}, {"image", "debian/12"},
                                    {"raw_devices", {{"root", {{"size", "3GiB"}}}}}}},
                          {"wait_ready", false}});
  EXPECT_EQ(sim.get("/1.0/instances/own?project=kyv-default")["devices"]["root"]["size"], "3GiB");
}

TEST_F(SandboxTools, ExecAnswersTheEndOfEachStream) {
  create("box");
  const std::string a262144 = "head -c 262144 /dev/zero | tr '\\0' a";
  struct Case {
    std::string script;
    std::size_t size;
    bool truncated;
    std::string starts;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {a262144, 262'144, false, "a", 0},
      {"printf b; " + a262144, 262'144, true, "a", 0},
      {"printf '\\303\\251'; head -c 262143 /dev/zero | tr '\\0' a", 262'143 + 3, true, "\xef\xbf\xbd", 0},
      {"echo hi; exit 3", 3, false, "hi", 3},
  };
  for (const auto& c : cases) {
    json out = call("sandbox_exec", {{"name", "box"}, {"argv", {"sh", "-c", c.script}}});
    EXPECT_EQ(out["exit_code"], c.exit_code) << c.script;
    EXPECT_EQ(out["truncated"], c.truncated) << c.script;
    const std::string text = out["stdout"];
    EXPECT_EQ(text.size(), c.size) << c.script;
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.script;
  }
  json io = call("sandbox_exec", {{"name", "box"},
                                  {"argv", {"sh", "-c", "cat; echo \"$GREETING\" >&2; pwd"}},
                                  {"stdin", "fed\n"},
                                  {"env", {{"GREETING", "hello"}}},
                                  {"cwd", "/tmp"}});
  EXPECT_EQ(io["stdout"], "fed\n/tmp\n");
  EXPECT_EQ(io["stderr"], "hello\n");
  EXPECT_EQ(error("sandbox_exec", {{"name", "box"}, {"argv", {"sleep", "5"}}, {"timeout", "1s"}}),
            "timed out after 1s and was killed");
  EXPECT_EQ(error("sandbox_exec", {{"name", "box"}, {"argv", {"true"}}, {"timeout", "soon"}}),
            "invalid duration \"soon\" (use e.g. 90s, 5m, 1h)");
  EXPECT_EQ(error("sandbox_exec", {{"name", "box"}, {"argv", {"true"}}}, t::unauthenticated()),
            "sandbox box not found");
  EXPECT_EQ(error("sandbox_exec", {{"name", "nothere"}, {"argv", {"true"}}}), "sandbox nothere not found");
  EXPECT_TRUE(d->workspaces->last_seen("kyv-default", "box").has_value());
}

TEST_F(SandboxTools, ExtendPushesDeadlinesForTheCreatorAndAdmins) {
  const Caller ann = t::session({{"default", Role::Member}});
  create("box", json::object(), ann);
  const std::uint64_t now = kyv_core::stack::now_secs();
  auto expires = [&] { return std::stoull(config_of("box")["user.kyv.expires_at"].get<std::string>()); };
  const std::uint64_t first = expires();
  json out = call("sandbox_extend", {{"name", "box"}}, ann);
  EXPECT_EQ(out["expires_at"], first + 86'400);
  EXPECT_EQ(expires(), first + 86'400);
  EXPECT_EQ(out["idle_timeout"], 7200);
  // Two days, or a second short of them when the clock ticked meanwhile.
  EXPECT_TRUE(out["message"] == "box now expires 2d from now." || out["message"] == "box now expires 1d 23h from now.")
      << out["message"];

  // Idle alone leaves the expiry; "none" writes "0".
  out = call("sandbox_extend", {{"name", "box"}, {"idle_timeout", "none"}}, ann);
  EXPECT_EQ(out["expires_at"], first + 86'400);
  EXPECT_EQ(out["idle_timeout"], nullptr);
  EXPECT_EQ(config_of("box")["user.kyv.idle_timeout"], "0");

  // A zero `by` still writes and marks activity.
  sim.clear_log();
  out = call("sandbox_extend", {{"name", "box"}, {"by", "0s"}}, ann);
  EXPECT_EQ(out["expires_at"], first + 86'400);
  EXPECT_EQ(changes().size(), 1u);

  // An expired sandbox extends from now.
  sim.request("PATCH", "/1.0/instances/box?project=kyv-default", R"({"config": {"user.kyv.expires_at": "100"}})");
  out = call("sandbox_extend", {{"name", "box"}, {"by", "1h"}}, ann);
  EXPECT_GE(out["expires_at"].get<std::uint64_t>(), now + 3600);
  EXPECT_LE(out["expires_at"].get<std::uint64_t>(), kyv_core::stack::now_secs() + 3600);

  sim.request("PATCH", "/1.0/instances/box?project=kyv-default",
              fmt::format(R"({{"config": {{"user.kyv.expires_at": "{}"}}}})", now + 29 * 86'400));
  sim.clear_log();
  EXPECT_EQ(error("sandbox_extend", {{"name", "box"}, {"by", "2d"}}, ann).rfind(
                "a sandbox lives at most 30 days from now; the most it can be extended by is 1d", 0),
            0u);
  EXPECT_EQ(changes(), std::vector<std::string>{});

  Principal bob = t::principal({{"default", Role::Member}});
  bob.user.email = "bob@example.com";
  EXPECT_EQ(error("sandbox_extend", {{"name", "box"}}, t::of(bob)),
            "forbidden: box was created by mcp:ann@example.com; its creator or the org's admins extend it");
  Principal admin = bob;
  admin.memberships = {{kyv_core::org::OrgId::parse("default"), Role::Admin}};
  EXPECT_EQ(call("sandbox_extend", {{"name", "box"}, {"by", "1m"}}, t::of(admin))["name"], "box");
  EXPECT_EQ(error("sandbox_extend", {{"name", "box"}}, t::access("e@example.com")),
            "forbidden: box was created by mcp:ann@example.com; its creator or the org's admins extend it");

  seed("ws", {{"user.kyv.workspace", "dev"}});
  seed("rep", {{"user.kyv.stack", "shop"}});
  EXPECT_EQ(error("sandbox_extend", {{"name", "ws"}}), "ws is a workspace, not a sandbox: it does not expire");
  EXPECT_EQ(error("sandbox_extend", {{"name", "rep"}}), "rep is a replica, not a sandbox: it does not expire");
  seed("bare", json::object());
  EXPECT_EQ(error("sandbox_extend", {{"name", "bare"}}, t::of(bob)),
            "forbidden: bare was created by someone else; its creator or the org's admins extend it");
}

TEST_F(SandboxTools, ExtendWaitsForTheNameLock) {
  create("box");
  auto held = kyv_core::lock::NameLock::acquire("kyv-default", "box", std::chrono::seconds(5), nullptr);
  auto extending = std::async(std::launch::async, [&] { return call("sandbox_extend", {{"name", "box"}}); });
  EXPECT_EQ(extending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(sim.requests("PATCH", "/1.0/instances/box").empty());
  { auto release = std::move(held); }
  EXPECT_EQ(extending.get()["name"], "box");
}

TEST_F(SandboxTools, RemoveGuardsReplicasAndWorkspaces) {
  seed("rep", {{"user.kyv.stack", "shop"}});
  seed("ws", {{"user.kyv.workspace", "dev"}});
  seed("bld", {{"user.kyv.build", "b1"}});
  const Caller ann = t::session({{"default", Role::Member}});
  create("annbox", json::object(), ann);
  EXPECT_EQ(error("sandbox_remove", {{"name", "rep"}}), "rep belongs to stack shop; scale or remove the stack instead");
  EXPECT_EQ(error("sandbox_remove", {{"name", "ws"}}), "ws is the org's workspace; workspace_delete removes it");
  EXPECT_EQ(call("sandbox_remove", {{"name", "bld"}}), json({{"ok", true}}));
  Principal bob = t::principal({{"default", Role::Member}});
  bob.user.email = "bob@example.com";
  EXPECT_EQ(call("sandbox_remove", {{"name", "annbox"}}, t::of(bob)), json({{"ok", true}}));
  EXPECT_TRUE(sim.request("GET", "/1.0/instances/annbox?project=kyv-default").status == 404);
  EXPECT_EQ(error("sandbox_remove", {{"name", "annbox"}}), "sandbox annbox not found");
}

TEST_F(SandboxTools, ListRowsReachAndFilters) {
  const auto now = kyv_core::stack::now_secs();
  seed("a-byhand", {{"user.team", "red"}, {"limits.cpu", "2"}, {"limits.memory", "1GiB"}});
  seed("b-rep", {{"user.kyv.stack", "shop"}, {"user.team", "blue"}, {"user.kyv.expires_at", "+5"}});
  seed("c-ws", {{"user.kyv.workspace", "dev"}, {"user.kyv.owner", "workspace"}, {"user.kyv.expires_at", "-5"}});
  seed("d-bld", {{"user.kyv.build", "b"}, {"user.kyv.owner", "mcp:ann@example.com"},
                 {"user.kyv.expires_at", "18446744073709551616"}, {"user.kyv.idle_timeout", "60"}});
  const Caller ann = t::session({{"default", Role::Member}});
  sim.clear_log();
  json rows = call("sandbox_list", json::object(), ann)["sandboxes"];
  EXPECT_EQ(sim.requests("GET", "/1.0/instances").size(), 1u);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["name"], "a-byhand");
  EXPECT_EQ(rows[0]["kind"], "sandbox");
  EXPECT_EQ(rows[0]["labels"], json({{"team", "red"}}));
  EXPECT_EQ(rows[0]["cpus"], "2");
  EXPECT_EQ(rows[0]["memory"], "1GiB");
  EXPECT_EQ(rows[0]["owner"], nullptr);
  EXPECT_EQ(rows[0]["mine"], false);
  EXPECT_EQ(rows[0]["last_active"], nullptr);
  for (const char* k : {"cpu_pct", "mem_bytes", "ip", "stack", "workspace", "expires_at", "idle_timeout"}) {
    EXPECT_EQ(rows[0][k], nullptr) << k;
  }
  EXPECT_GE(rows[0]["created_at"].get<std::int64_t>(), static_cast<std::int64_t>(now) - 60);
  EXPECT_EQ(rows[1]["kind"], "replica");
  EXPECT_EQ(rows[1]["stack"], "shop");
  EXPECT_EQ(rows[1]["expires_at"], 5);
  EXPECT_EQ(rows[2]["kind"], "workspace");
  EXPECT_EQ(rows[2]["workspace"], "dev");
  EXPECT_EQ(rows[2]["expires_at"], nullptr);
  EXPECT_EQ(rows[3]["kind"], "build");
  EXPECT_EQ(rows[3]["mine"], true);
  EXPECT_EQ(rows[3]["expires_at"], nullptr);
  EXPECT_EQ(rows[3]["idle_timeout"], 60);
  EXPECT_EQ(rows[0].size(), 19u);

  auto names = [&](const json& args, const Caller& caller) {
    std::vector<std::string> out;
    const json listed = call("sandbox_list", args, caller);
    for (const auto& r : listed["sandboxes"]) out.push_back(r["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    json args;
    const Caller* caller;
    V want;
  };
  const Caller anonymous = t::unauthenticated();
  const Caller edge = t::access("e@example.com");
  const std::vector<Case> cases = {
      {{{"kind", "replica"}}, &ann, V{"b-rep"}},
      {{{"kind", "workspace"}}, &ann, V{"c-ws"}},
      {{{"kind", "build"}}, &ann, V{"d-bld"}},
      {{{"kind", "sandbox"}}, &ann, V{"a-byhand"}},
      {{{"kind", "Sandbox"}}, &ann, V{}},
      {{{"labels", {"team"}}}, &ann, V{"a-byhand", "b-rep"}},
      {{{"labels", {"team=blue"}}}, &ann, V{"b-rep"}},
      {{{"labels", {"team="}}}, &ann, V{}},
      {{{"labels", {"kyv.stack"}}}, &ann, V{}},
      {{{"labels", {"team", "team=red"}}}, &ann, V{"a-byhand"}},
      {json::object(), &anonymous, V{"b-rep", "c-ws", "d-bld"}},
      {json::object(), &edge, V{"b-rep", "c-ws", "d-bld"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.args, *c.caller), c.want) << c.args.dump();
}

TEST(SandboxList, CreationTimesAndAges) {
  struct Case {
    std::string created_at;
    std::uint64_t now;
    json created, age;
  };
  const std::vector<Case> cases = {
      {"2026-10-05T14:00:00Z", 1'791'208'810, 1'791'208'800, 10},
      {"2026-10-05T14:00:00.999+00:00", 1'791'208'800, 1'791'208'800, 0},
      // Clock skew: a creation in the future is no negative age.
      {"2026-10-05T14:00:00Z", 1'791'208'000, 1'791'208'800, 0},
      {"yesterday", 1, nullptr, nullptr},
      {"", 1, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto [created, age] = created_and_age(c.created_at, c.now);
    EXPECT_EQ(created, c.created) << c.created_at;
    EXPECT_EQ(age, c.age) << c.created_at;
  }
}

TEST_F(SandboxTools, ListReachesEveryInstanceWithAnyInstance) {
  seed("byhand", json::object());
  seed("owned", {{"user.kyv.owner", "x"}});
  auto open = std::make_shared<Daemon>(*d);
  open->policy.any_instance = true;
  auto registry_of = [](std::shared_ptr<const Daemon> dd) { return registry(std::move(dd)); };
  auto listed = [&](const std::shared_ptr<const kyv_server::server::mcp::Registry>& r) {
    std::vector<std::string> out;
    const json answer = (*r->find("sandbox_list")->handler)(json::object(), t::unauthenticated());
    for (const auto& row : answer["sandboxes"]) out.push_back(row["name"]);
    return out;
  };
  EXPECT_EQ(listed(tools), std::vector<std::string>{"owned"});
  EXPECT_EQ(listed(registry_of(open)), (std::vector<std::string>{"byhand", "owned"}));
}

TEST_F(SandboxTools, ListShowsActivityAndDeadlines) {
  json made = create("box");
  json row = call("sandbox_list", json::object())["sandboxes"][0];
  EXPECT_TRUE(row["last_active"].is_number());
  EXPECT_LE(row["age_secs"].get<std::int64_t>(), 60);
  EXPECT_EQ(row["expires_at"], made["expires_at"]);
  EXPECT_EQ(row["idle_timeout"], 7200);
}

TEST_F(SandboxTools, StartStopAndTheirGuard) {
  create("box");
  seed("ws", {{"user.kyv.workspace", "dev"}});
  seed("rep", {{"user.kyv.stack", "shop"}});
  seed("bld", {{"user.kyv.build", "b1"}});
  struct Case {
    std::string tool, name, error;
  };
  const std::vector<Case> cases = {
      {"sandbox_start", "ws", "ws is the org's workspace; the workspace_* tools start it"},
      {"sandbox_stop", "ws", "ws is the org's workspace; the workspace_* tools stop it"},
      {"sandbox_stop", "rep",
       "rep belongs to stack shop; its controller would undo this (scale, redeploy or change the stack instead)"},
      {"sandbox_start", "bld", "bld is a build's machine; it goes when the build ends"},
      {"sandbox_start", "nothere", "sandbox nothere not found"},
  };
  for (const auto& c : cases) {
    sim.clear_log();
    EXPECT_EQ(error(c.tool, {{"name", c.name}}), c.error) << c.tool << " " << c.name;
    EXPECT_EQ(changes(), std::vector<std::string>{}) << c.name;
  }
  sim.clear_log();
  EXPECT_EQ(error("sandbox_stop", {{"name", "box"}, {"timeout", "601s"}}), "timeout is at most 10m");
  EXPECT_TRUE(sim.log().empty());
  EXPECT_EQ(call("sandbox_stop", {{"name", "box"}, {"timeout", "600s"}}), json({{"stopped", "box"}}));
  EXPECT_EQ(sim.get("/1.0/instances/box?project=kyv-default")["status"], "Stopped");
  sim.clear_log();
  EXPECT_EQ(call("sandbox_stop", {{"name", "box"}, {"force", true}}), json({{"stopped", "box"}}));
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(call("sandbox_start", {{"name", "box"}}), json({{"started", "box"}}));
  EXPECT_EQ(sim.get("/1.0/instances/box?project=kyv-default")["status"], "Running");
}

TEST_F(SandboxTools, LogsOfSupervisedServicesAndConsoles) {
  // Supervised the way a compose deployment supervises its services.
  const std::string yaml = "container_name: svc\nimage: debian/12\nrestart: always\n"
                           "command: [sh, -c, 'for i in 1 2 3; do echo line $i; done; exec sleep 300']\n";
  call("sandbox_create", {{"spec", yaml}});
  auto spec = kyv_core::record::from_yaml<kyv_core::spec::SandboxSpec>(yaml);
  kyv_core::supervise::install_with(kyv_core::sandbox::Sandbox::get(d->oc("default"), "svc"), "svc", spec, false, {},
                                    false);
  json logs;
  for (int i = 0; i < 500; ++i) {
    logs = call("sandbox_logs", {{"name", "svc"}});
    if (logs["logs"].get<std::string>().find("line 3") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(logs["source"], "kyv-svc.service");
  EXPECT_NE(logs["logs"].get<std::string>().find("line 3"), std::string::npos) << logs.dump();
  json one = call("sandbox_logs", {{"name", "svc"}, {"tail", 0}});
  const std::string last = one["logs"];
  EXPECT_LE(std::count(last.begin(), last.end(), '\n'), 1) << last;
  EXPECT_NE(last.find("line 3"), std::string::npos) << last;
  EXPECT_FALSE(last.empty());
  json recent = call("sandbox_logs", {{"name", "svc"}, {"since", "1h"}, {"tail", 100000}});
  EXPECT_EQ(recent["logs"].get<std::string>() + "\n", logs["logs"].get<std::string>());
  EXPECT_FALSE(recent.contains("note"));
  json future = call("sandbox_logs", {{"name", "svc"}, {"since", "2999-01-01T00:00:00Z"}});
  EXPECT_EQ(future["logs"], "");

  EXPECT_EQ(error("sandbox_logs", {{"name", "svc"}, {"service", "other"}}).empty(), false);
  create("quiet");
  EXPECT_EQ(error("sandbox_logs", {{"name", "quiet"}}),
            "quiet supervises no command (its spec has no `restart:`), so kyv keeps no log of it; sandbox_exec reads "
            "its files");
  EXPECT_EQ(kyv_test::message_of([] { tools::sandbox_ops::one_service("box", {"api", "worker"}); }),
            "box supervises api, worker; say which with `service`");

  // An OCI console: no timestamps, so the window is not applied.
  seed("oci", {{"volatile.container.oci", "true"}, {"user.kyv.stack", "shop"}});
  sim.append_console("oci", "boot\nready\nserving\n", "kyv-default");
  json console = call("sandbox_logs", {{"name", "oci"}, {"since", "10m"}, {"tail", 2}});
  EXPECT_EQ(console["source"], "console");
  EXPECT_EQ(console["logs"], "ready\nserving");
  EXPECT_EQ(console["note"],
            "since was not applied: an OCI image's console log has no timestamps, so all of its tail is shown");
}

TEST_F(SandboxTools, PortsAndDevices) {
  ASSERT_EQ(sim.request("PATCH", "/1.0/projects/kyv-default", R"({"config": {"restricted.devices.proxy": "allow"}})")
                .status,
            200);
  create("box");
  seed("rep", {{"user.kyv.stack", "shop"}});
  const json nic = {{"eth0", {{"type", "nic"}, {"nictype", "bridged"}, {"parent", "br0"}, {"name", "eth0"}}}};
  sim.add_instance("eg", "kyv-default", "Stopped", "container",
                   {{"config", {{"user.kyv.egress", "none"}}}, {"devices", nic}});
  sim.add_instance("nic", "kyv-default", "Stopped", "container", {{"devices", nic}});
  const int port = kyv_test::free_port();
  const std::string spec = fmt::format("127.0.0.1:{}:80", port);
  json added = call("sandbox_port_add", {{"name", "box"}, {"spec", spec}, {"device", "web"}});
  EXPECT_EQ(added, json({{"name", "box"}, {"listen", fmt::format("tcp:127.0.0.1:{}", port)}}));
  sim.clear_log();
  EXPECT_EQ(call("sandbox_port_add", {{"name", "box"}, {"spec", spec}, {"device", "web"}}), added);
  EXPECT_EQ(changes(), std::vector<std::string>{});
  json listed = call("sandbox_port_list", {{"name", "box"}});
  EXPECT_EQ(listed["ports"]["web"]["type"], "proxy");
  EXPECT_EQ(listed["ports"]["web"]["listen"], fmt::format("tcp:127.0.0.1:{}", port));
  EXPECT_FALSE(listed["ports"].contains("root"));

  // A taken host port is stepped past.
  json searched = call("sandbox_port_add", {{"name", "box"}, {"spec", spec}, {"search", 10}});
  EXPECT_NE(searched["listen"], added["listen"]);

  const Caller remote = t::session({{"default", Role::Member}});
  EXPECT_EQ(error("sandbox_port_add", {{"name", "box"}, {"spec", "0.0.0.0:8080:80"}}, remote).rfind(
                "refused for a remote caller: ", 0),
            0u);
  EXPECT_EQ(error("sandbox_port_add", {{"name", "rep"}, {"spec", spec}}),
            "rep belongs to stack shop; its controller would undo this (scale, redeploy or change the stack instead)");
  EXPECT_TRUE(call("sandbox_port_list", {{"name", "rep"}})["ports"].is_object());
  EXPECT_EQ(error("sandbox_port_remove", {{"name", "box"}, {"device", "root"}}), "proxy device root on box not found");
  EXPECT_EQ(error("sandbox_device_remove", {{"name", "box"}, {"device", "gpu0"}}),
            "device gpu0 on box (instance_get lists them) not found");
  EXPECT_EQ(error("sandbox_device_remove", {{"name", "box"}, {"device", "root"}}), "refusing to remove the root disk");
  EXPECT_EQ(call("sandbox_port_remove", {{"name", "box"}, {"device", "web"}}), json({{"name", "box"}, {"removed", "web"}}));
  EXPECT_FALSE(call("sandbox_port_list", {{"name", "box"}})["ports"].contains("web"));

  EXPECT_EQ(error("sandbox_device_remove", {{"name", "eg"}, {"device", "eth0"}}),
            "forbidden: eth0 is the sandbox's network, behind its egress policy; it stays as created");
  EXPECT_EQ(error("sandbox_device_remove", {{"name", "nic"}, {"device", "eth0"}}, remote),
            "forbidden: eth0 is the sandbox's network; it stays as created");
  EXPECT_EQ(call("sandbox_device_remove", {{"name", "nic"}, {"device", "eth0"}}),
            json({{"name", "nic"}, {"removed", "eth0"}}));
  EXPECT_FALSE(sim.get("/1.0/instances/nic?project=kyv-default")["devices"].contains("eth0"));
}

TEST_F(SandboxTools, ViewersReadButDoNotRun) {
  create("box");
  const Caller viewer = t::token({}, {{"default", Role::Viewer}});
  auto authorized = [&](const std::string& tool, const json& args) {
    return kyv_test::message_of([&] { authorize_call(viewer, *tools->find(tool), args, std::nullopt, false); });
  };
  EXPECT_EQ(authorized("sandbox_logs", {{"name", "box"}}), "(no error)");
  EXPECT_EQ(authorized("sandbox_port_list", {{"name", "box"}}), "(no error)");
  EXPECT_EQ(authorized("sandbox_list", json::object()), "(no error)");
  EXPECT_EQ(authorized("sandbox_exec", {{"name", "box"}, {"argv", {"true"}}}).rfind("forbidden: ", 0), 0u);
  EXPECT_TRUE(call("sandbox_port_list", {{"name", "box"}}, viewer)["ports"].is_object());
}

}  // namespace
