// Uptime monitors through kyv serve on the simulator: the tools, an http
// monitor against a loopback server going up, down and up again, and the
// monitor threads ending with the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/notify_peers.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using nlohmann::json;
using ::testing::HasSubstr;

class MonitorServe : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto admin = store->create_user("platform@example.com", "platform", std::nullopt, true);
      admin_token_ = store->create_api_token_scoped(admin.id, std::nullopt, "t", std::nullopt, {}).secret;
    }
    ASSERT_TRUE(serve_.start()) << serve_.err();
  }
  json sdk(const std::string& script, const std::string& arg) const {
    auto run = kyv_test::run_command(fmt::format("cd {} && node {} http://127.0.0.1:{}/mcp {} {} 2>&1",
                                                 daemon_test::sdk_dir().string(), script, serve_.port(), admin_token_,
                                                 arg));
    EXPECT_EQ(run.status, 0) << run.out;
    return json::parse(run.out.substr(run.out.rfind("\n{") == std::string::npos ? 0 : run.out.rfind("\n{") + 1));
  }

  daemon_test::Curl call(const std::string& tool, const json& args) const {
    return serve_.curl_unix("POST", "/api/v1/tools/" + tool, args.dump());
  }
  json ok(const std::string& tool, const json& args) const {
    auto r = call(tool, args);
    EXPECT_EQ(r.status, 200) << tool << ": " << r.body;
    return r.status == 200 ? json::parse(r.body)["result"] : json();
  }
  std::string refusal(const std::string& tool, const json& args) const {
    auto r = call(tool, args);
    EXPECT_NE(r.status, 200) << tool << ": " << r.body;
    return json::parse(r.body).value("message", "");
  }
  std::string status(const std::string& name) const { return ok("monitor_get", {{"name", name}}).value("status", ""); }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  std::string admin_token_;
};

TEST_F(MonitorServe, TheNineToolsAsListed) {
  auto listed = sdk("tools.mjs", "monitor_")["tools"];
  std::ifstream in(kyv_test::source_dir() / "tests/kyv_daemon/monitor_tools.golden.json");
  if (std::getenv("KYV_WRITE_GOLDEN")) {
    std::ofstream(kyv_test::source_dir() / "tests/kyv_daemon/monitor_tools.golden.json") << listed.dump(2) << "\n";
    return;
  }
  EXPECT_EQ(listed, json::parse(in)) << listed.dump(2);
}

// A loopback site that answers 200 "ok" or 503.
struct Site {
  std::atomic<bool> up{true};
  kyv_test::LocalServer server{[this](int fd) {
    kyv_test::read_http_request(fd);
    std::string body = up ? "ok" : "down";
    auto head = fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                            up ? "200 OK" : "503 Service Unavailable", body.size());
    auto all = head + body;
    (void)!::write(fd, all.data(), all.size());
  }};
};

TEST_F(MonitorServe, AnHttpMonitorGoesUpDownAndUp) {
  auto threads = serve_.threads();
  for (const char* t : {"kyv-monitor", "kyv-monitor-0", "kyv-monitor-7"}) {
    EXPECT_NE(std::find(threads.begin(), threads.end(), t), threads.end()) << t;
  }
  ok("notification_settings", {{"allow_private_targets", true}});
  Site site;
  auto url = fmt::format("http://127.0.0.1:{}/health", site.server.port());
  json args = {{"name", "web"}, {"type", "http"}, {"url", url}, {"interval", 30}, {"failure_threshold", 1},
               {"recovery_threshold", 1}};
  // Whether a monitor is an app's own is the daemon's to say, never a caller's.
  json with_auto = args;
  with_auto["auto"] = true;
  EXPECT_TRUE(refusal("monitor_create", with_auto).starts_with("bad arguments: unknown argument `auto`"));
  auto created = ok("monitor_create", args);
  EXPECT_EQ(created["status"], "pending");
  EXPECT_EQ(created["auto"], false);
  EXPECT_EQ(created["bars"].size(), 24u);
  EXPECT_EQ(created["spark"], json::array());
  EXPECT_EQ(created["link"], nullptr);
  EXPECT_TRUE(kyv_test::eventually([&] { return status("web") == "up"; }, std::chrono::seconds(20)));
  site.up = false;
  ok("monitor_update", {{"name", "web"}, {"keyword", nullptr}});  // checks again within a second
  EXPECT_TRUE(kyv_test::eventually([&] { return status("web") == "down"; }, std::chrono::seconds(20)));
  auto listed = ok("monitor_list", json::object());
  EXPECT_EQ(listed["down"], 1);
  ASSERT_EQ(listed["incidents"].size(), 1u);
  EXPECT_THAT(serve_.err(), HasSubstr("Monitor web is DOWN: " + url + ": HTTP 503 (expected 200-399)"));
  site.up = true;
  ok("monitor_pause", {{"name", "web"}});
  EXPECT_EQ(status("web"), "paused");
  ok("monitor_resume", {{"name", "web"}});
  EXPECT_TRUE(kyv_test::eventually([&] { return status("web") == "up"; }, std::chrono::seconds(20)));
  EXPECT_THAT(serve_.err(), HasSubstr("Monitor web is UP again after"));
  auto history = ok("monitor_checks", {{"name", "web"}, {"range", "1h"}});
  EXPECT_EQ(history["buckets"].size(), 60u);
  EXPECT_GE(history["checks"].size(), 3u);
  EXPECT_TRUE(fs::exists(serve_.state() / "orgs/default/monitors/monitors.db"));
  EXPECT_EQ(serve_.stop(), 0) << serve_.err();
}

