// kyv tui end to end on a pseudo-terminal: the Python driver feeds what the
// program writes into a terminal emulator, and these cases assert what a
// person would see, against the simulator and a stand-in for the daemon's
// stack tools.
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/metrics.h"
#include "kyv_core/process.h"
#include "kyv_daemon/serve_support.h"
#include "stand_in.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json sample_json(const kyv_core::metrics::InstanceSample& s) {
  json j{{"name", s.name},       {"status", s.status},   {"kind", s.kind},        {"image", s.image},
         {"created_at", s.created_at}, {"project", s.project}, {"labels", s.labels}, {"cpu_history", s.cpu_history},
         {"net_rx_bytes", s.net_rx_bytes ? json(*s.net_rx_bytes) : json(nullptr)}};
  j["ip"] = s.ip ? json(*s.ip) : json(nullptr);
  j["cpu_pct"] = s.cpu_pct ? json(*s.cpu_pct) : json(nullptr);
  j["mem_bytes"] = s.mem_bytes ? json(*s.mem_bytes) : json(nullptr);
  j["disk_bytes"] = s.disk_bytes ? json(*s.disk_bytes) : json(nullptr);
  return j;
}

json service(const std::string& name, int replicas, int healthy, const std::string& state) {
  json instances = json::array();
  for (int i = 1; i <= replicas; ++i) {
    instances.push_back({{"name", fmt::format("{}-{}", name, i)}, {"slot", i}, {"status", "Running"},
                         {"health", "healthy"}, {"ip", nullptr}, {"cpu_pct", nullptr}, {"cpu_history", json::array()}});
  }
  return {{"service", name},     {"image", "images:debian/12"}, {"rev", "r1"},  {"replicas", replicas},
          {"running", replicas}, {"healthy", healthy},          {"state", state}, {"instances", instances},
          {"ports", json::array()}, {"checked_at", 0}};
}

