// The dashboard tools on the simulated incusd: the overview's visibility,
// the event log's bounds and waits, the server's status and the ingress
// status without an ingress.
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "kyv_core/ingress/manager.h"
#include "kyv_core/ingress/manager_fixture.h"
#include "support/poll.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

using std::chrono::steady_clock;

// A member of one org only.
Caller acme_member() { return t::session({{"acme", kyv_server::auth::Role::Member}}); }

class StackViews : public StackTools {
 protected:
  // Appends n notes to the event log, the first on `stack`.
  void notes(int n, const std::string& stack = "web") const {
    for (int i = 0; i < n; ++i) controller->note("info", stack, fmt::format("note {}", i));
  }
  std::uint64_t newest() const { return controller->events(std::numeric_limits<std::uint64_t>::max(), 0).first; }
};

TEST_F(StackViews, EventsBoundsAndResumes) {
  notes(1100);
  const std::uint64_t top = newest();
  ASSERT_GE(top, 1100u);
  struct Case {
    const char* what;
    json args;
    std::size_t count;
    std::uint64_t first;  // seq of the first event, when any
  };
  const std::vector<Case> cases = {
      {"no arguments: the newest 200", json::object(), 200, top - 199},
      {"since at the newest", {{"since", top}}, 0, 0},
      {"since past the newest starts over", {{"since", top + 50}}, 200, top - 199},
      {"limit 5000 is cut to 1000", {{"limit", 5000}}, 1000, top - 999},
      {"limit 0 answers nothing", {{"limit", 0}}, 0, 0},
      {"null limit is absent", {{"limit", nullptr}}, 200, top - 199},
      {"since and limit", {{"since", top - 3}, {"limit", 2}}, 2, top - 1},
  };
  for (const auto& c : cases) {
    json got = call("events", c.args);
    EXPECT_EQ(got["seq"], top) << c.what;
    ASSERT_EQ(got["events"].size(), c.count) << c.what;
    if (c.count) {
      EXPECT_EQ(got["events"][0]["seq"], c.first) << c.what;
      EXPECT_EQ(got["events"].back()["seq"], top) << c.what;
    }
  }
  const json e = call("events", {{"since", top - 1}})["events"][0];
  EXPECT_EQ(e, json({{"at", e["at"]}, {"level", "info"}, {"message", "note 1099"}, {"seq", top}, {"stack", "web"}}));

  const std::string bad = "bad arguments: ";
  for (const json& a : {json{{"since", "3"}}, json{{"since", -1}}, json{{"wait", "5"}}, json{{"extra", true}}}) {
    EXPECT_TRUE(error("events", a).starts_with(bad)) << a.dump();
  }
  EXPECT_TRUE(error("events", {{"org", "Bad"}}).starts_with("org name \"Bad\"")) << error("events", {{"org", "Bad"}});
}

TEST_F(StackViews, EventsFollowTheCallersOrgs) {
  controller->note("info", "web", "in default");
  controller->note("info", "acme/web", "in acme");
  controller->note("warn", "beta/db", "in beta");
  struct Case {
    const char* what;
    Caller caller;
    json args;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"local sees every org", t::local(), json::object(), {"in default", "in acme", "in beta"}},
      {"a bare key is the org default", member(), json::object(), {"in default"}},
      {"a member of acme", acme_member(), json::object(), {"in acme"}},
      {"acme's member asking for beta", acme_member(), {{"org", "beta"}}, {}},
      {"local narrowed to beta", t::local(), {{"org", "beta"}}, {"in beta"}},
  };
  for (const auto& c : cases) {
    json got = call("events", c.args, c.caller);
    std::vector<std::string> messages;
    for (const auto& e : got["events"]) messages.push_back(e["message"]);
    EXPECT_EQ(messages, c.messages) << c.what;
    EXPECT_EQ(got["seq"], newest()) << c.what;
  }
}

