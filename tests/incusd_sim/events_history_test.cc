// What the history's incus follower relies on in the event stream: the exec
// lifecycle event with its command, posted events keeping their own time
// and member, and a control route that cuts every stream.
#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/client/websocket.h"
#include "support/sim.h"

namespace {

using nlohmann::json;
namespace ws = kyv_core::client::websocket;

// The next lifecycle event whose action is not a probe's.
json next_lifecycle(ws::WebSocket& sock) {
  // Skips other message types and other events without a limit on their number. A read that fails
  // throws out of here into the test.
  for (;;) {
    const auto m = sock.read_message();
    if (m.type != ws::MessageType::Text) continue;
    json e = json::parse(m.data);
    if (e["type"] == "lifecycle") return e;
  }
}

// Each test gets its own simulator and client. sim_ is declared first, so it is built before the
// client and outlives it.
class SimEventsForHistory : public ::testing::Test {
 protected:
  SimEventsForHistory() { client_.socket = sim_.socket(); }
  kyv_test::Sim sim_;
  kyv_core::client::Client client_;
};

TEST_F(SimEventsForHistory, PostedEventsKeepTheirTimestampAndLocation) {
  // The stream is opened before anything is published, so both events reach it, in the order they
  // are posted.
  auto sock = client_.events_websocket("type=lifecycle&all-projects=true");
  sim_.publish_event({{"type", "lifecycle"},
                      {"project", "default"},
                      {"timestamp", "2024-01-02T03:04:05.5+01:00"},
                      {"location", "member-2"},
                      {"metadata", {{"action", "instance-updated"}, {"source", "/1.0/instances/web"}}}});
  // Carries neither time nor member, so the server has to fill in both.
  sim_.publish_event({{"type", "lifecycle"}, {"project", "default"}, {"metadata", {{"action", "instance-started"}}}});
  const json kept = next_lifecycle(sock);
  // Compared as text: the offset and the fraction must survive, so the equal instant 02:04:05.5Z
  // would not do.
  EXPECT_EQ(kept["timestamp"], "2024-01-02T03:04:05.5+01:00");
  EXPECT_EQ(kept["location"], "member-2");
  const json stamped = next_lifecycle(sock);
  EXPECT_EQ(stamped["location"], "none");
  EXPECT_TRUE(stamped["timestamp"].is_string());
}

TEST_F(SimEventsForHistory, EveryExecIsALifecycleEventWithItsCommand) {
  sim_.add_instance("web", "default", "Running");
  // Opened before the exec, so its event can't be missed.
  auto sock = client_.events_websocket("type=lifecycle&all-projects=true");
  auto r = sim_.request("POST", "/1.0/instances/web/exec",
                        json{{"command", {"ls", "-l", "/"}}, {"wait-for-websocket", false}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  sim_.wait(r.json()["operation"]);
  const json e = next_lifecycle(sock);
  EXPECT_EQ(e["metadata"]["action"], "instance-exec");
  EXPECT_EQ(e["metadata"]["source"], "/1.0/instances/web");
  // The extra parentheses keep the macro from splitting the braces at their commas.
  EXPECT_EQ(e["metadata"]["context"]["command"], (json{"ls", "-l", "/"}));
  EXPECT_EQ(e["metadata"]["requestor"]["username"], "root");
}

TEST_F(SimEventsForHistory, TheCloseRouteCutsEveryStream) {
  // The two streams have different filters, and both must be cut.
  auto a = client_.events_websocket("type=lifecycle&all-projects=true");
  auto b = client_.events_websocket("type=lifecycle");
  ASSERT_EQ(sim_.request("POST", "/sim/events/close").status, 200);
  for (auto* sock : {&a, &b}) {
    bool cut = false;
    // Events or read time-outs may come before the cut, so each stream gets up to ten reads. A
    // time-out counts as one of them.
    for (int reads = 0; reads < 10 && !cut; ++reads) {
      try {
        const auto m = sock->read_message();
        // A stream may end with a close frame, seen here, or with an error, handled below.
        cut = m.type == ws::MessageType::Close;
      } catch (const kyv_core::error::Error& e) {
        const auto* io = e.get<kyv_core::error::Io>();
        // A read time-out is not the cut; anything else is.
        cut = !(io && (io->error.kind == kyv_core::error::IoKind::WouldBlock ||
                       io->error.kind == kyv_core::error::IoKind::TimedOut));
      }
    }
    EXPECT_TRUE(cut);
  }
  // New streams still open.
  auto c = client_.events_websocket("type=lifecycle");
  sim_.publish_event({{"type", "lifecycle"}, {"project", "default"}, {"metadata", {{"action", "instance-started"}}}});
  // Closing the streams must not stop the server from accepting and serving new ones.
  EXPECT_EQ(next_lifecycle(c)["metadata"]["action"], "instance-started");
}

}  // namespace