class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pyte = kyv_core::process::run_collected({KYV_PYTHON, "-c", "import pyte"});
    if (!pyte || pyte->status != 0) GTEST_SKIP() << "the terminal emulator python3-pyte is missing (scripts/install-deps)";
    sim.add_instance("dev1", "default", "Running");
    sim.add_instance("old", "default", "Stopped");
    sim.add_instance("agent1", "default", "Running", "container", json{{"config", {{"user.kyv.owner", "mcp"}}}});
    sim.add_instance("web-api-1", "default", "Running", "container", json{{"config", {{"user.kyv.stack", "web"}}}});
    sim.create_project("kyv-acme");
    sim.add_instance("tool1", "kyv-acme", "Running");
    daemon.answer("server_status", json::object());
    daemon.answer_with("overview", [this](const json&) {
      kyv_core::client::Client c;
      c.socket = sim.socket();
      auto sample = sampler.sample(c);
      json sandboxes = json::array();
      for (const auto& s : sample.instances) {
        if (!s.labels.contains("kyv.stack")) sandboxes.push_back(sample_json(s));
      }
      json rollout{{"to_rev", "r2"}, {"order", "start-first"}, {"parallelism", 1}, {"done", 1}, {"total", 2},
                   {"started_at", 1}, {"slots", json::array()}};
      json shop = service("cart", 2, 1, "updating");
      shop["rollout"] = rollout;
      return json{{"kyv", "1.8.0"},
                  {"host", {{"hostname", "testhost"}, {"cpus", 4}, {"cpu_pct", 12.5}, {"cpu_history", {10, 20, 30}},
                            {"mem_used", 1 << 30}, {"mem_total", 4ll << 30}, {"disk_used", 5ll << 30},
                            {"disk_total", 50ll << 30}, {"load1", 0.42}}},
                  {"sampled_at", 0},
                  {"stacks",
                   {{{"name", "web"}, {"org", "default"}, {"deployed_at", 1}, {"has_previous", false},
                     {"converged", true}, {"services", {service("web-api", 2, 2, "converged")}}},
                    {{"name", "shop"}, {"org", "acme"}, {"converged", false}, {"services", {shop}}}}},
                  {"sandboxes", sandboxes},
                  {"events_seq", 0}};
    });
    // A live feed: one event a second, held open while nothing is new.
    daemon.answer_with("events", [start = std::chrono::steady_clock::now()](const json& args) {
      auto seq_now = [&] {
        return static_cast<std::uint64_t>((std::chrono::steady_clock::now() - start) / 1s) + 1;
      };
      std::uint64_t since = args.value("since", 0ull);
      if (seq_now() <= since) std::this_thread::sleep_for(1s);
      json events = json::array();
      for (std::uint64_t s = since + 1; s <= seq_now(); ++s) {
        events.push_back({{"seq", s}, {"at", 0}, {"stack", "web"}, {"service", "web-api"}, {"kind", "x"},
                          {"level", s % 2 ? "info" : "warn"}, {"message", fmt::format("tick {}", s)}});
      }
      return json{{"seq", seq_now()}, {"events", events}};
    });
  }

  json drive(json script, bool with_daemon = true) {
    json env = {{"INCUS_SOCKET", sim.socket().string()},
                {"KYV_SERVE_SOCKET", with_daemon ? daemon.socket().string() : (dir.path() / "none.sock").string()},
                {"NO_COLOR", nullptr},
                // A C locale: the dashboard switches its character type to UTF-8 itself.
                {"LANG", "C"},
                {"LC_ALL", nullptr},
                {"LC_CTYPE", nullptr}};
    json extra = script.value("env", json::object());
    for (auto& [k, v] : extra.items()) env[k] = v;
    script["env"] = env;
    auto path = dir.path() / "script.json";
    std::ofstream(path) << script.dump();
    auto done = kyv_core::process::run_collected(
        {KYV_PYTHON, std::string(KYV_SOURCE_DIR) + "/tests/kyv_tui/tui_pty.py", KYV_BINARY, path.string()});
    EXPECT_TRUE(done);
    if (!done) return json::object();
    EXPECT_EQ(done->status, 0) << done->err;
    json r = json::parse(done->out, nullptr, false);
    EXPECT_FALSE(r.is_discarded()) << done->out << done->err;
    if (r.is_discarded()) return json::object();
    EXPECT_TRUE(r["failed"].is_null()) << r["failed"].dump(1);
    return r;
  }

  static bool shows(const json& snap, const std::string& text) {
    for (const auto& l : snap["lines"]) {
      if (l.get<std::string>().find(text) != std::string::npos) return true;
    }
    return false;
  }
  static std::string line(const json& snap, int y) { return snap["lines"][y].get<std::string>(); }

  static void gave_back(const json& r) {
    EXPECT_EQ(r["before"], r["after"]);
    EXPECT_TRUE(r["alt_left"].get<bool>());
    EXPECT_TRUE(r["mouse_off"].get<bool>());
  }

  kyv_test::TempDir dir;
  kyv_test::Sim sim;
  kyv_core::metrics::Sampler sampler;
  kyv_tui_test::StandIn daemon{dir.path() / "serve.sock"};
};

