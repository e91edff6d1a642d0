// The client against the simulated incusd.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/client/connections.h"
#include "kyv_core/client/websocket.h"
#include "support/sim.h"
#include "support/errors.h"

namespace kyv_core::client {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class SimClient : public ::testing::Test {
 protected:
  SimClient() { base.socket = sim.socket(); }
  kyv_test::Sim sim;
  Client base;
};

TEST_F(SimClient, AnInstanceLifecycleThroughMutate) {
  sim.create_project("p");
  sim.clear_log();
  Client c = base.in_project("p");
  Json body = {{"name", "web"}, {"source", {{"type", "none"}}}};
  c.mutate("POST", "/1.0/instances", &body, "create web", c.create_timeout);
  EXPECT_EQ(c.get("/1.0/instances/web")["status"], "Stopped");

  Json start = {{"action", "start"}};
  c.mutate("PUT", "/1.0/instances/web/state", &start, "start web", c.start_timeout);
  EXPECT_EQ(c.get("/1.0/instances/web")["status"], "Running");

  // a refused change is the Api error incusd gave
  error::Error e = kyv_test::error_of([&] { c.mutate("POST", "/1.0/instances", &body, "create web", 10s); });
  EXPECT_TRUE(e.is_conflict()) << e.message();

  Json stop = {{"action", "stop"}};
  c.mutate("PUT", "/1.0/instances/web/state", &stop, "stop web", c.start_timeout);
  c.mutate("DELETE", "/1.0/instances/web", nullptr, "delete web", c.op_timeout);
  EXPECT_EQ(c.get_opt("/1.0/instances/web"), std::nullopt);
  for (const auto& entry : sim.log()) {
    EXPECT_NE(entry["path"].get<std::string>().find("project=p"), std::string::npos)
        << entry.dump();
  }
  sim.add_instance("web");
  EXPECT_EQ(c.get_opt("/1.0/instances/web"), std::nullopt);  // another project's
}

TEST_F(SimClient, OperationsThatFailOrHang) {
  sim.add_instance("web");
  Json start = {{"action", "start"}};
  sim.add_fault({{"kind", "op_fail"}, {"path", "/1.0/instances/web/state"}, {"message", "no go"}, {"times", 1}});
  EXPECT_EQ(kyv_test::error_of([&] { base.mutate("PUT", "/1.0/instances/web/state", &start, "start web", 10s); })
                .message(),
            "start web failed: no go");

  sim.add_fault({{"kind", "op_hang"}, {"path", "/1.0/instances/web/state"}, {"times", 1}});
  error::Error hung = kyv_test::error_of(
      [&] { base.mutate("PUT", "/1.0/instances/web/state", &start, "start web", 300ms); });
  ASSERT_EQ(hung.kind(), error::Kind::OperationTimeout) << hung.message();
  EXPECT_TRUE(hung.get<error::OperationTimeout>()->cancelled);
  EXPECT_GE(hung.get<error::OperationTimeout>()->waited, 300ms);

  sim.add_fault({{"kind", "op_hang"},
                 {"path", "/1.0/instances/web/state"},
                 {"times", 1},
                 {"may_cancel", false}});
  error::Error stuck = kyv_test::error_of(
      [&] { base.mutate("PUT", "/1.0/instances/web/state", &start, "start web", 200ms); });
  ASSERT_EQ(stuck.kind(), error::Kind::OperationTimeout);
  EXPECT_FALSE(stuck.get<error::OperationTimeout>()->cancelled);
  EXPECT_NE(stuck.message().find(" (not cancellable; left running on the server)"),
            std::string::npos);
}

TEST_F(SimClient, BrokenAnswersFromTheSocket) {
  struct Case {
    Json fault;
    error::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {{{"kind", "many_headers"}, {"count", 65}},
       error::Kind::Protocol,
       "protocol: bad HTTP response: too many headers"},
      {{{"kind", "close_after_status"}, {"status", 200}},
       error::Kind::Protocol,
       "protocol: truncated response to GET /1.0"},
      {{{"kind", "short_body"}, {"count", 5}},
       error::Kind::Protocol,
       "protocol: truncated response to GET /1.0"},
      {{{"kind", "drop"}}, error::Kind::Protocol, "protocol: truncated response to GET /1.0"},
      {{{"kind", "raw_body"}, {"status", 502}, {"message", "<html>bad gateway</html>"}},
       error::Kind::Protocol,
       "protocol: GET /1.0: HTTP 502, undecodable body (syntax error while parsing value - "
       "invalid literal; last read: '<' at line 1 column 1): <html>bad gateway</html>"},
      {{{"kind", "error"}, {"status", 503}, {"message", "busy"}},
       error::Kind::Api,
       "incusd: GET /1.0: busy (HTTP 503)"},
  };
  for (const auto& c : cases) {
    Json fault = c.fault;
    fault["path"] = "/1.0";
    fault["times"] = 1;
    sim.add_fault(fault);
    // A client of its own, on a new connection: a dropped request on a kept
    // one would go again.
    Client fresh;
    fresh.socket = sim.socket();
    error::Error e = kyv_test::error_of([&] { fresh.get("/1.0"); });
    EXPECT_EQ(e.kind(), c.kind) << fault.dump();
    EXPECT_EQ(e.message(), c.message) << fault.dump();
  }
  // many headers short of the limit are fine
  sim.add_fault({{"kind", "many_headers"}, {"count", 50}, {"path", "/1.0"}, {"times", 1}});
  EXPECT_TRUE(base.get("/1.0").is_object());
}

// A client and its copies send their requests on one kept connection; one
// the simulator ended while it was idle is replaced, a POST included.
TEST_F(SimClient, RequestsShareAKeptConnection) {
  sim.create_project("p");
  Client p = base.in_project("p");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(base.get("/1.0/instances").is_array());
    EXPECT_EQ(p.get_opt("/1.0/instances/none"), std::nullopt);  // an error answer is framed too
  }
  EXPECT_EQ(base.pool->size(), 1u);