TEST_F(MonitorServe, ArgumentsAndRefusals) {
  auto tcp = ok("monitor_create", {{"name", "db"}, {"type", "tcp"}, {"host", "127.0.0.1"}, {"port", 9}});
  EXPECT_EQ(tcp["target"], "127.0.0.1:9");
  EXPECT_THAT(refusal("monitor_create", {{"name", "x"}, {"type", "tcp"}, {"colour", 1}}), HasSubstr("bad arguments: "));
  EXPECT_EQ(refusal("monitor_get", json::object()), "bad arguments: missing field `name`");
  EXPECT_EQ(refusal("monitor_get", {{"name", ""}}), "name is required");
  EXPECT_TRUE(refusal("monitor_update", {{"name", "db"}, {"port", 70000}}).starts_with("bad arguments: port: "));
  for (const json& limit : {json(-5), json(2.5)}) {
    EXPECT_TRUE(refusal("monitor_checks", {{"name", "db"}, {"limit", limit}}).starts_with("bad arguments: limit: "))
        << limit;
  }
  struct {
    json limit;
    std::size_t most;
  } limits[] = {{0, 0}, {9999, 500}};
  for (const auto& l : limits) {
    auto h = ok("monitor_checks", {{"name", "db"}, {"limit", l.limit}});
    EXPECT_LE(h["checks"].size(), l.most) << l.limit;
    if (l.most == 0) {
      EXPECT_EQ(h["checks"], json::array());
    }
  }
  EXPECT_EQ(refusal("monitor_checks", {{"name", "db"}, {"range", "24H"}}), "range: 1h, 24h, 7d, 30d or 90d");
  EXPECT_TRUE(refusal("monitor_settings", {{"auto_monitors", "yes"}}).starts_with("bad arguments: auto_monitors: "));
  EXPECT_EQ(ok("monitor_settings", json::object())["auto_monitors"], true);
  EXPECT_FALSE(fs::exists(serve_.state() / "orgs/default/monitors/settings.json"));
  EXPECT_EQ(refusal("monitor_settings", {{"exclude_apps", nullptr}}), "exclude_apps: a list of app names");
  auto changed = ok("monitor_settings", {{"exclude_services", {"shop/web"}}});
  EXPECT_EQ(changed["exclude_services"], json::array({"shop/web"}));
  auto gone = ok("monitor_delete", {{"name", "db"}});
  EXPECT_EQ(gone, json::parse(R"({"excluded_app":null,"excluded_service":null,"ok":true})"));
  EXPECT_EQ(refusal("monitor_delete", {{"name", "db"}}), "monitor db not found");
}

