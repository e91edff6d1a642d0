// The server tools in process: registration, who is admitted in which
// order of checks, server_add's argument rules up to the bootstrap, the
// allow-from suggestion and the background run threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "callers.h"
#include "kyv_core/error.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/server_tools.h"
#include "kyv_server/servers.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace st = kyv_daemon::daemon::server_tools;
namespace t = kyv_daemon::testing;
namespace prov = kyv_server::servers::provision;
using kyv_core::error::Error;
using kyv_server::server::mcp::Caller;
using nlohmann::json;

constexpr const char* kNotAdmin = "servers are for platform admins";
constexpr const char* kOnAgent = "this daemon is an agent: servers are managed on its control plane";
constexpr const char* kSelfBinary = "self_binary installs this daemon's own build: drop kyv_binary and version";
const std::vector<std::string> kTools = {"server_add",  "server_list",   "server_provision_get",
                                         "server_show", "server_remove", "server_rotate_cert"};

struct Outcome {
  std::string message;
  kyv_core::error::Kind kind = kyv_core::error::Kind::Invalid;
  bool ok = false;
  json value;
};

class ServerTools : public ::testing::Test {
 protected:
  ServerTools() {
    fleet_d->servers = kyv_server::servers::Servers::open(root.path());
    fleet_d->state_dir = root.path();
    agent_d->state_dir = root.path();
    fleet_r = kyv_daemon::daemon::registry(fleet_d);
    agent_r = kyv_daemon::daemon::registry(agent_d);
  }

  static Outcome call(const kyv_server::server::mcp::Registry& r, const std::string& tool, json args,
                      const Caller& c) {
    const auto* tl = r.find(tool);
    if (!tl) throw std::runtime_error("no tool " + tool);
    try {
      return {"", kyv_core::error::Kind::Invalid, true, (*tl->handler)(std::move(args), c)};
    } catch (const Error& e) {
      return {e.message(), e.kind(), false, nullptr};
    }
  }
  Outcome fleet(const std::string& tool, json args, const Caller& c) { return call(*fleet_r, tool, std::move(args), c); }

  kyv_test::TempDir root;
  std::shared_ptr<kyv_daemon::daemon::Daemon> fleet_d = std::make_shared<kyv_daemon::daemon::Daemon>();
  std::shared_ptr<kyv_daemon::daemon::Daemon> agent_d = std::make_shared<kyv_daemon::daemon::Daemon>();
  std::shared_ptr<const kyv_server::server::mcp::Registry> fleet_r, agent_r;
};

TEST_F(ServerTools, RegisteredInOrderWithoutOrgAndWithTheirAnnotations) {
  std::vector<std::string> names;
  for (const auto& tool : fleet_r->tools)
    if (tool.name.starts_with("server_") && tool.name != "server_status") names.push_back(tool.name);
  ASSERT_GE(names.size(), kTools.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), kTools);
  const std::map<std::string, std::pair<std::string, json>> want = {
      {"server_add", {"Add a server", {{"destructiveHint", false}, {"openWorldHint", true}}}},
      {"server_list", {"List servers", {{"readOnlyHint", true}, {"openWorldHint", false}}}},
      {"server_provision_get", {"Follow a server being added", {{"readOnlyHint", true}, {"openWorldHint", false}}}},
      {"server_show", {"Show a server", {{"readOnlyHint", true}, {"openWorldHint", false}}}},
      {"server_remove", {"Remove a server", {{"destructiveHint", true}, {"openWorldHint", false}}}},
      {"server_rotate_cert",
       {"Rotate a server's certificate", {{"destructiveHint", false}, {"openWorldHint", true}}}},
  };
  for (const auto& [name, w] : want) {
    const auto* tool = fleet_r->find(name);
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ(tool->title, w.first) << name;
    EXPECT_EQ(tool->annotations, w.second) << name;
    // The fleet acts in no org; the org a call on an org's path carries is
    // taken, and published as every tool's.
    EXPECT_EQ(tool->input_schema["properties"]["org"]["type"], "string") << name;
    EXPECT_EQ(tool->input_schema["additionalProperties"], false) << name;
  }
  // The upgrade comes right after the six, with no required argument.
  ASSERT_GE(names.size(), 7u);
  EXPECT_EQ(names[6], "server_upgrade");
  const auto* up = fleet_r->find("server_upgrade");
  EXPECT_EQ(up->title, "Upgrade servers");
  EXPECT_EQ(up->annotations, json({{"destructiveHint", false}, {"openWorldHint", true}}));
  EXPECT_EQ(up->input_schema["properties"].size(), 5u);
  EXPECT_EQ(up->input_schema["required"], json::array());
  const auto& add = fleet_r->find("server_add")->input_schema;
  EXPECT_EQ(add["properties"].size(), 14u);
  EXPECT_EQ(add["required"], json({"name", "ssh"}));
  EXPECT_EQ(fleet_r->find("server_show")->input_schema["required"], json({"name"}));
}