TEST_F(StackViews, EventsWaitEndsOnAnyOrgsEvent) {
  notes(1);
  const std::uint64_t top = newest();
  // An event of an org the caller cannot see ends the wait, with nothing
  // shown and the sequence moved past it.
  auto waiting = std::async(std::launch::async, [&] {
    return call("events", {{"since", top}, {"wait", 600}}, acme_member());
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  controller->note("info", "beta/db", "unseen");
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  json got = waiting.get();
  EXPECT_EQ(got["events"], json::array());
  EXPECT_EQ(got["seq"], top + 1);

  // With nothing new, a wait of 2 s answers empty within about that.
  auto start = steady_clock::now();
  got = call("events", {{"since", top + 1}, {"wait", 2}});
  auto took = steady_clock::now() - start;
  EXPECT_EQ(got["events"], json::array());
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(2300));
}

TEST_F(StackViews, OverviewShowsWhatTheCallerMayReach) {
  sim.create_project("kyv-acme");
  sim.create_project("kyv-beta");
  sim.create_project("kyv-system");
  const json owner = {{"config", {{"user.kyv.owner", "someone"}}}};
  const json replica = {{"config", {{"user.kyv.stack", "web"}}}};
  sim.add_instance("loose", "default", "Running");
  sim.add_instance("owned", "default", "Running", "container", owner);
  sim.add_instance("a1", "kyv-acme", "Running");
  sim.add_instance("a2", "kyv-acme", "Running", "container", owner);
  sim.add_instance("rep", "kyv-acme", "Running", "container", replica);
  sim.add_instance("b1", "kyv-beta", "Running", "container", owner);
  sim.add_instance("s1", "kyv-system", "Running", "container", owner);
  // The metrics thread samples every 2 s: wait until it has seen them.
  auto until = steady_clock::now() + std::chrono::seconds(30);
  while (!controller->snapshot().instances.contains("kyv-system/s1")) {
    ASSERT_LT(steady_clock::now(), until) << "no sample of the placed instances";
    controller->wait_events(newest(), 1, std::chrono::milliseconds(250));
  }

  struct Case {
    const char* what;
    Caller caller;
    bool any_instance;
    std::set<std::string> names;
    bool whole_host;  // the host's name, addresses, pools and uptime too
  };
  const std::vector<Case> cases = {
      {"local", t::local(), false, {"loose", "owned", "a1", "a2", "b1"}, true},
      {"superadmin", t::superadmin(), false, {"loose", "owned", "a1", "a2", "b1"}, true},
      {"platform admin", t::session({}, true), false, {"a1", "a2", "b1"}, true},
      {"member of acme", acme_member(), false, {"a1", "a2"}, false},
      {"unauthenticated peer", t::unauthenticated(), false, {"a2", "b1"}, false},
      {"unauthenticated peer, any instance", t::unauthenticated(), true, {"a1", "a2", "b1"}, false},
  };
  // What a tenant sees of the host: its load.
  const std::vector<std::string> tenant_host = {"cpu_cores", "cpu_history", "cpu_pct", "cpus",    "load1",
                                                "load15",    "load5",       "mem_total", "mem_used"};
  for (const auto& c : cases) {
    mut->policy.any_instance = c.any_instance;
    sim.clear_log();
    json got = call("overview", json::object(), c.caller);
    // The only requests are the metrics thread's own listing.
    for (const auto& req : sim.log()) {
      EXPECT_TRUE(req["path"].get<std::string>().starts_with("/1.0/instances?all-projects=true")) << req.dump();
    }
    std::set<std::string> names;
    for (const auto& s : got["sandboxes"]) names.insert(s["name"]);
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(got["kyv"], KYV_VERSION);
    EXPECT_EQ(got["events_seq"], newest());
    EXPECT_GT(got["sampled_at"].get<std::uint64_t>(), 0u);
    std::vector<std::string> host_keys;
    for (auto it = got["host"].begin(); it != got["host"].end(); ++it) host_keys.push_back(it.key());
    if (c.whole_host) {
      for (const char* key : {"hostname", "interfaces", "pools", "uptime_secs", "disk_total", "cpu_history"}) {
        EXPECT_TRUE(got["host"].contains(key)) << c.what << ": " << key;
      }
    } else {
      EXPECT_EQ(host_keys, tenant_host) << c.what;
    }
    EXPECT_EQ(got["stacks"], json::array());
  }
  mut->policy.any_instance = false;
  const json acme = call("overview", {{"org", "acme"}});
  const json a2 = [&] {
    for (const auto& s : acme["sandboxes"]) {
      if (s["name"] == "a2") return s;
    }
    return json();
  }();
  std::vector<std::string> keys;
  for (auto it = a2.begin(); it != a2.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_history", "cpu_pct", "created_at", "disk_bytes", "disk_read_bytes",
                                            "disk_read_rate", "disk_write_bytes", "disk_write_rate", "image", "ip",
                                            "kind", "labels", "mem_bytes", "name", "net_rx_bytes", "net_rx_rate",
                                            "net_tx_bytes", "net_tx_rate", "project", "status"}));
  EXPECT_EQ(a2["labels"], json({{"kyv.owner", "someone"}}));
  EXPECT_EQ(a2["project"], "kyv-acme");
  EXPECT_TRUE(error("overview", {{"org", "Bad"}}).starts_with("org name \"Bad\""));
}