// The create limit and a rename, through the tools.
TEST_F(MonitorServe, TheTwoHundredAndFirstMonitorAndARenameAreRefused) {
  for (int i = 0; i < 200; ++i) {
    auto r = call("monitor_create", {{"name", fmt::format("m{}", i)}, {"type", "tcp"}, {"host", "127.0.0.1"},
                                     {"port", 9}, {"interval", 3600}});
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  EXPECT_THAT(refusal("monitor_create", {{"name", "m200"}, {"type", "tcp"}, {"host", "127.0.0.1"}, {"port", 9}}),
              HasSubstr("at most 200 monitors per org"));
  EXPECT_EQ(ok("monitor_list", json::object())["monitors"].size(), 200u);
  // The name alone changes nothing; the tool takes no new name.
  auto same = ok("monitor_update", {{"name", "m0"}});
  EXPECT_EQ(same["target"], "127.0.0.1:9");
  EXPECT_TRUE(refusal("monitor_update", {{"name", "m0"}, {"new_name", "other"}})
                  .starts_with("bad arguments: unknown argument `new_name`"));
  EXPECT_EQ(refusal("monitor_get", {{"name", "other"}}), "monitor other not found");
}

// The controller's event feed on the socket, from the start: what arrived
// within `limit`.
std::vector<json> event_frames(const Serve& s, std::chrono::seconds limit) {
  auto r = kyv_test::run_command(fmt::format(
      "curl -s -N --max-time {} --unix-socket {} 'http://localhost/api/v1/events?since=0'", limit.count(),
      daemon_test::shell_quote(s.socket().string())));
  std::vector<json> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("data: ")) out.push_back(json::parse(line.substr(6), nullptr, false));
  }
  return out;
}

TEST_F(MonitorServe, DownAndUpReachTheEventsAndAWebhookWithDetailsAndOutliveAKill) {
  kyv_test::notify::Http hook;
  ok("notification_settings", {{"allow_private_targets", true}});
  ok("secret_set", {{"name", "hook.url"}, {"value", kyv_core::rpc::b64_encode(hook.url("/ok"))}});
  ok("notification_channel_create", {{"name", "hook"},
                                     {"provider", {{"type", "webhook"}, {"url_secret", "hook.url"}}},
                                     {"rules", json::array({{{"events", json::array({"monitor.*"})}}})}});
  Site site;
  const auto url = fmt::format("http://127.0.0.1:{}/health", site.server.port());
  ok("monitor_create", {{"name", "web"},
                        {"type", "http"},
                        {"url", url},
                        {"interval", 30},
                        {"failure_threshold", 1},
                        {"recovery_threshold", 1}});
  ASSERT_TRUE(kyv_test::eventually([&] { return status("web") == "up"; }, std::chrono::seconds(20)));
  site.up = false;
  ok("monitor_update", {{"name", "web"}, {"keyword", nullptr}});
  ASSERT_TRUE(kyv_test::eventually([&] { return status("web") == "down"; }, std::chrono::seconds(20)));
  site.up = true;
  ok("monitor_update", {{"name", "web"}, {"keyword", nullptr}});
  ASSERT_TRUE(kyv_test::eventually([&] { return status("web") == "up"; }, std::chrono::seconds(20)));

  // The feed: a first success is not announced; the outage and the
  // recovery are, filed under the org's monitors.
  std::vector<json> kinds;
  for (const auto& e : event_frames(serve_, std::chrono::seconds(2))) {
    if (e.value("kind", "").starts_with("monitor.")) kinds.push_back(e);
  }
  ASSERT_EQ(kinds.size(), 2u) << json(kinds).dump(1);
  EXPECT_EQ(kinds[0]["kind"], "monitor.down");
  EXPECT_THAT(kinds[0]["message"].get<std::string>(), HasSubstr("Monitor web is DOWN: " + url + ": HTTP 503"));
  EXPECT_EQ(kinds[0]["stack"], "@monitors");
  EXPECT_EQ(kinds[1]["kind"], "monitor.up");
  EXPECT_THAT(kinds[1]["message"].get<std::string>(), HasSubstr("Monitor web is UP again after"));

  // The webhook gets both, each with the monitor's details.
  std::vector<json> bodies;
  ASSERT_TRUE(kyv_test::eventually([&] {
    bodies.clear();
    for (const auto& r : hook.records()) bodies.push_back(json::parse(r["body"].get<std::string>()));
    return bodies.size() >= 2;
  }));
  EXPECT_EQ(bodies[0]["kind"], "monitor.down");
  EXPECT_EQ(bodies[0]["details"]["monitor"], "web");
  EXPECT_EQ(bodies[0]["details"]["status"], 503);
  EXPECT_TRUE(bodies[0]["details"]["latency_ms"].is_number()) << bodies[0].dump();
  EXPECT_TRUE(bodies[0]["details"].contains("link"));
  EXPECT_EQ(bodies[1]["kind"], "monitor.up");
  EXPECT_TRUE(bodies[1]["details"]["downtime_ms"].is_number()) << bodies[1].dump();

  // Killed and started again: the state and the checks are kept, and the
  // next check comes within the interval.
  const auto checks = ok("monitor_checks", {{"name", "web"}, {"range", "1h"}})["checks"].size();
  serve_.stop(SIGKILL);
  ASSERT_TRUE(serve_.start()) << serve_.err();
  EXPECT_EQ(status("web"), "up");
  EXPECT_GE(ok("monitor_checks", {{"name", "web"}, {"range", "1h"}})["checks"].size(), checks);
  EXPECT_TRUE(kyv_test::eventually(
      [&] { return ok("monitor_checks", {{"name", "web"}, {"range", "1h"}})["checks"].size() > checks; },
      std::chrono::seconds(45)));
  EXPECT_EQ(serve_.stop(), 0) << serve_.err();
  EXPECT_THAT(serve_.err(), ::testing::Not(HasSubstr("still running")));
}