TEST_F(Pty, OverviewNavigationFilterPaletteHelpMouseAndResize) {
  // The list's bottom edge at 80 columns: 24 wide.
  std::string rule;
  for (int i = 0; i < 22; ++i) rule += "─";
  const std::string small_edge = "╰" + rule + "╯└";
  json r = drive({{"steps",
                   {{{"wait", "tick"}},
                    {{"wait_reversed", "web"}},
                    {{"snap", "first"}},
                    {{"keys", "j"}}, {{"wait_reversed", "shop"}},
                    {{"keys", "G"}}, {{"wait_reversed", "tool1"}},
                    {{"keys", "k"}}, {{"wait_reversed", "old"}},
                    {{"keys", "g"}}, {{"wait_reversed", "web"}},
                    {{"keys", "/web"}}, {{"wait", " /web "}}, {{"wait_gone", "SANDBOXES"}}, {{"snap", "filtered"}},
                    {{"keys", "\x1b"}}, {{"wait", "SANDBOXES"}}, {{"wait_gone", " /web "}},
                    {{"keys", ":"}}, {{"wait", "plan and deploy a compose file as a stack"}}, {{"snap", "palette"}},
                    {{"keys", "\t"}}, {{"wait", ":deploy ▏"}},
                    {{"keys", "\x1b"}}, {{"wait_gone", "plan and deploy"}},
                    {{"keys", "?"}}, {{"wait", "q quits · R refreshes now"}}, {{"snap", "help"}},
                    {{"keys", "x"}}, {{"wait_gone", "q quits"}},
                    {{"click", {3, 10}}}, {{"wait_reversed", "dev1"}},
                    {{"wheel", "down"}}, {{"wait_reversed", "old"}},
                    {{"wheel", "up"}}, {{"wait_reversed", "dev1"}},
                    {{"resize", {80, 24}}}, {{"wait", small_edge}}, {{"snap", "small"}},
                    {{"keys", "q"}}}}});
  const json& f = r["snaps"]["first"];
  EXPECT_NE(line(f, 0).find(" kyv · testhost   cpu"), std::string::npos) << line(f, 0);
  EXPECT_NE(line(f, 0).find("kyv 1.8.0 · serve ●"), std::string::npos);
  EXPECT_NE(line(f, 1).find(" stacks 2   replicas 3/4   sandboxes 4 (3 up)   load 0.4"), std::string::npos)
      << line(f, 1);
  EXPECT_NE(line(f, 2).find("────"), std::string::npos);
  EXPECT_NE(line(f, 4).find("STACKS"), std::string::npos);
  EXPECT_NE(line(f, 5).find("● web"), std::string::npos);
  EXPECT_NE(line(f, 6).find("◐ shop"), std::string::npos);
  EXPECT_NE(line(f, 6).find("↻ 1/2"), std::string::npos);
  EXPECT_NE(line(f, 8).find("SANDBOXES"), std::string::npos);
  EXPECT_NE(line(f, 9).find("● agent1"), std::string::npos);
  EXPECT_NE(line(f, 9).find("mcp"), std::string::npos);
  EXPECT_NE(line(f, 11).find("○ old"), std::string::npos);
  EXPECT_NE(line(f, 12).find("● tool1"), std::string::npos);
  EXPECT_NE(line(f, 32).find(" events "), std::string::npos);
  EXPECT_NE(line(f, 33).find("tick"), std::string::npos);
  // A stack replica is no sandbox: the list (the left 24 columns above the
  // event feed) never names it, while the selected stack's detail does.
  for (int y = 3; y < 32; ++y) EXPECT_EQ(line(f, y).substr(0, 24).find("web-api"), std::string::npos) << line(f, y);
  EXPECT_TRUE(shows(f, "web-api-1"));
  EXPECT_GT(f["faint"].get<int>(), 0);
  EXPECT_GT(f["fgs"].size(), 3u);

  const json& fl = r["snaps"]["filtered"];
  EXPECT_NE(line(fl, 3).find(" /web "), std::string::npos);
  EXPECT_FALSE(shows(fl, "shop"));

  int commands = 0;
  for (const char* c : {"deploy [FILE] [NAME]", "stacks  ", "sandboxes  ", "filter TEXT", "refresh  ", "help  ", "quit  "}) {
    commands += shows(r["snaps"]["palette"], c);
  }
  EXPECT_EQ(commands, 7);
  EXPECT_TRUE(shows(r["snaps"]["help"], " keys "));
  EXPECT_TRUE(shows(r["snaps"]["help"], "SANDBOXES"));

  const json& s = r["snaps"]["small"];
  EXPECT_NE(line(s, 18).find(" events "), std::string::npos) << s["lines"].dump(1);
  EXPECT_EQ(line(s, 17).rfind(small_edge, 0), 0u) << line(s, 17);
  gave_back(r);
  EXPECT_EQ(r["status"], 0);
}

