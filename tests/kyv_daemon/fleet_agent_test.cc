// `kyv serve --agent` against its simulator, driven by the fleet service of
// a control plane in this process: only the control plane's identity gets
// in, callers come from its assertion, and only placed orgs are served.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/wire.h"
#include "serve_support.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;
using Caller = kyv_server::server::mcp::Caller;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FleetAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    fleet_ = servers::Servers::open(control_.state());
    port_ = static_cast<std::uint16_t>(kyv_test::free_port());
    tls_ = tls_dir_.path();
    const auto [cert, key] = fleet_->ca().issue_server("box1", "127.0.0.1");
    std::ofstream(tls_ / "ca.crt") << fleet_->ca().cert_pem();
    std::ofstream(tls_ / "tls.crt") << cert;
    std::ofstream(tls_ / "tls.key") << key;
    std::ofstream(tls_ / "stranger.crt") << cert;
    servers::ServerRecord r;
    r.name = "box1";
    r.address = "127.0.0.1";
    r.port = port_;
    r.fingerprint = servers::pki::fingerprint_pem(cert);
    fleet_->add_record(r);
    ASSERT_TRUE(agent_.start({"--agent", "--agent-listen", fmt::format("127.0.0.1:{}", port_), "--agent-tls",
                              tls_.string()},
                             false))
        << agent_.err();
    // The listener is up once a heartbeat answers.
    ASSERT_TRUE(kyv_test::eventually([&] {
      try {
        fleet_->client("box1").internal("GET", "/internal/v1/heartbeat", std::nullopt, std::chrono::seconds(5));
        return true;
      } catch (const Error&) {
        return false;
      }
    })) << agent_.err();
  }

  // curl to the agent with an identity of files (empty: none).
  kyv_test::CommandResult curl(const std::string& cert, const std::string& key, const std::string& auth) {
    std::string id = cert.empty() ? "" : fmt::format("--cert {} --key {}", cert, key);
    return kyv_test::run_command(fmt::format(
        "curl -sS --max-time 10 --cacert {} {} -H {} https://127.0.0.1:{}/internal/v1/heartbeat 2>&1",
        (tls_ / "ca.crt").string(), id, daemon_test::shell_quote("Authorization: " + auth), port_));
  }

  kyv_test::Sim sim_;
  // The control plane's state root; its daemon is started by the tests
  // that need it, over the records this process writes.
  daemon_test::Serve control_{sim_};
  kyv_test::TempDir tls_dir_;
  fs::path tls_;
  std::uint16_t port_ = 0;
  std::shared_ptr<servers::Servers> fleet_;
  daemon_test::Serve agent_{sim_};
};

