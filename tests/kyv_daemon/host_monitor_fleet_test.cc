// host_monitor on a control plane through `kyv serve`: a card per fleet
// server from its heartbeats, and a server's live detail asked from its
// agent over mutual TLS. Two agents (each `kyv serve --agent` on its own
// simulator), one of them stopped, and an older agent without the monitor
// route (crafted answers over the fleet's TLS).
#include <gtest/gtest.h>

#include "fleet_box.h"
#include "kyv_core/json_parse.h"
#include "kyv_server/servers.h"
#include "serve_support.h"
#include "support/fleet.h"
#include "support/poll.h"

namespace {

namespace servers = kyv_server::servers;
using nlohmann::json;

class HostMonitorFleet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fleet = servers::Servers::open(control_.state());
    for (daemon_test::FleetBox* b : {&a_, &b_}) ASSERT_TRUE(b->enroll(*fleet));
    const auto pair = fleet->ca().issue_server("old", "127.0.0.1");
    old_ = std::make_unique<kyv_test::RawTlsServer>(fleet->ca().cert_pem(), pair, heartbeat_only());
    servers::ServerRecord r;
    r.name = "old";
    r.address = "127.0.0.1";
    r.port = old_->port();
    r.fingerprint = servers::pki::fingerprint_pem(pair.first);
    fleet->add_record(r);
    // An instance only a's simulator has, to tell its detail from the others'.
    a_.sim.create_project("kyv-acme");
    a_.sim.add_instance("probe", "kyv-acme", "Running");
    ASSERT_TRUE(control_.start()) << control_.err();
  }

  // An agent of an older release: heartbeats with host figures, and no
  // other route.
  static kyv_test::RawTlsServer::Responder heartbeat_only() {
    return [](const std::string& request) -> std::optional<std::string> {
      if (request.starts_with("GET /internal/v1/heartbeat ")) {
        return kyv_test::http_answer(
            200, R"({"kyv":"1.7.0","protocol":2,"orgs":[],"host":{"hostname":"old-box","cpus":3,"mem_total":8}})",
            "Content-Type: application/json\r\n");
      }
      return kyv_test::http_answer(404, R"({"error":"not_found","message":"no such internal route"})",
                                   "Content-Type: application/json\r\n");
    };
  }

  std::pair<int, json> monitor(const json& args) const {
    const auto c = control_.curl_unix("POST", "/api/v1/tools/host_monitor", args.dump());
    json body = kyv_core::json_parse::parse_or_discarded(c.body);
    if (c.status == 200 && body.is_object()) body = body.value("result", json());
    return {c.status, body};
  }

  static std::map<std::string, json> cards(const json& answer) {
    std::map<std::string, json> out;
    for (const auto& c : answer.value("servers", json::array())) out[c.value("name", "")] = c;
    return out;
  }

  kyv_test::Sim control_sim_;
  daemon_test::Serve control_{control_sim_};
  daemon_test::FleetBox a_{"a"};
  daemon_test::FleetBox b_{"b"};
  std::unique_ptr<kyv_test::RawTlsServer> old_;
};