TEST_F(Pty, StartAStoppedSandboxAndOpenAShell) {
  // A slow start, so that the busy line is on the screen long enough to see.
  sim.add_fault({{"kind", "delay"}, {"method", "PUT"}, {"path", "/1.0/instances/old/state"}, {"delay_ms", 1500}});
  json r = drive({{"steps",
                   {{{"wait", "○ old"}},
                    {{"click", {3, 11}}}, {{"wait_reversed", "old"}},
                    {{"keys", "t"}}, {{"wait", "◐ start old… "}}, {{"wait", "✓ start old"}}, {{"wait", "● old"}},
                    {{"click", {3, 10}}}, {{"wait_reversed", "dev1"}},
                    {{"keys", "e"}}, {{"wait", "── shell in dev1 · exit to return to kyv ──"}},
                    {{"wait", "#"}}, {{"keys", "echo h''i; exit\r"}}, {{"wait_bytes", "hi\r\n"}},
                    {{"wait", "SANDBOXES"}}, {{"wait", "tick"}},
                    {{"keys", "q"}}}}});
  gave_back(r);
  EXPECT_EQ(r["status"], 0);
  EXPECT_EQ(sim.get("/1.0/instances/old")["status"], "Running");
}

TEST_F(Pty, MonochromeAndDirectMode) {
  json r = drive({{"env", {{"NO_COLOR", "1"}}},
                  {"steps",
                   {{{"wait", "SANDBOXES"}}, {{"wait", "(3 up)"}}, {{"snap", "mono"}},
                    {{"keys", ":deploy\r"}}, {{"wait", "that needs the kyv serve daemon (kyv serve install)"}},
                    {{"keys", "\x03"}}}}},
                 false);
  const json& m = r["snaps"]["mono"];
  EXPECT_EQ(m["fgs"], json::array({"default"}));
  EXPECT_EQ(m["faint"], 0);
  EXPECT_NE(line(m, 0).find("direct · read-only ◌"), std::string::npos);
  EXPECT_EQ(line(m, 1).find("stacks"), std::string::npos);
  EXPECT_TRUE(shows(m, " the event feed comes from kyv serve, which is not running"));
  EXPECT_FALSE(shows(m, "web-api-1"));  // a stack replica, by its label
  gave_back(r);
  EXPECT_EQ(r["status"], 0);
}

TEST_F(Pty, SignalsGiveTheTerminalBack) {
  for (const char* sig : {"TERM", "SEGV", "HUP", "QUIT"}) {
    json r = drive({{"steps", {{{"wait", "SANDBOXES"}}, {{"signal", sig}}}}});
    gave_back(r);
    EXPECT_NE(r["status"], 0) << sig;
  }
}

// The real daemon instead of the stand-in: a stack deployed through its
// tools shows in the list with its replica, and the events pane carries
// the deploy's events.
TEST_F(Pty, AgainstKyvServeOnTheSimulator) {
  sim.add_image({"base"});
  daemon_test::Serve serve(sim);
  ASSERT_TRUE(serve.start({}, false)) << serve.err();
  auto deployed = serve.curl_unix(
      "POST", "/api/v1/tools/stack_deploy",
      json{{"name", "shop"},
           {"compose", "services:\n  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n"},
           {"wait", true},
           {"timeout", "3m"}}
          .dump());
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  json r = drive({{"env", {{"KYV_SERVE_SOCKET", serve.socket().string()}}},
                  {"steps",
                   {{{"wait", "STACKS"}}, {{"wait", "shop"}}, {{"wait", "SANDBOXES"}}, {{"wait", "dev1"}},
                    {{"wait", "complete: 1/1 slot(s)"}}, {{"snap", "list"}}, {{"keys", "q"}}}}});
  const json& l = r["snaps"]["list"];
  EXPECT_FALSE(shows(l, "direct · read-only")) << l["lines"].dump(1);
  EXPECT_TRUE(shows(l, "stacks 1   replicas 1/1")) << l["lines"].dump(1);
  EXPECT_TRUE(shows(l, "shop-web-1-"));
  EXPECT_TRUE(shows(l, "shop               deployed by local(uid 0): web create"));
  EXPECT_FALSE(shows(l, "nothing has happened yet")) << l["lines"].dump(1);
  gave_back(r);
  EXPECT_EQ(r["status"], 0);
}