TEST_F(FleetAgent, AdmitsOnlyTheControlPlaneAndServesPlacedOrgs) {
  EXPECT_NE(agent_.err().find("kyv serve: agent for a control plane (build "), std::string::npos) << agent_.err();
  EXPECT_NE(agent_.err().find("); orgs placed here: none\n"), std::string::npos);

  // Heartbeats report the agent and its orgs.
  fleet_->beat("box1");
  const auto h = fleet_->health("box1");
  EXPECT_EQ(h.state, servers::health::State::Up);
  EXPECT_EQ(h.heartbeat["kyv"], "1.8.0");
  EXPECT_EQ(h.heartbeat["protocol"], 2);
  EXPECT_EQ(h.heartbeat["orgs"], json::array());
  // The host's figures and incusd's version, read fresh at every beat.
  const json& host = h.heartbeat["host"];
  for (const char* key : {"hostname", "cpus", "cpu_pct", "load1", "mem_used", "mem_total", "disk_used", "disk_total",
                          "cpu_history", "net_rx_rate", "net_tx_rate"}) {
    EXPECT_TRUE(host.contains(key)) << key << " " << host;
  }
  EXPECT_EQ(host.size(), 11u) << host;
  EXPECT_TRUE(host["mem_total"].is_number_unsigned()) << host;
  EXPECT_EQ(h.heartbeat["incus"], sim_.get("/1.0")["environment"]["server_version"]);
  EXPECT_EQ(h.heartbeat["stacks"], 0);
  EXPECT_EQ(h.heartbeat["last_error"], nullptr);
  sim_.set_server("6.0.3");
  fleet_->beat("box1");
  EXPECT_EQ(fleet_->health("box1").heartbeat["incus"], "6.0.3");

  // Placing: the agent keeps the list and logs it; default is refused.
  fleet_->place(OrgId::parse("acme"), "box1");
  EXPECT_EQ(slurp(agent_.state() / "agent" / "orgs.json"), "[\n  \"acme\"\n]");
  EXPECT_NE(agent_.err().find("kyv serve: org acme placed on this server\n"), std::string::npos);
  try {
    fleet_->place(OrgId::default_org(), "box1");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("the default org is the control plane's"), std::string::npos) << e.message();
  }
  EXPECT_FALSE(fleet_->placement(OrgId::default_org()));

  // Tools: the asserted principal's rights, and only for placed orgs.
  auto viewer = std::make_shared<kyv_server::auth::Principal>();
  viewer->user.email = "viewer@example.com";
  viewer->memberships = {{OrgId::parse("acme"), kyv_server::auth::Role::Viewer}};
  viewer->kind.v = kyv_server::auth::PrincipalKind::Session{1};
  const Caller as_viewer{Caller::Principal{viewer}};
  const json who = fleet_->call("box1", "whoami", json::object(), as_viewer, OrgId::parse("acme"), "r-1");
  EXPECT_NE(who.dump().find("viewer@example.com"), std::string::npos) << who;
  try {
    fleet_->call("box1", "secret_set", json{{"name", "k"}, {"value", "v"}}, as_viewer, OrgId::parse("acme"), std::nullopt);
    ADD_FAILURE() << "a viewer changed a secret";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Forbidden) << e.message();
    EXPECT_EQ(e.message().find("not placed"), std::string::npos) << e.message();
  }
  const Caller local{Caller::Local{0}};
  for (const auto& org : {std::optional<OrgId>(OrgId::parse("beta")), std::optional<OrgId>()}) {
    try {
      fleet_->call("box1", "stack_status", json{{"name", "web"}}, local, org, std::nullopt);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), fmt::format("forbidden: org {} is not placed on this server", org ? org->str() : "default"));
    }
  }
  // The mirrors' first call: every org's events, as the control plane.
  const json ev = fleet_->client("box1").call(
      "events", json{{"since", std::numeric_limits<std::uint64_t>::max()}, {"limit", 1}, {"wait", 0}},
      servers::wire::Assertion::control_plane(), std::nullopt, std::nullopt, std::chrono::seconds(10));
  EXPECT_TRUE(ev.contains("seq")) << ev;

  // Internal routes are the control plane's alone.
  auto user = servers::wire::Assertion::for_caller(as_viewer);
  const auto answer = fleet_->client("box1").request("GET", "/internal/v1/heartbeat", {{"Authorization", user->header()}},
                                                     "", std::chrono::seconds(10));
  EXPECT_EQ(answer.status, 403);
  EXPECT_NE(answer.body.find("the control plane's own calls only"), std::string::npos) << answer.body;
  for (const std::string& header : {std::string("KyvAssert !!"), std::string("Bearer x")}) {
    const auto garbled = fleet_->client("box1").request("POST", "/internal/v1/monitor", {{"Authorization", header}},
                                                        "", std::chrono::seconds(10));
    EXPECT_EQ(garbled.status, 403) << header;
    EXPECT_NE(garbled.body.find("the control plane's own calls only"), std::string::npos) << garbled.body;
  }
  const auto unknown = fleet_->client("box1").request(
      "POST", "/internal/v1/upgrade/nothing", {{"Authorization", servers::wire::Assertion::control_plane().header()}}, "",
      std::chrono::seconds(10));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("no such internal route"), std::string::npos);

  // Handshakes with curl: the control plane's identity in, an agent's own
  // certificate and no certificate out.
  const fs::path pki = control_.state() / "servers" / "pki";
  const std::string cp = servers::wire::Assertion::control_plane().header();
  auto ok = curl((pki / "client.crt").string(), (pki / "client.key").string(), cp);
  EXPECT_NE(ok.out.find("\"protocol\":2"), std::string::npos) << ok.out;
  for (const auto& [cert, key] : {std::pair<std::string, std::string>{(tls_ / "tls.crt").string(), (tls_ / "tls.key").string()},
                                  std::pair<std::string, std::string>{"", ""}}) {
    auto refused = curl(cert, key, cp);
    EXPECT_NE(refused.status, 0) << cert;
    EXPECT_EQ(refused.out.find("\"protocol\""), std::string::npos) << refused.out;
  }

  // A list the agent cannot write is not changed: the org stays refused
  // there, and the control plane records nothing.
  fs::create_directory(agent_.state() / "agent" / "orgs.tmp");
  EXPECT_THROW(fleet_->place(OrgId::parse("gamma"), "box1"), Error);
  EXPECT_FALSE(fleet_->placement(OrgId::parse("gamma")));
  try {
    fleet_->call("box1", "whoami", json::object(), local, OrgId::parse("gamma"), std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "forbidden: org gamma is not placed on this server");
  }
  fs::remove(agent_.state() / "agent" / "orgs.tmp");

  // Taking the org off: the agent refuses it from then on.
  fleet_->place(OrgId::parse("acme"), std::nullopt);
  EXPECT_EQ(slurp(agent_.state() / "agent" / "orgs.json"), "[]");
  EXPECT_NE(agent_.err().find("kyv serve: org acme taken off this server\n"), std::string::npos);
  EXPECT_THROW(fleet_->call("box1", "whoami", json::object(), as_viewer, OrgId::parse("acme"), std::nullopt), Error);
}

