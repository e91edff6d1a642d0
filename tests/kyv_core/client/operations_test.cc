// Background operations: mutate, polling, waiting, giving up.
#include <atomic>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "support/fixture_server.h"
#include "support/errors.h"

namespace kyv_core::client {
namespace {

using namespace std::chrono_literals;
using kyv_test::FixtureServer;
using kyv_test::json_response;
using Json = nlohmann::json;

Json sync(Json meta) { return {{"type", "sync"}, {"metadata", std::move(meta)}}; }

// An incusd with one operation, /1.0/operations/abc. Its wait endpoint holds
// each poll for the seconds asked (moving the fake clock, as incusd's long
// poll would move the real one) unless the operation ends first.
struct OpServer {
  // Moved by answer when a poll is held and by the client's own sleeps; slept() counts the sleeps
  // alone.
  clock::FakeClock clock;
  // Measured from the clock's epoch, not from the start of a wait, so 0s makes the first poll find
  // the operation ended.
  std::optional<Duration> ends_after;  // never, when empty
  Json final_record = {{"status_code", 200}, {"metadata", {{"return", 0}}}};
  Json running_record = {{"status_code", 103}, {"status", "Running"}};
  bool cancel_allowed = true;
  // The metadata here must not reach the caller of mutate: the result has to come from the
  // finished operation's record.
  Json change_answer = {
      {"type", "async"}, {"operation", "/1.0/operations/abc"}, {"metadata", {{"ignored", true}}}};
  std::mutex mu;
  std::vector<std::string> lines;

  // Logs the request line, then answers by its shape: a wait poll, a plain read of the operation,
  // a cancel, and change_answer for whatever is left. A plain read reports running_record even
  // after ends_after has passed.
  std::string answer(const std::string& request) {
    std::string line = kyv_test::request_line(request);
    {
      std::lock_guard l(mu);
      lines.push_back(line);
    }
    std::smatch m;
    static const std::regex wait_re(
        R"(^GET /1\.0/operations/abc/wait\?timeout=(\d+)(&project=[^ ]+)? )");
    if (std::regex_search(line, m, wait_re)) {
      Duration hold = std::chrono::seconds(std::stoll(m[1]));
      Duration now = clock.now().time_since_epoch();
      if (ends_after && *ends_after <= now + hold) {
        // With an end at 45s and a poll of 30 starting at 30s, 45 is within 60 and the clock moves
        // by 15. The floor of zero keeps an operation that ended earlier from turning the clock
        // back.
        clock.advance(std::max(Duration::zero(), *ends_after - now));
        return json_response(200, sync(final_record));
      }
      clock.advance(hold);
      return json_response(200, sync(running_record));
    }
    if (line.starts_with("GET /1.0/operations/abc ")) {
      return json_response(200, sync(running_record));
    }
    if (line.starts_with("DELETE /1.0/operations/abc ")) {
      if (cancel_allowed) return json_response(200, sync(nullptr));
      return json_response(403, {{"type", "error"}, {"error", "not cancelable"}});
    }
    return json_response(202, change_answer);
  }

  // Returns the timeout of each poll as text, in order of arrival. 14 is the length of
  // "/wait?timeout=" and the value runs to the next space, so in a project it would read
  // 30&project=p.
  std::vector<std::string> polls() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      auto at = l.find("/wait?timeout=");
      if (at != std::string::npos) out.push_back(l.substr(at + 14, l.find(' ', at) - at - 14));
    }
    return out;
  }
};

class Operations : public ::testing::Test {
 protected:
  // The server's callback uses op, so op is declared first: it is built before the server and
  // destroyed after it.
  OpServer op;
  FixtureServer server{kyv_test::respond([this](const std::string& r) { return op.answer(r); })};
  Client client() {
    Client c;
    c.socket = server.socket();
    return c;
  }
};

TEST_F(Operations, AnOperationEndingAfter45sTakesTwoPollsOf30) {
  op.ends_after = 45s;
  Json meta = client().wait_operation("/1.0/operations/abc", "start web", 120s, op.clock);
  EXPECT_EQ(meta, Json({{"return", 0}}));
  EXPECT_EQ(op.polls(), (std::vector<std::string>{"30", "30"}));
}

TEST_F(Operations, AWaitOfOneAndAHalfSecondsPacesItsLastPolls) {
  // Polls ask for whole seconds, so 1500ms gives one poll of 1. The remaining 500ms is spent in
  // polls of 0, which return at once and do not move the fake clock; without the sleeps between
  // them the wait would not end.
  EXPECT_EQ(kyv_test::error_of([&] {
              client().wait_operation("/1.0/operations/abc", "start web", 1500ms, op.clock);
            }).kind(),
            error::Kind::OperationTimeout);
  auto polls = op.polls();
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0], "1");
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(polls[i], "0");
  // 500ms in sleeps of at most 50ms
  EXPECT_EQ(polls.size(), 1u + 10u + 1u);
  EXPECT_EQ(op.clock.slept(), 500ms);
}

TEST_F(Operations, GivingUpCancelsAndReportsTheStatus) {
  // ends_after is unset, so the operation never ends and the 120s are used up by four full polls.
  // The cancel is then accepted, hence "(cancelled)" in the message.
  error::Error e = kyv_test::error_of(
      [&] { client().wait_operation("/1.0/operations/abc", "start web", 120s, op.clock); });
  EXPECT_EQ(e.message(),
            "start web stalled: operation /1.0/operations/abc still running after 120s "
            "(cancelled)");
  EXPECT_EQ(op.polls(), (std::vector<std::string>{"30", "30", "30", "30"}));
}