// Every caller kind on both daemons, with readable and unreadable
// arguments: the first refusal in each tool's own order of checks.
TEST_F(ServerTools, AdmissionRefusesInEachToolsOrder) {
  struct Who {
    const char* label;
    Caller caller;
    bool admitted;
  };
  const std::vector<Who> callers = {
      {"local", t::local(), true},
      {"superadmin", t::superadmin(), true},
      {"platform admin", t::session({}, true), true},
      {"member", t::session({{"acme", t::Role::Owner}}), false},
      {"edge identity", t::access("ann@example.com"), false},
      {"unauthenticated", t::unauthenticated(), false},
  };
  // Good arguments stop just past admission (server_add on its
  // self_binary rule, the others on the missing server).
  const std::map<std::string, std::pair<json, json>> args = {
      {"server_add",
       {{{"name", "web-1"}, {"ssh", "root@127.0.0.1"}, {"self_binary", true}, {"version", "1.8.0"}},
        {{"name", 5}, {"ssh", "root@127.0.0.1"}}}},
      {"server_list", {json::object(), json::object()}},
      {"server_provision_get", {{{"name", "web-1"}}, {{"name", 5}}}},
      {"server_show", {{{"name", "web-1"}}, {{"name", 5}}}},
      {"server_remove", {{{"name", "web-1"}}, {{"name", 5}}}},
      {"server_rotate_cert", {{{"name", "web-1"}}, {{"name", 5}}}},
      {"server_upgrade", {{{"name", "web-1"}}, {{"server", "web-1"}}}},
  };
  const std::map<std::string, std::vector<std::string>> order = {
      {"server_add", {"fleet", "args"}},          {"server_show", {"fleet", "args"}},
      {"server_list", {"fleet"}},                 {"server_provision_get", {"args", "fleet"}},
      {"server_remove", {"args", "fleet"}},       {"server_rotate_cert", {"args", "fleet"}},
      {"server_upgrade", {"fleet", "args"}},
  };
  auto tools = kTools;
  tools.push_back("server_upgrade");
  for (const auto& tool : tools) {
    for (const auto& who : callers) {
      for (bool on_agent : {false, true}) {
        for (bool bad : {false, true}) {
          const json a = bad ? args.at(tool).second : args.at(tool).first;
          const auto got = call(on_agent ? *agent_r : *fleet_r, tool, a, who.caller);
          const std::string where = fmt::format("{} by {} on {} with {} arguments", tool, who.label,
                                                on_agent ? "an agent" : "a fleet", bad ? "bad" : "good");
          std::string want;
          if (!who.admitted) {
            want = kNotAdmin;
          } else {
            for (const auto& check : order.at(tool)) {
              if (check == "fleet" && on_agent) want = kOnAgent;
              if (check == "args" && bad) want = "bad arguments: ";
              if (!want.empty()) break;
            }
          }
          if (want == kNotAdmin) {
            EXPECT_EQ(got.message, Error::forbidden(want).message()) << where;
            EXPECT_EQ(got.kind, kyv_core::error::Kind::Forbidden) << where;
          } else if (want == kOnAgent) {
            EXPECT_EQ(got.message, want) << where;
            EXPECT_EQ(got.kind, kyv_core::error::Kind::Invalid) << where;
          } else if (!want.empty()) {
            EXPECT_TRUE(got.message.starts_with(want)) << where << ": " << got.message;
          } else {
            EXPECT_NE(got.message, kNotAdmin) << where;
            EXPECT_NE(got.message, kOnAgent) << where;
            EXPECT_FALSE(got.message.starts_with("bad arguments")) << where << ": " << got.message;
          }
        }
      }
    }
  }
}