// The control plane's monitor request: this host's live detail for the
// seconds asked (60 to 3600, else 300), whatever the body.
TEST_F(FleetAgent, TheMonitorRouteAnswersThisHostsDetail) {
  const struct {
    std::string body;
    int step;
  } rows[] = {{"", 2}, {"not json", 2}, {R"({"range": -5})", 2}, {R"({"range": 90.5})", 2},
              {R"({"range": 10})", 2}, {R"({"range": 900})", 3}, {R"({"range": 86400})", 12}};
  const auto cp = servers::wire::Assertion::control_plane().header();
  for (const auto& r : rows) {
    const auto a = fleet_->client("box1").request("POST", "/internal/v1/monitor", {{"Authorization", cp}}, r.body,
                                                  std::chrono::seconds(10));
    ASSERT_EQ(a.status, 200) << r.body << ": " << a.body;
    const json m = kyv_core::json_parse::parse(a.body);
    EXPECT_EQ(m["history"]["step"], r.step) << r.body << ": " << m["history"];
    EXPECT_EQ(m["host"]["kyv"], "1.8.0") << r.body;
    EXPECT_TRUE(m["instances"].is_array()) << r.body;
    EXPECT_TRUE(m["at"].is_number_unsigned()) << r.body;
  }
  const auto got = fleet_->client("box1").request("GET", "/internal/v1/monitor", {{"Authorization", cp}}, "",
                                                  std::chrono::seconds(10));
  EXPECT_EQ(got.status, 404) << got.body;
}