TEST_F(Operations, AWaitOfZeroPollsOnceThenGivesUp) {
  // A refused cancel does not replace the stall error; it changes the text in brackets. The status
  // name is written in lower case.
  op.cancel_allowed = false;
  op.running_record = {{"status_code", 105}, {"status", "Pending"}};
  error::Error e = kyv_test::error_of(
      [&] { client().wait_operation("/1.0/operations/abc", "stop web", 0s, op.clock); });
  EXPECT_EQ(e.message(),
            "stop web stalled: operation /1.0/operations/abc still pending after 0ns (not "
            "cancellable; left running on the server)");
  EXPECT_EQ(op.polls(), std::vector<std::string>{"0"});
}

TEST_F(Operations, FinalStatusCodes) {
  struct Case {
    Json record;
    std::string message;
  };
  // A missing reason still gives a readable message: an empty err falls back to "operation
  // failed", and code 401 gives "operation cancelled" without any err.
  const Case cases[] = {
      {{{"status_code", 400}, {"err", "Instance already exists"}},
       "start web failed: Instance already exists"},
      {{{"status_code", 400}, {"err", ""}}, "start web failed: operation failed"},
      {{{"status_code", 401}}, "start web failed: operation cancelled"},
  };
  op.ends_after = 0s;
  for (const auto& c : cases) {
    op.final_record = c.record;
    error::Error e = kyv_test::error_of(
        [&] { client().wait_operation("/1.0/operations/abc", "start web", 120s, op.clock); });
    EXPECT_EQ(e.kind(), error::Kind::OperationFailed);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_FALSE(e.is_conflict());
  }
  op.final_record = {{"status_code", 200}};
  EXPECT_EQ(client().poll_operation("/1.0/operations/abc", "s", 0), Json());
}

// A record without a status code that reads as a whole number never turns
// into one by waiting: the first poll refuses it.
TEST_F(Operations, AnUndecodableRecordIsAProtocolErrorAtOnce) {
  // 200.0 and the string 200 look right but have the wrong type, and the largest unsigned 64-bit
  // number is whole yet beyond the signed 64-bit range.
  const Json records[] = {
      Json::array({1, 2}),
      Json("done"),
      {{"status", "Running"}},
      {{"status_code", 200.0}},
      {{"status_code", "200"}},
      {{"status_code", nullptr}},
      {{"status_code", std::numeric_limits<std::uint64_t>::max()}},
  };
  op.ends_after = 0s;
  for (const auto& record : records) {
    op.final_record = record;
    // op keeps its log across the cases, so each case is measured against the count before it.
    const std::size_t before = op.polls().size();
    error::Error e = kyv_test::error_of(
        [&] { client().wait_operation("/1.0/operations/abc", "create instance web", 600s, op.clock); });
    EXPECT_EQ(e.kind(), error::Kind::Protocol) << record.dump();
    EXPECT_EQ(e.message(), "protocol: create instance web: undecodable operation record from /1.0/operations/abc")
        << record.dump();
    EXPECT_EQ(op.polls().size(), before + 1) << record.dump();
    EXPECT_EQ(op.clock.slept(), 0s) << record.dump();
  }
}

TEST_F(Operations, AQuotaRefusalBecomesTheOrgMessage) {
  op.ends_after = 0s;
  op.final_record = {{"status_code", 400},
                     {"err", "Reached maximum number of instances in project \"kyv-acme\""}};
  // The project kyv-acme is reported as org acme, and the kind is Invalid where the code 400
  // failures in FinalStatusCodes give OperationFailed.
  error::Error e = kyv_test::error_of([&] {
    client().in_project("kyv-acme").wait_operation("/1.0/operations/abc", "start web", 10s,
                                                   op.clock);
  });
  EXPECT_EQ(e.kind(), error::Kind::Invalid);
  EXPECT_EQ(e.message().rfind("org acme is at its instances quota (", 0), 0u) << e.message();
}

TEST_F(Operations, MutateWaitsForAsyncAnswersAndReturnsSyncOnes) {
  op.ends_after = 0s;
  Json body = {{"action", "start"}};
  // real clock: the operation ends at the first poll
  EXPECT_EQ(
      client().in_project("p").mutate("PUT", "/1.0/instances/web/state", &body, "start web", 120s),
      Json({{"return", 0}}));
  auto polls = op.polls();
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_NE(op.lines.back().find("/wait?timeout=30&project=p "), std::string::npos);

  // answer still sends this with HTTP status 202, so the status cannot tell the client whether to
  // wait; what differs is the type in the body.
  op.change_answer = sync({{"done", 1}});
  EXPECT_EQ(client().mutate_if_match("PUT", "/1.0/instances/web", &body, "e1", "update web", 1s),
            Json({{"done", 1}}));
  auto reqs = server.requests();
  EXPECT_NE(reqs.back().find("If-Match: e1\r\n"), std::string::npos);
}

TEST_F(Operations, AnAsyncAnswerWithoutAnOperationIsAProtocolError) {
  op.change_answer = {{"type", "async"}, {"operation", ""}};
  error::Error e = kyv_test::error_of(
      [&] { client().mutate("DELETE", "/1.0/instances/web", nullptr, "delete web", 10s); });
  EXPECT_EQ(e.kind(), error::Kind::Protocol);
  EXPECT_EQ(e.message(), "protocol: DELETE /1.0/instances/web: async answer without an operation");
  EXPECT_TRUE(op.polls().empty());
}

TEST_F(Operations, CancelRefusedIsAnError) {
  // Called directly, a refused cancel throws, unlike the one at the end of a wait, which is folded
  // into the stall message.
  op.cancel_allowed = false;
  error::Error e = kyv_test::error_of([&] { client().cancel_operation("/1.0/operations/abc"); });
  EXPECT_EQ(e.message(), "incusd: DELETE /1.0/operations/abc: not cancelable (HTTP 403)");
}

}  // namespace
}  // namespace kyv_core::client