  sim.request("POST", "/sim/server", R"({"idle_timeout_ms": 100})");
  base.get("/1.0");  // the kept connection now waits under the new bound
  const std::string where = sim.socket().string();
  fd::UniqueFd kept = base.pool->take(where);
  ASSERT_TRUE(kept);
  pollfd ended{kept.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 5000), 1);
  char byte;
  ASSERT_EQ(::recv(kept.get(), &byte, 1, MSG_PEEK), 0);  // closed, nothing sent
  base.pool->give(where, std::move(kept));
  sim.clear_log();
  Json body = {{"name", "web"}, {"source", {{"type", "none"}}}};
  base.mutate("POST", "/1.0/instances", &body, "create web", 10s);
  EXPECT_EQ(sim.requests("POST", "/1.0/instances").size(), 1u);
}

// The simulator drops a request on a kept connection after reading it: a
// GET goes again on a new one, a POST fails as it would on a new one.
TEST_F(SimClient, ADroppedRequestOnAKeptConnectionGoesAgainOnlyWhenAGet) {
  base.get("/1.0");
  sim.clear_log();
  sim.add_fault({{"kind", "drop"}, {"path", "/1.0"}, {"times", 1}});
  EXPECT_TRUE(base.get("/1.0").is_object());
  EXPECT_EQ(sim.requests("GET").size(), 2u);

  base.get("/1.0");
  sim.clear_log();
  sim.add_fault({{"kind", "drop"}, {"method", "POST"}, {"path", "/1.0/instances"}, {"times", 1}});
  Json body = {{"name", "web"}, {"source", {{"type", "none"}}}};
  error::Error e = kyv_test::error_of([&] { base.mutate("POST", "/1.0/instances", &body, "create web", 10s); });
  EXPECT_EQ(e.message(), "protocol: truncated response to POST /1.0/instances");
  EXPECT_EQ(sim.requests("POST").size(), 1u);
  EXPECT_EQ(base.pool->size(), 0u);
}