// Deploying a compose file after reading its plan, a second plan that
// drops a service asked as a danger, and a removal that needs the name.
TEST_F(Pty, DeployAndRemoveThroughKyvServe) {
  sim.add_image({"base"});
  daemon_test::Serve serve(sim);
  ASSERT_TRUE(serve.start({}, false)) << serve.err();
  const std::string svc = "    image: base\n    command: [\"sleep\", \"infinity\"]\n";
  std::ofstream(dir.path() / "kyv.yaml") << "services:\n  web:\n" + svc + "  worker:\n" + svc;
  std::ofstream(dir.path() / "fewer.yaml") << "services:\n  web:\n" + svc;
  json r = drive({{"env", {{"KYV_SERVE_SOCKET", serve.socket().string()}}},
                  {"cwd", dir.path().string()},
                  {"steps",
                   {{{"wait", "SANDBOXES"}},
                    {{"keys", ":deploy ./kyv.yaml shop2\r"}}, {{"wait", "Deploy shop2?"}}, {{"snap", "plan"}},
                    {{"keys", "y"}}, {{"wait", "✓ deploy shop2"}}, {{"wait", "shop2"}},
                    {{"keys", ":deploy ./fewer.yaml shop2\r"}}, {{"wait", "Deploy shop2?"}}, {{"snap", "fewer"}},
                    {{"keys", "\x1b"}}, {{"wait_gone", "Deploy shop2?"}},
                    {{"keys", "g"}}, {{"wait_reversed", "shop2"}}, {{"keys", "x"}}, {{"wait", "Remove stack shop2?"}},
                    {{"keys", "y\r"}}, {{"wait", "Remove stack shop2?"}},
                    {{"keys", "\x7fshop2"}}, {{"wait", "› shop2▏"}}, {{"snap", "named"}}, {{"keys", "\r"}}, {{"wait", "✓ remove"}},
                    {{"wait_gone", "STACKS"}}, {{"keys", "q"}}}}});
  const json& plan = r["snaps"]["plan"];
  EXPECT_TRUE(shows(plan, "web         create (1 replicas)")) << plan["lines"].dump(1);
  EXPECT_TRUE(shows(plan, "worker      create (1 replicas)"));
  const json& fewer = r["snaps"]["fewer"];
  EXPECT_TRUE(shows(fewer, "web         unchanged")) << fewer["lines"].dump(1);
  EXPECT_TRUE(shows(fewer, "worker      remove"));
  auto has_red = [](const json& snap) {
    return std::find(snap["fgs"].begin(), snap["fgs"].end(), "red") != snap["fgs"].end();
  };
  EXPECT_FALSE(has_red(plan));
  EXPECT_TRUE(has_red(fewer));  // a plan that removes a service is a danger question
  EXPECT_TRUE(shows(r["snaps"]["named"], "type shop2 to confirm"));
  auto listed = serve.curl_unix("POST", "/api/v1/tools/stack_list", "{}");
  EXPECT_EQ(listed.body.find("shop2"), std::string::npos) << listed.body;
  gave_back(r);
  EXPECT_EQ(r["status"], 0);
}