TEST_F(ServerTools, AddReadsItsArgumentsBeforeAnyBootstrap) {
  const Caller admin = t::session({}, true);
  const json base = {{"name", "web-1"}, {"ssh", "root@127.0.0.1"}};
  auto with = [&](json extra) {
    json a = base;
    a.update(extra);
    return a;
  };
  const std::string remote_paths =
      Error::forbidden("key and kyv_binary are paths on the control plane's host: local CLI only (send ssh_key)")
          .message();
  struct Case {
    const char* label;
    json args;
    Caller caller;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key from a token", with({{"key", "/root/.ssh/id"}}), admin, remote_paths},
      {"kyv_binary from a token", with({{"kyv_binary", "/usr/bin/kyv"}, {"ssh_key", "k"}}), admin, remote_paths},
      // Accepted from the local caller: the next rule answers.
      {"key locally", with({{"key", "/root/.ssh/id"}, {"self_binary", true}, {"version", "1.8.0"}}), t::local(),
       kSelfBinary},
      {"ssh_key from a token", with({{"ssh_key", "k"}, {"self_binary", true}, {"version", "1.8.0"}}), admin,
       kSelfBinary},
      {"self_binary with kyv_binary", with({{"self_binary", true}, {"kyv_binary", "/k"}}), t::local(), kSelfBinary},
      {"positional form", json::array({"web-1", "root@127.0.0.1", nullptr, nullptr, "k", nullptr, nullptr, nullptr,
                                       nullptr, "1.8.0", true, nullptr, nullptr}),
       admin, kSelfBinary},
  };
  for (const auto& c : cases) {
    const auto got = fleet("server_add", c.args, c.caller);
    EXPECT_EQ(got.message, c.want) << c.label;
  }
  // The org a call on an org's path carries changes nothing: the next rule
  // answers.
  EXPECT_EQ(fleet("server_add", with({{"org", "acme"}}), admin).message, "pass exactly one of key or ssh_key");
  // An ssh_key's bad type never shows the value.
  const auto secret = fleet("server_add", with({{"ssh_key", json::array({"PRIVATE-KEY"})}}), admin);
  EXPECT_EQ(secret.message.find("PRIVATE-KEY"), std::string::npos) << secret.message;
  // A bad name is the fleet's refusal, before any run.
  EXPECT_FALSE(fleet("server_add", {{"name", "1web"}, {"ssh", "root@h"}, {"ssh_key", "k"}}, admin).ok);
  EXPECT_EQ(fleet("server_provision_get", {{"name", "1web"}}, admin).kind, kyv_core::error::Kind::NotFound);
}

// server_upgrade's argument rules, each answered before any agent is asked.
TEST_F(ServerTools, UpgradeReadsItsArgumentsInOrder) {
  const Caller admin = t::session({}, true);
  const std::string which = "give a server's name, or all: true";
  const std::string local_only =
      Error::forbidden("kyv_binary is a path on the control plane's host: local CLI only (or give a release version)")
          .message();
  struct Case {
    const char* label;
    json args;
    Caller caller;
    std::string want;  // empty: answered {"servers": [], "failed": 0}
  };
  const std::vector<Case> cases = {
      {"nothing", json::object(), admin, which},
      {"name and all", {{"name", "web-1"}, {"all", true}}, admin, which},
      {"all false alone", {{"all", false}}, admin, which},
      {"all on an empty fleet", {{"all", true}}, admin, ""},
      {"all false with a name", {{"all", false}, {"name", "web-1"}}, admin,
       Error::not_found("server web-1").message()},
      // The remote path is refused before the conflict with version.
      {"kyv_binary from a token", {{"name", "web-1"}, {"kyv_binary", "/k"}, {"version", "1.8.0"}}, admin, local_only},
      {"both from the local caller", {{"name", "web-1"}, {"kyv_binary", "/k"}, {"version", "1.8.0"}}, t::local(),
       "give version or kyv_binary, not both"},
      {"kyv_binary from a superadmin", {{"all", true}, {"kyv_binary", "/k"}}, t::superadmin(), ""},
  };
  for (const auto& c : cases) {
    const auto got = fleet("server_upgrade", c.args, c.caller);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok) << c.label << ": " << got.message;
      EXPECT_EQ(got.value, json({{"servers", json::array()}, {"failed", 0}})) << c.label;
    } else {
      EXPECT_EQ(got.message, c.want) << c.label;
    }
  }
  const auto unknown = fleet("server_upgrade", {{"server", "web-1"}}, admin);
  EXPECT_TRUE(unknown.message.starts_with("bad arguments: ")) << unknown.message;
  EXPECT_NE(unknown.message.find("server"), std::string::npos) << unknown.message;
}

