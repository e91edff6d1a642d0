#include "kyv_tui/tui/source.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "incusd_sim/exec_client.h"
#include "kyv_core/error.h"
#include "stand_in.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using namespace kyv_tui::tui;
using kyv_core::error::Error;
using nlohmann::json;
using source::Source;

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

std::string dir_suffix() {
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

kyv_core::client::Client client_of(const kyv_test::Sim& sim) {
  kyv_core::client::Client c;
  c.socket = sim.socket();
  return c;
}

TEST(SourceArgs, NamedAndWith) {
  EXPECT_EQ(source::named("web"), (json{{"name", "web"}}));
  EXPECT_EQ(source::named("acme/web"), (json{{"org", "acme"}, {"name", "web"}}));
  EXPECT_EQ(source::named("acme/web/x"), (json{{"org", "acme"}, {"name", "web/x"}}));
  EXPECT_EQ(source::with(json{{"name", "web"}}, json{{"service", "api"}, {"name", "db"}}),
            (json{{"name", "db"}, {"service", "api"}}));
  EXPECT_EQ(source::with(json{{"name", "web"}}, json(3)), (json{{"name", "web"}}));
}

TEST(SourceDaemon, ConnectChoosesByTheProbe) {
  kyv_test::TempDir dir;
  EXPECT_FALSE(Source::connect(dir.path() / "missing.sock").is_daemon());
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  EXPECT_FALSE(Source::connect(d.socket()).is_daemon());  // server_status refused
  d.answer("server_status", json::object());
  EXPECT_TRUE(Source::connect(d.socket()).is_daemon());
  d.delay("server_status", std::chrono::milliseconds(3500));
  EXPECT_FALSE(Source::connect(d.socket()).is_daemon());
}

TEST(SourceDaemon, ToolCallsAndWhatIsReadFromTheAnswers) {
  kyv_test::TempDir dir;
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  auto src = Source::daemon(d.socket());

  d.answer("stack_logs", json{{"logs", {{"web-api-2", 7}, {"web-api-1", "hello"}}}, {"note", "x"}});
  auto pairs = src.stack_logs("acme/web", "api", 400);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"web-api-1", "hello"}, {"web-api-2", ""}}));
  EXPECT_EQ(d.calls("stack_logs").at(0).arguments,
            (json{{"org", "acme"}, {"name", "web"}, {"service", "api"}, {"lines", 400}}));
  d.answer("stack_logs", json{{"logs", "nope"}});
  EXPECT_TRUE(src.stack_logs("web", "api", 1).empty());

  d.answer("events", json{{"events", json::array()}});
  EXPECT_EQ(src.events(17, std::chrono::seconds(0)).first, 17u);
  d.answer("events", json{{"seq", 120}});
  auto [seq, none] = src.events(17, std::chrono::seconds(3));
  EXPECT_EQ(seq, 120u);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(d.calls("events").back().arguments, (json{{"since", 17}, {"limit", 200}, {"wait", 3}}));
  d.answer("events", json{{"seq", 3}, {"events", json::array({"bad"})}});
  EXPECT_TRUE(src.events(0, std::chrono::seconds(0)).second.empty());

  d.answer("stack_deploy", json{{"changes", {{{"service", "api"}, {"change", "create"}, {"replicas", 2}}}}});
  auto changes = src.deploy(json{{"name", "web"}, {"dry_run", false}}, false);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].change, "create");
  EXPECT_EQ(d.calls("stack_deploy").back().arguments, (json{{"name", "web"}, {"dry_run", true}, {"wait", false}}));
  d.answer("stack_deploy", json{{"changes", 5}});
  EXPECT_TRUE(src.deploy(json{{"name", "web"}}, true).empty());
  EXPECT_EQ(d.calls("stack_deploy").back().arguments["dry_run"], false);

  d.answer("stack_scale", json::object());
  d.answer("stack_redeploy", json::object());
  d.answer("stack_remove", json::object());
  src.scale("acme/web", "api", 3);
  src.redeploy("acme/web", "api");
  src.remove_stack("acme/web");
  EXPECT_EQ(d.calls("stack_scale").at(0).arguments,
            (json{{"org", "acme"}, {"name", "web"}, {"service", "api"}, {"replicas", 3}}));
  EXPECT_EQ(d.calls("stack_redeploy").at(0).arguments, (json{{"org", "acme"}, {"name", "web"}, {"service", "api"}}));
  EXPECT_EQ(d.calls("stack_remove").at(0).arguments, (json{{"org", "acme"}, {"name", "web"}}));

  d.answer("overview", json{{"kyv", "9.9"}, {"stacks", {{{"name", "web"}}}}});
  EXPECT_EQ(src.overview({}).stacks.at(0).name, "web");
  d.answer("overview", json{{"stacks", {{{"services", nullptr}}}}});
  EXPECT_EQ(failure([&] { src.overview({}); }), "protocol: overview: invalid type: null, expected a sequence");
  d.answer("overview", json(true));
  EXPECT_EQ(failure([&] { src.overview({}); }), "protocol: overview: invalid type: true, expected struct Overview");
  // A tool's own failure is its text.
  EXPECT_EQ(failure([&] { src.call("nothing_here", json::object(), std::chrono::seconds(5)); }),
            "unknown tool nothing_here");
}