TEST_F(StackViews, ServerStatus) {
  json got = call("server_status", json::object());
  EXPECT_TRUE(got["incus"].is_string()) << got.dump();
  EXPECT_EQ(got["kyv"], KYV_VERSION);
  EXPECT_EQ(got["routes"], json::array());
  EXPECT_EQ(got["state_dir"], state.path().string());

  ASSERT_LT(sim.request("POST", "/sim/server", json({{"environment", false}}).dump()).status, 400);
  EXPECT_EQ(call("server_status", json::object())["incus"], nullptr);

  sim.add_fault({{"kind", "error"}, {"path", "/1.0"}, {"status", 500}, {"message", "incusd is down"}});
  EXPECT_NE(error("server_status", json::object()).find("incusd is down"), std::string::npos);
}

// A real caddy behind the ingress manager, routing two orgs' stacks: each
// caller sees the routes of its own orgs.
TEST_F(StackViews, IngressStatusShowsTheCallersOrgs) {
  namespace ing = kyv_core::ingress;
  const std::filesystem::path caddy = "/usr/bin/caddy";
  if (!std::filesystem::exists(caddy)) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
  kyv_test::TempDir root;
  ing::testing::Orgs orgs;
  ing::testing::Lines lines;
  orgs.set("acme", ing::testing::org_with({"acme.example.com"}));
  orgs.set("beta", ing::testing::org_with({"beta.example.com"}));
  ing::IngressConfig c;
  c.http = kyv_core::net::SocketAddr{*kyv_core::net::parse_ip("127.0.0.1"),
                                     static_cast<std::uint16_t>(kyv_test::free_port())};
  c.ca = ing::Ca::internal();
  c.caddy_bin = caddy;
  ing::ManagerOptions options;
  options.read_org = orgs.reader();
  options.print = lines.sink();
  auto m = ing::Manager::create(std::move(c), {}, nullptr, root.path(), options);
  m->start_linked(std::make_shared<ing::testing::FakeLink>());
  struct Stop {
    std::shared_ptr<ing::Manager> m;
    ~Stop() { m->shutdown(); }
  } stop{m};
  m->stacks_changed({ing::testing::def_of("acme", "shop", {{"web", {ing::testing::entry("shop.acme.example.com")}}}),
                     ing::testing::def_of("beta", "blog", {{"web", {ing::testing::entry("blog.beta.example.com")}}})});
  ASSERT_TRUE(kyv_test::eventually(
      [&] { return m->status(std::nullopt).dump().find("blog.beta.example.com") != std::string::npos; },
      std::chrono::seconds(60)));
  mut->ingress = m;
  struct Case {
    const char* what;
    Caller caller;
    json args;
    bool acme, beta;
  };
  const std::vector<Case> cases = {
      {"local", t::local(), json::object(), true, true},
      {"a member of acme", acme_member(), json::object(), true, false},
      {"local narrowed to beta", t::local(), {{"org", "beta"}}, false, true},
  };
  for (const auto& c : cases) {
    std::string got = call("ingress_status", c.args, c.caller).dump();
    EXPECT_EQ(got.find("shop.acme.example.com") != std::string::npos, c.acme) << c.what << ": " << got;
    EXPECT_EQ(got.find("blog.beta.example.com") != std::string::npos, c.beta) << c.what << ": " << got;
    EXPECT_NE(got.find("\"enabled\":true"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(error("ingress_status", {{"org", "Bad"}}).starts_with("org name \"Bad\""));
  mut->ingress = nullptr;
}

// A published port's route with its live backends, and the counters moving
// with a connection.
TEST_F(StackViews, ServerStatusShowsAPublishedPortsRoute) {
  int port = kyv_test::free_port();
  std::string text = fmt::format(
      "services:\n  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    ports: [\"{}:80\"]\n"
      "    deploy:\n      replicas: 2\n",
      port);
  call("stack_deploy", {{"name", "pub"}, {"compose", text}, {"wait", true}});
  json route;
  auto until = steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    json got = call("server_status", json::object());
    if (got["routes"].size() == 1 && got["routes"][0]["backends"].size() == 2) {
      route = got["routes"][0];
      break;
    }
    ASSERT_LT(steady_clock::now(), until) << got.dump();
    controller->wait_events(newest(), 1, std::chrono::milliseconds(250));
  }
  std::vector<std::string> keys;
  for (auto it = route.begin(); it != route.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "backends", "failures", "listen", "rejected", "route"}));
  EXPECT_TRUE(route["listen"].get<std::string>().ends_with(fmt::format(":{}", port))) << route.dump();
  for (const auto& b : route["backends"]) {
    EXPECT_TRUE(b["addr"].get<std::string>().ends_with(":80")) << b.dump();
    EXPECT_EQ(b["down"], false);
  }
  std::uint64_t seen = route["accepted"].get<std::uint64_t>();
  {
    kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ASSERT_TRUE(kyv_test::eventually(
      [&] { return call("server_status", json::object())["routes"][0]["accepted"].get<std::uint64_t>() > seen; },
      std::chrono::seconds(10)));
}

TEST_F(StackViews, IngressStatusWithoutAnIngress) {
  const json fixed = {{"enabled", false},
                      {"message", "kyv serve runs without an ingress (--ingress-http, --ingress-https or "
                                  "--ingress-tunnels)"}};
  EXPECT_EQ(call("ingress_status", json::object()), fixed);
  EXPECT_EQ(call("ingress_status", {{"org", "Bad"}}, t::unauthenticated()), fixed);
}

}  // namespace
}  // namespace stack_test