TEST_F(ServerTools, AKeyMistakeFailsTheRunWhichStaysListed) {
  const Caller local = t::local();
  for (const json& keys : {json::object(), json{{"key", "/k"}, {"ssh_key", "k"}}}) {
    json a = {{"name", "web-1"}, {"ssh", "root@127.0.0.1"}, {"kyv_binary", "/usr/bin/kyv"}};
    a.update(keys);
    const auto got = fleet("server_add", a, local);
    EXPECT_EQ(got.message, "pass exactly one of key or ssh_key") << keys;
    EXPECT_EQ(got.kind, kyv_core::error::Kind::Invalid);
    const auto run = fleet("server_provision_get", {{"name", "web-1"}}, local);
    ASSERT_TRUE(run.ok) << run.message;
    EXPECT_EQ(run.value["state"], "failed");
    EXPECT_EQ(run.value["error"], "pass exactly one of key or ssh_key");
    EXPECT_EQ(run.value["kind"], "ssh");
    // What was asked, defaults applied, without keys, paths or wait.
    EXPECT_EQ(run.value["request"], json({{"name", "web-1"},
                                          {"ssh", "root@127.0.0.1"},
                                          {"ssh_port", 22},
                                          {"address", nullptr},
                                          {"agent_port", 7443},
                                          {"allow_from", json::array()},
                                          {"version", nullptr},
                                          {"self_binary", false},
                                          {"public_ingress", false}}));
  }
  const auto listed = fleet("server_list", json::object(), local);
  ASSERT_TRUE(listed.ok) << listed.message;
  ASSERT_EQ(listed.value["provisions"].size(), 1u);
  EXPECT_EQ(listed.value["provisions"][0]["state"], "failed");
  EXPECT_EQ(listed.value["servers"], json::array());
  EXPECT_TRUE(listed.value["dedicated_vm"].contains("supported"));
  EXPECT_TRUE(listed.value["suggested_allow_from"].is_array());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(root.path() / "servers" / "bootstrap-key-web-1", ec));

  const auto none = fleet("server_provision_get", {{"name", "web-2"}}, local);
  EXPECT_EQ(none.message, "no server web-2 being added");
  EXPECT_EQ(none.kind, kyv_core::error::Kind::NotFound);
  EXPECT_EQ(fleet("server_show", {{"name", "web-2"}}, local).kind, kyv_core::error::Kind::NotFound);
  EXPECT_TRUE(fleet("server_show", {{"name", "web-2"}, {"extra", 1}}, local)
                  .message.starts_with("bad arguments: unknown argument `extra`"));
}