TEST(SourceDirect, SamplesIncusdAndRefusesTools) {
  kyv_test::Sim sim;
  sim.add_instance("dev1", "default", "Running");
  sim.add_instance("web-api-1", "default", "Running", "container", json{{"config", {{"user.kyv.stack", "web"}}}});
  sim.add_instance("mcp1", "default", "Stopped", "container", json{{"config", {{"user.kyv.owner", "agent"}}}});
  auto src = Source::direct();
  EXPECT_FALSE(src.is_daemon());
  auto o = src.overview(client_of(sim));
  EXPECT_EQ(o.kyv, KYV_VERSION);
  EXPECT_TRUE(o.stacks.empty());
  EXPECT_EQ(o.events_seq, 0u);
  std::vector<std::string> names;
  for (const auto& s : o.sandboxes) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"dev1", "mcp1"}));
  EXPECT_EQ(o.sandboxes[1].labels.at("kyv.owner"), "agent");
  EXPECT_FALSE(o.host.hostname.empty());

  EXPECT_EQ(failure([&] { src.scale("web", "api", 1); }),
            "that needs the kyv serve daemon (start it with `kyv serve`, or `kyv serve install`)");
  EXPECT_TRUE(src.events(5, std::chrono::seconds(0)).second.empty());
}

TEST(SourceSandbox, ClientAndLogs) {
  kyv_core::client::Client base;
  base.project = "mine";
  auto [c1, n1] = source::sandbox_client(base, "web-1");
  EXPECT_EQ(c1.project, "mine");
  EXPECT_EQ(n1, "web-1");
  auto [c2, n2] = source::sandbox_client(base, "acme/web-1");
  EXPECT_EQ(c2.project, "kyv-acme");
  EXPECT_EQ(n2, "web-1");
  EXPECT_NE(failure([&] { source::sandbox_client(base, "Bad/x"); }).find("org name \"Bad\""), std::string::npos);

  kyv_test::Sim sim;
 // The console cache outlives the simulator: a name of this run's own.
  std::string app = "app-" + std::to_string(::getpid()) + "-" + dir_suffix();
  sim.add_instance(app, "default", "Stopped", "container");
  sim.append_console(app, "2024-05-01T10:00:01+00:00 host app[1]: second\n-- marker\nfirst\xff\n");
  auto lines = source::sandbox_logs(client_of(sim), app, true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first\xEF\xBF\xBD");
  EXPECT_EQ(lines[1].time, "2024-05-01T10:00:01+00:00");
  EXPECT_EQ(lines[1].text, "second");
  EXPECT_EQ(lines[1].slot, 0u);
  // A system container's whole journal: every unit's entries, merged by
  // time, as its units' supervisors wrote them.
  sim.add_instance("sys", "default", "Running", "container");
  const auto [out, err, code] = kyv_test::run_exec(
      sim, "sys",
      {"sh", "-c",
       "d=/var/lib/incusd-sim-systemd/journal && mkdir -p $d && "
       "printf '1714557601000000\\tapp\\t10\\tfirst\\n1714557603000000\\tapp\\t10\\tthird\\n' >$d/app.service && "
       "printf '1714557602000000\\tdb\\t20\\tsecond\\n' >$d/db.service"});
  ASSERT_EQ(code, 0) << out << err;
  lines = source::sandbox_logs(client_of(sim), "sys", false);
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].time, "2024-05-01T10:00:02+0000");
  EXPECT_EQ(failure([&] { source::sandbox_logs(client_of(sim), "gone", false); }), "sandbox gone not found");
}

}  // namespace