// A fault that ends the connection partway through its answer fails the
// request on a kept connection as on a new one, and is not kept.
TEST_F(SimClient, AnAnswerCutShortOnAKeptConnectionIsTheError) {
  for (const char* kind : {"close_after_status", "short_body"}) {
    base.get("/1.0");
    ASSERT_EQ(base.pool->size(), 1u);
    sim.add_fault({{"kind", kind}, {"status", 200}, {"count", 5}, {"path", "/1.0"}, {"times", 1}});
    error::Error e = kyv_test::error_of([&] { base.get("/1.0"); });
    EXPECT_EQ(e.message(), "protocol: truncated response to GET /1.0") << kind;
    EXPECT_EQ(base.pool->size(), 0u);
  }
}

TEST_F(SimClient, ATricklingAnswerRunsIntoTheDeadline) {
  sim.add_fault({{"kind", "trickle"}, {"delay_ms", 20}, {"path", "/1.0"}, {"times", 1}});
  Client c = base;
  c.request_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  error::Error e = kyv_test::error_of([&] { c.get("/1.0"); });
  EXPECT_EQ(e.message(), "incusd did not answer GET /1.0 within 300ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(SimClient, ServerQuestions) {
  sim.set_server("6.0.3", std::vector<std::string>{"instances", "projects"});
  EXPECT_EQ(base.server_version(), "6.0.3");
  auto warning = base.oci_unsupported();
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->rfind("incus 6.0.3 is too old for OCI images", 0), 0u);
  sim.set_server(std::nullopt, std::vector<std::string>{"instance_oci"});
  EXPECT_EQ(base.oci_unsupported(), std::nullopt);
  EXPECT_FALSE(base.get_raw("/1.0/metrics").empty());
}

TEST_F(SimClient, Files) {
  sim.add_instance("web");
  base.make_dir("web", "/etc", 0, 0, 0755);
  base.file_request("web", "/etc/app.env", "A=1\n", 0, 0, 0600, "file");
  auto host = sim.rootfs("web") / "etc/app.env";
  std::ifstream in(host);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "A=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(base.read_file("web", "/etc/app.env"), "A=1\n");
  EXPECT_EQ(base.read_file("web", "/etc/missing"), std::nullopt);

  base.make_dir("web", "/srv", 0, 0, 0755);
  base.make_dir("web", "/srv", 0, 0, 0755);  // already there
  // a missing parent is a failure, not "exists"
  EXPECT_TRUE(kyv_test::error_of([&] { base.make_dir("web", "/no/such/dir", 0, 0, 0755); }).is_not_found());
}

TEST_F(SimClient, TheEventStream) {
  websocket::WebSocket ws = base.events_websocket("type=lifecycle&all-projects=true");
  sim.publish_event(
      {{"type", "lifecycle"}, {"project", "p"}, {"metadata", {{"action", "instance-started"}}}});
  auto m = ws.read_message();
  ASSERT_EQ(m.type, websocket::MessageType::Text);
  Json event = Json::parse(m.data);
  EXPECT_EQ(event["type"], "lifecycle");
  EXPECT_EQ(event["metadata"]["action"], "instance-started");
  ws.close();
}

TEST_F(SimClient, AQuotaRefusalReadsTheProjectState) {
  sim.create_project("kyv-acme", {{"limits.instances", "1"}});
  sim.add_instance("one", "kyv-acme");
  sim.add_fault({{"kind", "error"},
                 {"status", 400},
                 {"method", "POST"},
                 {"path", "/1.0/instances"},
                 {"message", "Reached maximum number of instances in project \"kyv-acme\""}});
  Json body = {{"name", "two"}, {"source", {{"type", "none"}}}};
  error::Error e = kyv_test::error_of(
      [&] { base.in_project("kyv-acme").mutate("POST", "/1.0/instances", &body, "create two", 10s); });
  EXPECT_EQ(e.kind(), error::Kind::Invalid);
  EXPECT_EQ(e.message(),
            "org acme is at its instances quota (1 of 1 allocated; this needs 1 more): delete a "
            "sandbox it no longer needs, or ask a platform admin to raise it (the org_update "
            "tool's instances)");
}

}  // namespace
}  // namespace kyv_core::client