TEST_F(FleetAgent, RotationServesTheNewCertificateOnTheNextConnection) {
  const auto before = fleet_->record("box1");
  const auto old_presented = fleet_->client("box1").peer_fingerprint();
  EXPECT_EQ(old_presented, before.fingerprint);
  const auto after = fleet_->rotate_cert("box1");
  EXPECT_NE(after.fingerprint, before.fingerprint);
  ASSERT_TRUE(after.cert_not_after);
  EXPECT_GT(*after.cert_not_after, static_cast<std::uint64_t>(std::time(nullptr)) + 34300000);
  EXPECT_EQ(fleet_->client("box1").peer_fingerprint(), after.fingerprint);
  EXPECT_EQ(servers::pki::fingerprint_pem(slurp(tls_ / "tls.crt")), after.fingerprint);
  EXPECT_NE(agent_.err().find("kyv serve: now serving certificate " + after.fingerprint), std::string::npos);
  // The store kept it: a restarted control plane reads the new record.
  auto reopened = servers::Servers::open(control_.state());
  EXPECT_EQ(reopened->record("box1").fingerprint, after.fingerprint);

  // Two at once: whichever lands last, the files on disk are one pair.
  std::thread other([&] {
    try {
      fleet_->rotate_cert("box1");
    } catch (const Error&) {
      // The record may have moved under it; the files are what counts.
    }
  });
  try {
    fleet_->rotate_cert("box1");
  } catch (const Error&) {
  }
  other.join();
  EXPECT_TRUE(servers::pki::pair_matches(slurp(tls_ / "tls.crt"), slurp(tls_ / "tls.key")));
  EXPECT_FALSE(fs::exists(tls_ / "tls.key.prev"));
}

// A new pair is checked before anything is written, and a rotation that
// cannot finish (a write refused, the agent killed between its renames)
// leaves a matching pair that the agent serves, then and after a restart.
TEST_F(FleetAgent, ARotationThatCannotFinishLeavesAMatchingPairServed) {
  const auto before = fleet_->record("box1");
  const std::string old_cert = slurp(tls_ / "tls.crt");
  const std::string old_key = slurp(tls_ / "tls.key");
  kyv_test::TempDir other_dir;
  const auto other = servers::pki::Ca::open(other_dir.path());
  const auto fresh = fleet_->ca().issue_server("box1", "127.0.0.1");
  const auto client = fleet_->ca().issue_client();
  struct Case {
    const char* label;
    servers::pki::Pair pair;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another authority", other.issue_server("box1", "127.0.0.1"),
       "the new certificate is not issued by this fleet's authority"},
      {"a client certificate", client, "the new certificate does not carry serverAuth"},
      {"another key", {fresh.first, client.second}, "the new key does not match the certificate"},
  };
  for (const auto& c : cases) {
    const auto r = fleet_->client("box1").request(
        "POST", "/internal/v1/cert", {{"Authorization", servers::wire::Assertion::control_plane().header()}},
        json{{"cert", c.pair.first}, {"key", c.pair.second}}.dump(), std::chrono::seconds(20));
    EXPECT_EQ(r.status, 400) << c.label;
    EXPECT_EQ(json::parse(r.body, nullptr, false)["message"], c.message) << c.label << ": " << r.body;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(tls_)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"ca.crt", "stranger.crt", "tls.crt", "tls.key"}));

  // The staged certificate cannot be written: the old pair stays, served.
  fs::create_directory(tls_ / "tls.crt.new");
  EXPECT_THROW(fleet_->rotate_cert("box1"), Error);
  fs::remove(tls_ / "tls.crt.new");
  EXPECT_EQ(slurp(tls_ / "tls.crt"), old_cert);
  EXPECT_EQ(slurp(tls_ / "tls.key"), old_key);
  EXPECT_EQ(fleet_->client("box1").peer_fingerprint(), before.fingerprint);

  // Cut between the key's rename and the certificate's: the restarted
  // agent puts the previous pair back and serves it.
  const std::vector<std::string> args = {"--agent", "--agent-listen", fmt::format("127.0.0.1:{}", port_),
                                         "--agent-tls", tls_.string()};
  agent_.stop();
  ASSERT_TRUE(agent_.start(args, false, {"KYV_AGENT_ROTATE_CUT=1"})) << agent_.err();
  EXPECT_THROW(fleet_->rotate_cert("box1"), Error);
  ASSERT_TRUE(agent_.wait_exit());
  EXPECT_NE(slurp(tls_ / "tls.key"), old_key);
  ASSERT_TRUE(agent_.start(args, false)) << agent_.err();
  EXPECT_NE(agent_.err().find("did not match its key (a certificate rotation was cut short): the previous pair is back"),
            std::string::npos)
      << agent_.err();
  EXPECT_EQ(slurp(tls_ / "tls.key"), old_key);
  EXPECT_FALSE(fs::exists(tls_ / "tls.key.prev"));
  ASSERT_TRUE(kyv_test::eventually([&] {
    try {
      return fleet_->client("box1").peer_fingerprint() == before.fingerprint;
    } catch (const Error&) {
      return false;
    }
  })) << agent_.err();
  EXPECT_EQ(fleet_->record("box1").fingerprint, before.fingerprint);
}