namespace stack_test {
namespace {

// One service whose replica prints 6000 numbered lines to its journal.
const char* const kTalker =
    "services:\n"
    "  talk:\n"
    "    image: base\n"
    "    command: [\"sh\", \"-c\", \"seq 1 6000 | sed 's/^/line /'; sleep infinity\"]\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST_F(StackTools, StackLogsCutsAndFindsFailures) {
  call("stack_deploy", {{"name", "chat"}, {"compose", kTalker}, {"wait", true}});
  // The replica's journal fills while it runs: wait for the last line.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    json got = call("stack_logs", {{"name", "chat"}, {"service", "talk"}, {"tail", 1}});
    ASSERT_EQ(got["logs"].size(), 1u) << got.dump();
    if (got["logs"].begin()->get<std::string>().find("line 6000") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << got.dump();
    controller->wait_events(controller->events(0, 0).first, 1, std::chrono::milliseconds(250));
  }
  struct Case {
    const char* what;
    json args;
    std::size_t lines;
  };
  const std::vector<Case> cases = {
      {"default", json::object(), 200},
      {"tail wins over lines", {{"tail", 10}, {"lines", 50}}, 10},
      {"lines alone", {{"lines", 7}}, 7},
      {"tail 0 is one line", {{"tail", 0}}, 1},
      {"tail 9999 is 5000", {{"tail", 9999}}, 5000},
      {"since 10m keeps the recent tail", {{"since", "10m"}, {"tail", 30}}, 30},
      {"slot 1", {{"slot", 1}, {"tail", 3}}, 3},
  };
  for (const auto& c : cases) {
    json a = c.args;
    a["name"] = "chat";
    a["service"] = "talk";
    json got = call("stack_logs", a);
    ASSERT_EQ(got["logs"].size(), 1u) << c.what;
    auto lines = lines_of(got["logs"].begin()->get<std::string>());
    EXPECT_EQ(lines.size(), c.lines) << c.what;
    EXPECT_NE(lines.back().find("line 6000"), std::string::npos) << c.what << ": " << lines.back();
    EXPECT_FALSE(got.contains("note")) << c.what;
    EXPECT_FALSE(got.contains("last_failed_attempt")) << c.what;
  }
  // A cutoff after every line leaves the replica's text empty.
  json future = call("stack_logs", {{"name", "chat"}, {"service", "talk"}, {"since", "2999-01-01T00:00:00Z"}});
  EXPECT_EQ(future["logs"].begin()->get<std::string>(), "");
  EXPECT_EQ(call("stack_logs", {{"name", "chat"}, {"service", "talk"}, {"slot", 9}})["logs"], json::object());

  struct Refusal {
    json args;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {{{"name", "chat"}, {"service", "talk"}, {"since", "yesterday"}}, "since"},
      {{{"name", "chat"}, {"service", "talk"}, {"since", "yesterday"}, {"failed", true}}, "since"},
      {{{"name", "chat"}, {"service", "talk"}, {"failed", true}},
       "a failed replica of chat/talk: none was kept (a failure is kept until the daemon restarts, and in the "
       "deployment that rolled it out)"},
      {{{"name", "chat"}, {"service", "nope"}, {"failed", true}}, "service nope in stack chat not found"},
      {{{"name", "gone"}, {"service", "talk"}}, "stack gone not found"},
      {{{"name", "chat"}}, "bad arguments: missing field `service`"},
      {{{"name", "chat"}, {"service", "talk"}, {"tail", -1}}, "bad arguments: "},
  };
  for (const auto& r : refusals) {
    std::string got = error("stack_logs", r.args);
    EXPECT_NE(got.find(r.message), std::string::npos) << r.args.dump() << ": " << got;
  }
  // The handler reads the same record as an array of its eight values.
  json by_position = call("stack_logs", json::array({"chat", nullptr, "talk", nullptr, 2, nullptr, nullptr, false}));
  EXPECT_EQ(lines_of(by_position["logs"].begin()->get<std::string>()).size(), 2u);
}

}  // namespace
}  // namespace stack_test