// Scale, redeploy, rollback and removal confirmed on the screen and carried
// out by the real daemon, for a stack of the default org and one of another
// org (whose stack the tools name by org and name apart): the replica rows
// follow the scale, the rollback brings the first deployment's revision
// back, and the removal empties the list. The rolled-back revision shows in
// the event feed as soon as its rollout starts, so the check waits for the
// service's own row to have settled on it.
TEST_F(Pty, ScaleRedeployRollBackAndRemoveThroughKyvServe) {
  sim.add_image({"base"});
  daemon_test::Serve serve(sim);
  ASSERT_TRUE(serve.start({}, false)) << serve.err();
  auto tool = [&](const std::string& name, json args) {
    auto r = serve.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    EXPECT_EQ(r.status, 200) << name << " " << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("result", json()) : json();
  };
  for (const std::string org : {"default", "beta"}) {
    SCOPED_TRACE(org);
    json in_org = org == "default" ? json::object() : json{{"org", org}};
    if (org != "default") tool("org_create", in_org);
    auto deploy = [&](const std::string& value) {
      json args = in_org;
      args.update(json{{"name", "shop"},
                       {"compose", "services:\n  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n"
                                   "    environment:\n      V: \"" + value + "\"\n"},
                       {"wait", true},
                       {"timeout", "3m"}});
      tool("stack_deploy", args);
      json named = in_org;
      named["name"] = "shop";
      return tool("stack_status", named)["services"][0]["rev"].get<std::string>();
    };
    std::string first = deploy("1"), second = deploy("2");
    ASSERT_NE(first, second);
    const std::string shown = org == "default" ? "shop" : org + "/shop";
    json r = drive({{"env", {{"KYV_SERVE_SOCKET", serve.socket().string()}}},
                    {"steps",
                     {{{"wait", "● shop"}}, {{"keys", "g"}}, {{"wait_reversed", "shop"}}, {{"wait", second}},
                      {{"keys", "s"}}, {{"wait", " Scale shop/web "}}, {{"wait", "replicas (now 1)"}},
                      {{"keys", "\x1bOA"}}, {{"wait", "› 2▏"}}, {{"keys", "\r"}},
                      {{"wait", "✓ scale " + shown + "/web to 2"}}, {{"wait", "2  shop-web-2-"}},
                      // A redeploy is refused while the scale still rolls out.
                      {{"wait", "replicas 2/2"}}, {{"wait_match", "● web +converged"}},
                      {{"keys", "r"}}, {{"wait", "Redeploy shop/web?"}}, {{"keys", "y"}},
                      {{"wait", "✓ redeploy " + shown + "/web"}},
                      {{"keys", "b"}}, {{"wait", "Roll back shop?"}}, {{"keys", "y"}},
                      {{"wait", "✓ roll back " + shown}},
                      {{"wait_match", "● web +converged .* " + first}}, {{"snap", "rolled"}},
                      {{"keys", "x"}}, {{"wait", "Remove stack shop?"}}, {{"keys", "shop"}}, {{"wait", "› shop▏"}},
                      {{"keys", "\r"}}, {{"wait", "✓ remove stack " + shown}}, {{"wait_gone", "STACKS"}},
                      {{"keys", "q"}}}}});
    EXPECT_FALSE(shows(r["snaps"]["rolled"], second)) << r["snaps"]["rolled"]["lines"].dump(1);
    EXPECT_EQ(tool("stack_list", in_org).dump().find("shop"), std::string::npos);
    gave_back(r);
    EXPECT_EQ(r["status"], 0);
  }
}

// A terminal that goes away without a SIGHUP (it was not the controlling
// one) ends the dashboard with a failure instead of leaving it spinning.
TEST_F(Pty, AHungUpTerminalEndsTheDashboard) {
  json r = drive({{"ctty", false}, {"steps", {{{"wait", "SANDBOXES"}}, {{"hangup", true}}, {{"exit", true}}}}});
  EXPECT_TRUE(r["failed"].is_null()) << r.dump(1);
  EXPECT_EQ(r["status"], 1);
}