TEST_F(FleetAgent, TheControlPlaneDaemonRunsItsFleetThreadsAndStopsThemInsideALongPoll) {
  fleet_->place(OrgId::parse("acme"), "box1");
  ASSERT_TRUE(control_.start()) << control_.err();
  auto has = [&](const std::string& name) {
    const auto t = control_.threads();
    return std::find(t.begin(), t.end(), name) != t.end();
  };
  ASSERT_TRUE(kyv_test::eventually([&] { return has("kyv-servers") && has("kyv-mirror-box1"); })) << control_.err();
  // The mirror is primed and sits in its long poll on the agent; the stop
  // joins it (and the heartbeat) with no thread left behind. The daemon's
  // own stop takes about ten seconds on this simulator with or without a
  // fleet, so the bound is its shutdown bound.
  ASSERT_TRUE(kyv_test::eventually([&] {
    const auto err = agent_.err();
    return err.find("placed on this server") != std::string::npos;
  }));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(control_.stop(), 0) << control_.err();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(control_.err().find("did not stop"), std::string::npos) << control_.err();
}

TEST_F(FleetAgent, AKilledAgentGoesUnreachableAndItsRestartRecovers) {
  fleet_->place(OrgId::parse("acme"), "box1");
  std::vector<std::pair<std::string, std::string>> events;  // kind, stack
  fleet_->start(
      [&](std::optional<std::string> kind, const std::string&, const std::string& stack, const std::string&,
          std::optional<std::string>, std::string) { events.emplace_back(kind.value_or(""), stack); },
      [](const std::string&, std::function<void()>) {});  // beaten by hand below
  fleet_->beat("box1");
  EXPECT_EQ(fleet_->health("box1").state, servers::health::State::Up);
  agent_.stop(SIGKILL);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) fleet_->beat("box1");
  EXPECT_EQ(fleet_->health("box1").state, servers::health::State::Unreachable);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{"server.unreachable", "acme/@servers"},
                                                                      {"server.unreachable", "system/@servers"}}));
  ASSERT_TRUE(agent_.start({"--agent", "--agent-listen", fmt::format("127.0.0.1:{}", port_), "--agent-tls",
                            tls_.string()},
                           false))
      << agent_.err();
  ASSERT_TRUE(kyv_test::eventually([&] {
    fleet_->beat("box1");
    return fleet_->health("box1").state == servers::health::State::Up;
  }));
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], (std::pair<std::string, std::string>{"server.recovered", "acme/@servers"}));
  EXPECT_EQ(events[3], (std::pair<std::string, std::string>{"server.recovered", "system/@servers"}));
  // The restarted agent read its org list back.
  EXPECT_EQ(fleet_->health("box1").heartbeat["orgs"], json::array({"acme"}));
}

