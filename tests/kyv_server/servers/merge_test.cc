// Fan-out listings merged into one answer; a server's health over its
// heartbeats; the protocol check.
#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_server/servers/health.h"
#include "kyv_server/servers/merge.h"
#include "kyv_server/servers/upgrade.h"

namespace {

namespace merge = kyv_server::servers::merge;
namespace health = kyv_server::servers::health;
using nlohmann::json;
using kyv_core::error::Error;

// Each row feeds a local answer and the servers' outcomes through merge and compares the whole
// result. The tool name picks the shape: org_list and stack_list extend the local list, overview
// also groups host facts under servers, and sandbox_list nests whole answers by server name.
TEST(FanOutMerge, Table) {
  struct Case {
    const char* what;
    std::string tool;
    json local;
    // An outcome is either a server's JSON answer or an error string. The pairs form a vector, so
    // a name can occur twice: the sandbox_list row gives s1 two answers, and the later one, with 3
    // in it, replaces the one with 2.
    std::vector<std::pair<std::string, merge::Outcome>> answers;
    json expected;
  } cases[] = {
      {"no servers: local orgs marked local", "org_list", json::parse(R"({"orgs":[{"name":"a"},{"name":"b","server":"x"},5]})"),
       {}, json::parse(R"({"orgs":[{"name":"a","server":"local"},{"name":"b","server":"x"},5]})")},
      {"no servers, another tool: unchanged", "stack_list", json::parse(R"({"stacks":[{"n":1}]})"), {},
       json::parse(R"({"stacks":[{"n":1}]})")},
      {"one server's orgs tagged after the local ones", "org_list", json::parse(R"({"orgs":[{"name":"a"}]})"),
       {{"s1", json::parse(R"({"orgs":[{"name":"c"},{"name":"d","server":"other"}]})")}},
       json::parse(R"({"orgs":[{"name":"a","server":"local"},{"name":"c","server":"s1"},{"name":"d","server":"s1"}]})")},
      {"every server unreachable, overview", "overview", json::parse(R"({"stacks":[],"sandboxes":[]})"),
       {{"s1", std::string("unreachable")}, {"s2", std::string("reach server s2 (connect) failed: refused")}},
       json::parse(R"({"stacks":[],"sandboxes":[],"unreachable":[{"server":"s1","error":"unreachable"},
                      {"server":"s2","error":"reach server s2 (connect) failed: refused"}]})")},
      {"overview gathers host parts by server", "overview", json::parse(R"({"stacks":[{"n":"l"}]})"),
       {{"s2", json::parse(R"({"stacks":[{"n":"r"}],"sandboxes":[{"n":"x"}],"host":"h2","sampled_at":3})")},
        {"s1", json::parse(R"({"host":"h1","kyv":"1.8.0","sampled_at":4})")}},
       json::parse(R"({"stacks":[{"n":"l"},{"n":"r","server":"s2"}],"sandboxes":[{"n":"x","server":"s2"}],
                      "servers":{"s1":{"host":"h1","kyv":"1.8.0","sampled_at":4},"s2":{"host":"h2","kyv":null,"sampled_at":3}}})")},
      {"another tool: whole answers by server, replacing a local servers member", "sandbox_list",
       json::parse(R"({"sandboxes":[1],"servers":"mine"})"),
       {{"s1", json::parse(R"({"sandboxes":[2]})")}, {"s1", json::parse(R"({"sandboxes":[3]})")}},
       json::parse(R"({"sandboxes":[1],"servers":{"s1":{"sandboxes":[3]}}})")},
      {"answers that are not objects add nothing", "stack_list", json::parse(R"({"stacks":[1]})"),
       {{"s1", json::parse("[1,2]")}, {"s2", json::parse(R"({"stacks":"no"})")}}, json::parse(R"({"stacks":[1]})")},
      {"a missing local list is made", "stack_list", json::object(), {{"s1", json::parse(R"({"stacks":[{"a":1}]})")}},
       json::parse(R"({"stacks":[{"a":1,"server":"s1"}]})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge::merge(c.tool, c.local, c.answers), c.expected) << c.what;
  }
  // An empty list must not leave an empty member behind. This differs from the last row of the
  // table, where a missing stacks list is created because there is an item to put in it.
  json target = json::object();
  merge::append(target, "k", {});
  EXPECT_FALSE(target.contains("k")) << "no items touch nothing";
}

// A string passed to observe is a failed check and a JSON value is an answer; the second argument
// is the time of the check. The steps build on one another, so their order matters.
TEST(ServerHealth, ThreeFailuresInARowThenBack) {
  health::Health h;
  using T = health::Transition;
  EXPECT_EQ(h.observe(std::string("e1"), 10), T::None);
  EXPECT_EQ(h.observe(std::string("e2"), 11), T::None);
  EXPECT_EQ(h.state, health::State::Unknown);
  EXPECT_EQ(h.failures, 2u);
  // The answer clears the count of two, so the failures that follow start again from zero and need
  // three of their own.
  EXPECT_EQ(h.observe(json{{"kyv", "1.8.0"}}, 12), T::None) << "two failures then an answer raise nothing";
  EXPECT_EQ(h.state, health::State::Up);
  EXPECT_EQ(h.failures, 0u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.observe(std::string("x"), 13), T::None);
  EXPECT_EQ(h.observe(std::string("third"), 14), T::WentUnreachable);
  // The transition is reported once, on the third failure in a row. A fourth is still recorded as
  // the last error but raises nothing, so a server that stays down is not announced again.
  EXPECT_EQ(h.observe(std::string("fourth"), 15), T::None);
  EXPECT_EQ(h.heartbeat, json({{"kyv", "1.8.0"}})) << "kept through failures";
  EXPECT_EQ(h.to_json()["last_error"], "fourth");
  // One answer is enough to bring the server back, and an empty object counts as an answer: it
  // replaces the kept heartbeat and clears the last error.
  EXPECT_EQ(h.observe(json::object(), 16), T::CameBack);
  EXPECT_EQ(h.to_json(), json::parse(R"({"state":"up","failures":0,"last_ok":16,"last_checked":16,"last_error":null,"heartbeat":{}})"));
  EXPECT_EQ(health::Health{}.to_json()["state"], "unknown");
}

TEST(AgentProtocol, CompatibleTable) {
  namespace up = kyv_server::servers::upgrade;
  struct Case {
    json heartbeat;
    std::uint64_t need;
    // An empty string means that compatible must return without throwing.
    std::string failure;
  } cases[] = {
      {nullptr, 2, ""},
      {json{{"kyv", "1.7.0"}}, 1, ""},
      {json{{"kyv", "1.7.0"}}, 2,
       "server s1 runs kyv 1.7.0 (agent protocol 1); this needs protocol 2: upgrade it with `kyv server upgrade s1`"},
      {json{{"kyv", "1.8.0"}, {"protocol", 2}}, 2, ""},
      {json{{"kyv", "9.0.0"}, {"protocol", 3}}, 1,
       "server s1 runs kyv 9.0.0 (agent protocol 3), newer than this control plane understands (protocol 2): upgrade "
       "the control plane"},
      {json{{"protocol", -1}}, 2,
       "server s1 runs kyv unknown (agent protocol 1); this needs protocol 2: upgrade it with `kyv server upgrade s1`"},
  };
  // A null heartbeat passes even when protocol 2 is needed. A heartbeat with no protocol, or with
  // -1, is taken as protocol 1, so it passes a need of 1 and fails a need of 2. Protocol 3 is
  // refused even for a need of 1, because it is above the 2 this side understands.
  for (const auto& c : cases) {
    try {
      up::compatible("s1", c.heartbeat, c.need);
      // Reached only when nothing was thrown, so a row that expects a message fails here instead
      // of passing silently.
      EXPECT_EQ(c.failure, "") << c.heartbeat;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.failure) << c.heartbeat;
    }
  }
  EXPECT_EQ(up::build_id().size(), 64u);
  // A path that does not exist is no error: the protocol is still reported and the last upgrade is
  // null.
  auto fields = up::heartbeat_fields("/nonexistent");
  EXPECT_EQ(fields["protocol"], 2);
  EXPECT_EQ(fields["upgrade"]["last"], nullptr);
}

}  // namespace