TEST_F(HostMonitorFleet, EveryServerHasACardAndANamedOneAnswersLiveOrSaysWhyNot) {
  // Every server's card once the control plane has heard from it: this
  // host first, then the servers by name.
  json all;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        all = monitor(json::object()).second;
        auto c = cards(all);
        return c.size() == 4 && c["a"]["state"] == "up" && c["b"]["state"] == "up" && c["old"]["state"] == "up";
      },
      std::chrono::seconds(60)))
      << all.dump(2) << control_.err();
  ASSERT_EQ(all["servers"].size(), 4u);
  EXPECT_EQ(all["servers"][0]["local"], true);
  EXPECT_EQ(all["servers"][0]["name"], all["server"]);
  std::vector<std::string> names;
  for (const auto& c : all["servers"]) names.push_back(c["name"]);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()), (std::vector<std::string>{"a", "b", "old"}));
  for (const char* n : {"a", "b"}) {
    const json c = cards(all)[n];
    EXPECT_EQ(c["local"], false) << c;
    EXPECT_EQ(c["kind"], "ssh") << c;
    EXPECT_TRUE(c["vm_org"].is_null()) << c;
    EXPECT_TRUE(c["last_ok"].is_number_unsigned()) << c;
    EXPECT_EQ(c["host"].size(), 11u) << c;
  }
  EXPECT_EQ(cards(all)["old"]["host"], (json{{"hostname", "old-box"}, {"cpus", 3}, {"mem_total", 8}}));

  // A named server's live detail comes from its own agent.
  json live;
  ASSERT_TRUE(kyv_test::eventually(
      [&] {
        const auto [status, answer] = monitor({{"server", "a"}, {"range", 3600}});
        live = answer;
        if (status != 200 || !live["monitor"].is_object()) return false;
        for (const auto& i : live["monitor"]["instances"]) {
          if (i["name"] == "probe") return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << live.dump(2) << a_.agent.err();
  EXPECT_EQ(live["server"], "a");
  EXPECT_TRUE(live["error"].is_null());
  EXPECT_EQ(live["partial"], false);
  EXPECT_EQ(live["monitor"]["host"]["kyv"], "1.8.0");
  EXPECT_EQ(live["monitor"]["history"]["step"], 12);
  for (const auto& i : live["monitor"]["instances"]) {
    if (i["name"] == "probe") {
      EXPECT_EQ(i["org"], "acme") << i;
    }
  }
  EXPECT_EQ(live["servers"].size(), 4u);

  // The older agent: its last heartbeat's figures, marked partial.
  const auto [old_status, old] = monitor({{"server", "old"}});
  ASSERT_EQ(old_status, 200) << old;
  EXPECT_EQ(old["partial"], true);
  EXPECT_EQ(old["error"], "this server's kyv is too old for live detail: upgrade it to see it");
  EXPECT_EQ(old["monitor"]["host"]["hostname"], "old-box");
  EXPECT_EQ(old["monitor"]["host"]["kyv"], "1.7.0");
  EXPECT_EQ(old["monitor"]["instances"], json::array());

  // An agent that takes the monitor request and never answers: the call
  // gives up at the server's time limit and says so.
  old_->set_responder([inner = heartbeat_only()](const std::string& request) -> std::optional<std::string> {
    if (request.starts_with("POST /internal/v1/monitor ")) return std::nullopt;
    return inner(request);
  });
  {
    const auto asked = std::chrono::steady_clock::now();
    const auto [status, silent] = monitor({{"server", "old"}});
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(took, std::chrono::seconds(4));
    EXPECT_LT(took, std::chrono::seconds(12));
    ASSERT_EQ(status, 200) << silent;
    EXPECT_TRUE(silent["monitor"].is_null()) << silent;
    EXPECT_EQ(silent["partial"], false);
    EXPECT_NE(silent.value("error", "").find("server old did not answer POST /internal/v1/monitor within 4"),
              std::string::npos)
        << silent;
    EXPECT_EQ(silent["servers"].size(), 4u);
  }

  // A stopped agent: no detail and why, every card still there, and its
  // own card unreachable once its heartbeats have failed.
  ASSERT_EQ(b_.agent.stop(), 0) << b_.agent.err();
  const auto asked = std::chrono::steady_clock::now();
  const auto [off_status, off] = monitor({{"server", "b"}});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  ASSERT_EQ(off_status, 200) << off;
  EXPECT_EQ(off["server"], "b");
  EXPECT_TRUE(off["monitor"].is_null()) << off;
  EXPECT_NE(off.value("error", "").find("reach server b"), std::string::npos) << off;
  EXPECT_EQ(off["partial"], false);
  EXPECT_EQ(off["servers"].size(), 4u);
  json later;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        later = monitor(json::object()).second;
        return cards(later)["b"]["state"] == "unreachable";
      },
      std::chrono::seconds(90), std::chrono::seconds(1)))
      << later.dump(2);
  EXPECT_EQ(cards(later)["a"]["state"], "up");

  // A name that is no server and not this host.
  const auto [unknown_status, unknown] = monitor({{"server", "nowhere"}});
  EXPECT_EQ(unknown_status, 404) << unknown;
  EXPECT_NE(unknown.dump().find("server nowhere not found"), std::string::npos) << unknown;
}

}  // namespace