namespace stack_test {
namespace {

const char* const kKeyed =
    "services:\n  app:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n"
    "    secrets: [key]\nsecrets:\n  key:\n    file: ./key.txt\n";

bool secret_gone(const kyv_core::secrets::Secrets& store, const char* name) {
  try {
    store.get("default", name);
    return false;
  } catch (const Error& e) {
    return e.is_not_found();
  }
}

TEST_F(StackTools, StackRemoveTakesItsSettingsAttachmentAndOwnedSecrets) {
  EXPECT_EQ(error("stack_remove", {{"name", "nope"}}), "stack nope not found");
  call("stack_env_set", {{"name", "app"}, {"env", "X=1\n"}});
  call("stack_deploy", {{"name", "app"}, {"compose", kKeyed}, {"secrets", {{"key", "k1"}}}, {"wait", true}});
  ASSERT_FALSE(secret_gone(*store, "app_key"));
  const auto org = kyv_core::org::OrgId::default_org();
  ASSERT_TRUE(d->stack_meta->exists(org, "app"));

  EXPECT_EQ(call("stack_remove", {{"name", "app"}}), json({{"ok", true}, {"secrets_removed", {"app_key"}}}));
  EXPECT_TRUE(secret_gone(*store, "app_key"));
  EXPECT_FALSE(d->stack_meta->exists(org, "app"));
  EXPECT_NE(std::find(apps->calls.begin(), apps->calls.end(), "detach app"), apps->calls.end());
  EXPECT_EQ(error("stack_remove", {{"name", "app"}}), "stack app not found");
  EXPECT_TRUE(error("stack_remove", {{"volumes", true}}).starts_with("bad arguments: missing field `name`"));
}

// A removal that outlasts its wait keeps the stack's settings, attachment
// and owned secrets while its replicas are still going, and removes them
// once the controller has let the stack go.
TEST_F(StackTools, AStackRemoveThatOutlastsItsWaitCleansUpOnceTheStackIsGone) {
  const auto org = kyv_core::org::OrgId::default_org();
  call("stack_deploy", {{"name", "app"}, {"compose", kKeyed}, {"secrets", {{"key", "k1"}}}, {"wait", true}});
  mut->stack_remove_wait = std::chrono::milliseconds(500);
  sim.add_fault({{"kind", "op_hang"}, {"method", "DELETE"}, {"path", "/1.0/instances/"}, {"prefix", true}});
  EXPECT_EQ(error("stack_remove", {{"name", "app"}}),
            "stack app: still removing after 500ms; it carries on in the background");
  EXPECT_FALSE(secret_gone(*store, "app_key"));
  EXPECT_TRUE(d->stack_meta->exists(org, "app"));
  EXPECT_EQ(std::find(apps->calls.begin(), apps->calls.end(), "detach app"), apps->calls.end());
  EXPECT_EQ(d->removals->left(), (std::vector<kyv_daemon::daemon::stack_removals::Pending>{{"default", "app", {"app_key"}}}));
  // End the held deletes: the replicas' workers finish, and with them the
  // removal.
  sim.clear_faults();
  json ops = sim.get("/1.0/operations?all-projects=true");
  if (ops.contains("running")) {
    for (const auto& op : ops["running"]) sim.finish_operation(op.get<std::string>(), 200);
  }
  ASSERT_TRUE(kyv_test::eventually([&] { return secret_gone(*store, "app_key") && !d->stack_meta->exists(org, "app"); },
                                   std::chrono::seconds(60)));
  EXPECT_NE(std::find(apps->calls.begin(), apps->calls.end(), "detach app"), apps->calls.end());
  EXPECT_TRUE(kyv_test::eventually([&] { return d->removals->left().empty(); }));
  // The controller holds the stack no more. (The simulator keeps the
  // instance: a held delete ended by hand reports success without doing it.)
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!controller->list().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    controller->wait_events(controller->events(0, 0).first, 1, std::chrono::milliseconds(250));
  }
}

}  // namespace
}  // namespace stack_test