TEST(SuggestedAllowFrom, ClassifiesTheRouteSources) {
  const std::string priv = "default route (private: behind NAT, a box on the internet sees your public address instead)";
  struct Case {
    std::optional<std::string> def, tail;
    json want;
  };
  using O = std::optional<std::string>;
  const std::vector<Case> cases = {
      {O("203.0.113.9"), std::nullopt, json::array({{{"address", "203.0.113.9"}, {"via", "default route"}}})},
      {O("10.0.0.1"), std::nullopt, json::array({{{"address", "10.0.0.1"}, {"via", priv}}})},
      {O("172.16.0.1"), std::nullopt, json::array({{{"address", "172.16.0.1"}, {"via", priv}}})},
      {O("172.31.255.255"), std::nullopt, json::array({{{"address", "172.31.255.255"}, {"via", priv}}})},
      {O("172.15.0.1"), std::nullopt, json::array({{{"address", "172.15.0.1"}, {"via", "default route"}}})},
      {O("172.32.0.1"), std::nullopt, json::array({{{"address", "172.32.0.1"}, {"via", "default route"}}})},
      {O("192.168.1.20"), std::nullopt, json::array({{{"address", "192.168.1.20"}, {"via", priv}}})},
      {std::nullopt, O("100.64.0.1"), json::array({{{"address", "100.64.0.1"}, {"via", "tailnet"}}})},
      {std::nullopt, O("100.127.255.1"), json::array({{{"address", "100.127.255.1"}, {"via", "tailnet"}}})},
      {std::nullopt, O("100.63.0.1"), json::array()},
      {std::nullopt, O("100.128.0.1"), json::array()},
      {O("100.100.1.1"), O("100.100.1.1"), json::array({{{"address", "100.100.1.1"}, {"via", "default route"}}})},
      {O("127.0.0.1"), O("0.0.0.0"), json::array()},
      {O("0.0.0.0"), std::nullopt, json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(st::suggested_allow_from(c.def, c.tail), c.want) << c.def.value_or("-") << " " << c.tail.value_or("-");
  }
  // No route to a loopback target's source is ever suggested.
  EXPECT_FALSE(st::route_source("127.0.0.1:53"));
  EXPECT_FALSE(st::route_source("no-such-host.invalid:53"));
}

std::string thread_names() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string n;
    std::getline(in, n);
    out += n + "\n";
  }
  return out;
}

TEST(Provisions, RunsOnANamedThreadAndShutdownInterruptsWhatIsLeft) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  st::Provisions p;
  auto quick = prov::Provision::make("quick", prov::Kind::Ssh, std::nullopt, json::object());
  p.spawn(quick, [] { return json{{"ok", true}}; });
  ASSERT_TRUE(kyv_test::eventually([&] { return !quick.running(); }));
  EXPECT_EQ(quick.view().state, prov::RunState::Done);

  auto failing = prov::Provision::make("failing", prov::Kind::Ssh, std::nullopt, json::object());
  p.spawn(failing, []() -> json { throw Error::invalid("the box said no"); });
  ASSERT_TRUE(kyv_test::eventually([&] { return !failing.running(); }));
  EXPECT_EQ(failing.view().error, "the box said no");

  auto slow = prov::Provision::make("slow", prov::Kind::Ssh, std::nullopt, json::object());
  p.spawn(slow, [gate] {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->open; });
    return json{{"late", true}};
  });
  ASSERT_TRUE(kyv_test::eventually([] { return thread_names().find("kyv-provision-s") != std::string::npos; }))
      << thread_names();
  EXPECT_FALSE(p.shutdown(std::chrono::milliseconds(50)));
  EXPECT_EQ(slow.view().state, prov::RunState::Failed);
  EXPECT_EQ(slow.view().error, "interrupted: the daemon stopped during it");
  // Its late end changes nothing.
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(kyv_test::eventually([] { return thread_names().find("kyv-provision-s") == std::string::npos; }));
  EXPECT_EQ(slow.view().state, prov::RunState::Failed);

  // After shutdown nothing starts.
  auto after = prov::Provision::make("after", prov::Kind::Ssh, std::nullopt, json::object());
  p.spawn(after, [] { return json::object(); });
  EXPECT_EQ(after.view().error, "interrupted: the daemon stopped during it");
  EXPECT_EQ(p.threads(), 0u);
}

TEST(Provisions, AThreadThatCannotStartFailsTheRunAtOnce) {
  st::Provisions p([](std::string, std::function<void()>) -> std::unique_ptr<kyv_daemon::daemon::OwnedThread> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no threads");
  });
  auto run = prov::Provision::make("web-1", prov::Kind::Ssh, std::nullopt, json::object());
  p.spawn(run, [] { return json::object(); });
  EXPECT_EQ(run.view().state, prov::RunState::Failed);
  EXPECT_TRUE(run.view().error->starts_with("start the provisioning thread: ")) << *run.view().error;
  EXPECT_TRUE(p.shutdown(std::chrono::milliseconds(10)));
}

}  // namespace