// kyv serve with an ingress, in the simulator's network namespace so that
// caddy and the guests meet: a stack service whose domain is served before
// any replica runs.
class MonitorIngressServe : public MonitorServe {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the simulator's bridges and guests";
    if (!fs::exists("/usr/bin/caddy")) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
    sim_.add_image({"base"});
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto admin = store->create_user("platform@example.com", "platform", std::nullopt, true);
      admin_token_ = store->create_api_token_scoped(admin.id, std::nullopt, "t", std::nullopt, {}).secret;
    }
    serve_.wrapper = {"/usr/bin/nsenter", "--net=" + sim_.get("/sim/netns").at("path").get<std::string>()};
    ASSERT_TRUE(serve_.start(
        {"--ingress-http", fmt::format("127.0.0.1:{}", kyv_test::free_port()), "--caddy-bin", "/usr/bin/caddy"},
        false))
        << serve_.err();
  }
};

TEST_F(MonitorIngressServe, AServiceWithoutAReplicaWaitsAndItsDeletedOwnMonitorStaysAway) {
  ok("org_create", {{"org", "default"}, {"domains", {"example.com"}}});
  auto deployed = call("stack_deploy", {{"name", "site"},
                                        {"compose", "services:\n  web:\n    image: base\n    command: [\"sh\", \"-c\", "
                                                    "\"sleep infinity\"]\n    deploy:\n      replicas: 0\n"},
                                        {"wait", true},
                                        {"timeout", "3m"}});
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  auto domains = call("stack_domains_set", {{"name", "site"},
                                            {"service", "web"},
                                            {"domains", {{{"host", "site.example.com"}, {"port", 80}, {"https", false}}}},
                                            {"deploy", true}});
  ASSERT_EQ(domains.status, 200) << domains.body;
  // A settings change reconciles at once: the service's own monitor appears
  // and stays pending while no replica is in rotation.
  ok("monitor_settings", {{"exclude_apps", json::array()}});
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        ok("monitor_settings", {{"exclude_apps", json::array()}});
        return call("monitor_get", {{"name", "stack-site-web"}}).status == 200;
      },
      std::chrono::seconds(60)))
      << ok("stack_status", {{"name", "site"}}).dump() << serve_.err();
  auto own = ok("monitor_get", {{"name", "stack-site-web"}});
  EXPECT_EQ(own["auto"], true) << own.dump();
  std::string error;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        auto checks = ok("monitor_checks", {{"name", "stack-site-web"}})["checks"];
        if (checks.empty()) return false;
        error = checks.front().value("error", "");
        return true;
      },
      std::chrono::seconds(90)))
      << serve_.err();
  EXPECT_EQ(error, "waiting for the service's first replica in rotation");
  EXPECT_EQ(status("stack-site-web"), "pending");

  // Deleted, it is excluded, and the next reconcile does not bring it back.
  auto gone = ok("monitor_delete", {{"name", "stack-site-web"}});
  EXPECT_EQ(gone["excluded_service"], "site/web") << gone.dump();
  EXPECT_EQ(ok("monitor_settings", json::object())["exclude_services"], json::array({"site/web"}));
  ok("monitor_settings", {{"exclude_apps", json::array()}});
  EXPECT_EQ(call("monitor_get", {{"name", "stack-site-web"}}).status, 404);
  EXPECT_EQ(ok("monitor_list", json::object())["monitors"].size(), 0u);
}

}  // namespace