TEST_F(Pty, StackDetailScaleAndLogs) {
  auto replicas = std::make_shared<std::atomic<int>>(2);
  daemon.answer_with("overview", [replicas](const json&) {
    json web = service("api", replicas->load(), replicas->load() - 1, "failing");
    web["instances"][0]["health"] = "unhealthy";
    web["instances"][0]["last_probe"] = "connect: refused\nexit 7\n";
    web["message"] = "1 replica fails its probe";
    web["ports"] = json::array({{{"listen", "0.0.0.0:8080"}, {"target", 80}, {"backends", json::array()}}});
    return json{{"kyv", "1.8.0"},
                {"stacks", {{{"name", "shop"}, {"org", "default"}, {"services", {web}}}}},
                {"sandboxes", json::array()}};
  });
  daemon.answer_with("stack_scale", [replicas](const json& args) {
    replicas->store(args.value("replicas", 0));
    return json{{"ok", true}};
  });
  // A slow answer, so that held reloads overlap it; the most in flight at once is counted.
  auto flight = std::make_shared<std::pair<std::atomic<int>, std::atomic<int>>>(0, 0);
  daemon.answer_with("stack_logs", [flight](const json&) {
    int now = ++flight->first;
    for (int seen = flight->second.load(); now > seen && !flight->second.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(300ms);
    --flight->first;
    std::string one = "2024-05-01T10:00:01+0000 h app[1]: started\n"
                      "2024-05-01T10:00:03+0000 h app[1]: error happened\n";
    std::string two = "2024-05-01T10:00:02+0000 h app[2]: \x1b[2Jwiped\x1b]52;c;aGk=\x07\tcol\n";
    return json{{"logs", {{"api-1", one}, {"api-2", two}}}};
  });
  json r = drive({{"steps",
                   {{{"wait", "1  api-1"}}, {{"wait", "! 1 replica fails its probe"}},
                    {{"keys", "\t\t"}}, {{"wait_reversed", "api-1"}}, {{"wait", "probe exit 7"}},
                    {{"snap", "detail"}},
                    {{"keys", "\x1b"}}, {{"wait_gone", "probe exit 7"}},
                    {{"keys", "s"}}, {{"wait", " Scale shop/api "}}, {{"wait", "replicas (now 2)"}},
                    {{"keys", "\x1bOA"}}, {{"wait", "› 3▏"}}, {{"keys", "\r"}}, {{"wait", "✓ scale shop/api to 3"}}, {{"wait", "3  api-3"}},
                    {{"keys", "l"}}, {{"wait", "logs · shop/api"}}, {{"wait", "error happened"}},
                    {{"wait", "● following"}}, {{"snap", "logs"}},
                    {{"keys", "k"}}, {{"wait", "◫ paused"}},
                    {{"keys", "/error\r"}}, {{"wait", "/error 1 match"}}, {{"wait_reversed", "error happened"}},
                    {{"keys", "1"}}, {{"wait", "replica 1"}}, {{"wait_gone", "wiped"}},
                    {{"keys", "a"}}, {{"wait", "wiped"}},
                    {{"keys", std::string(50, 'R')}}, {{"idle", 1}}, {{"wait", "paused"}},
                    {{"keys", "q"}}, {{"wait", "STACKS"}}, {{"keys", "q"}}}}});
  const json& d = r["snaps"]["detail"];
  EXPECT_TRUE(shows(d, "PORT")) << d["lines"].dump(1);
  EXPECT_TRUE(shows(d, ":8080 → 80"));
  EXPECT_TRUE(shows(d, "●○ 1/2"));
  auto calls = daemon.calls("stack_scale");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments["replicas"], 3);
  EXPECT_EQ(calls[0].arguments["service"], "api");
  // The control characters of the guest's line are harmless: the screen
  // keeps its frame and the clipboard write never reaches the terminal.
  const json& l = r["snaps"]["logs"];
  EXPECT_TRUE(shows(l, "�[2Jwiped�]52;c;aGk=�   col")) << l["lines"].dump(1);
  EXPECT_TRUE(shows(l, "╭ logs · shop/api "));
  EXPECT_FALSE(r["osc"].get<bool>());
  // Fifty held R presses while paused: at most one load at a time.
  EXPECT_LE(flight->second.load(), 1);
  gave_back(r);
  EXPECT_EQ(r["status"], 0);
}

TEST_F(Pty, NotATerminal) {
  auto out = dir.path() / "out";
  json r = drive({{"stdout_file", out.string()},
                  {"steps", {{{"wait", "kyv: failed to initialize terminal: Inappropriate ioctl for device"}}}}});
  EXPECT_EQ(r["status"], 1);
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all.find('\x1b'), std::string::npos);
  EXPECT_TRUE(daemon.calls().empty());  // nothing probed
}

}  // namespace