// The server tools through the control plane's listener, with a platform
// admin's token: one agent up, one recorded server nobody answers for.
TEST_F(FleetAgent, ThePlatformAdminsServerToolsOverTheListener) {
  fleet_->place(OrgId::parse("acme"), "box1");
  servers::ServerRecord gone;
  gone.name = "box2";
  gone.address = "127.0.0.1";
  gone.port = static_cast<std::uint16_t>(kyv_test::free_port());
  gone.ssh = "root@192.0.2.7";
  gone.ssh_port = 22;
  fleet_->add_record(gone);
  std::string admin, member;
  {
    auto store = kyv_server::auth::AuthStore::open_with(control_.state() / "kyv.db", {});
    store->ensure_org(OrgId::parse("acme"));
    auto a = store->create_user("ops@example.com", "ops", std::nullopt, true);
    admin = store->create_api_token_scoped(a.id, std::nullopt, "fleet", std::nullopt, {}).secret;
    auto m = store->create_user("member@example.com", "member", std::nullopt, false);
    store->set_member(OrgId::parse("acme"), m.id, kyv_server::auth::Role::Owner);
    member = store->create_api_token_scoped(m.id, OrgId::parse("acme"), "t", std::nullopt, {}).secret;
  }
  ASSERT_TRUE(control_.start()) << control_.err();
  auto tool = [&](const std::string& token, const std::string& name, const json& args) {
    const auto r = control_.curl_tcp("POST", "/api/v1/tools/" + name,
                                     {"Authorization: Bearer " + token, "Content-Type: application/json"}, args.dump());
    json j = json::parse(r.body, nullptr, false);
    if (j.is_object() && j.contains("result")) j = j["result"];
    return std::make_pair(r.status, j);
  };

  // The heartbeat thread has seen both by the time box1 is up.
  json list;
  ASSERT_TRUE(kyv_test::eventually([&] {
    auto [status, body] = tool(admin, "server_list", json::object());
    list = body;
    if (status != 200 || !body.contains("servers") || body["servers"].size() != 2) return false;
    return body["servers"][0].dump().find("\"up\"") != std::string::npos &&
           body["servers"][1].dump().find("\"unreachable\"") != std::string::npos;
  }, std::chrono::seconds(60))) << list.dump() << control_.err();
  EXPECT_EQ(list["provisions"], json::array());
  EXPECT_TRUE(list["dedicated_vm"].contains("supported")) << list;
  EXPECT_TRUE(list["suggested_allow_from"].is_array());

  auto [shown, box1] = tool(admin, "server_show", {{"name", "box1"}});
  EXPECT_EQ(shown, 200) << box1;
  EXPECT_NE(box1.dump().find(fleet_->record("box1").fingerprint), std::string::npos) << box1;
  EXPECT_EQ(tool(admin, "server_show", {{"name", "box9"}}).first, 404);

  auto [none, why] = tool(admin, "server_provision_get", {{"name", "web-1"}});
  EXPECT_EQ(none, 404);
  EXPECT_NE(why.dump().find("no server web-1 being added"), std::string::npos) << why;

  // Refused while acme is placed there; the other one goes, with its note.
  auto [held, refusal] = tool(admin, "server_remove", {{"name", "box1"}});
  EXPECT_EQ(held, 400) << refusal;
  EXPECT_NE(refusal.dump().find("holds orgs (acme)"), std::string::npos) << refusal;
  auto [removed, answer] = tool(admin, "server_remove", {{"name", "box2"}});
  EXPECT_EQ(removed, 200) << answer;
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["removed"], "box2");
  EXPECT_NE(answer["note"].get<std::string>().find("root@192.0.2.7"), std::string::npos) << answer;
  EXPECT_NE(answer["note"].get<std::string>().find("kyv-agent.service"), std::string::npos) << answer;
  EXPECT_EQ(tool(admin, "server_list", json::object()).second["servers"].size(), 1u);

  // An org owner without the platform flag is refused by the shared rule.
  auto [forbidden, body] = tool(member, "server_list", json::object());
  EXPECT_EQ(forbidden, 403) << body;
  EXPECT_NE(body.dump().find("server_list is for platform admins"), std::string::npos) << body;
  EXPECT_EQ(control_.stop(), 0) << control_.err();
}

TEST_F(FleetAgent, AControlPlaneMissingItsCaKeyWithRecordedServersDoesNotStart) {
  fs::remove(control_.state() / "servers" / "pki" / "ca.key");
  EXPECT_FALSE(control_.start());
  EXPECT_NE(control_.err().find("missing while the fleet records 1 server(s); restore it"), std::string::npos)
      << control_.err();
  EXPECT_FALSE(fs::exists(control_.state() / "servers" / "pki" / "ca.key"));
}

}  // namespace
