/*
 * Checks how a failed replica attempt is turned into text and timing: console output is cut and
 * joined into one line, a retry delay is chosen from the previous one, and the last failure is
 * kept per stack and service. The pure functions run from tables of cases, while explain and
 * replica_logs read console output from a simulator. In explain the pieces meet: it waits for
 * output, adds a one-line form to the error and returns an attempt that keeps the longer text.
 */
#include "kyv_core/stack/failure.h"

#include <gtest/gtest.h>

namespace kyv_core::stack::failure {
namespace {

TEST(ControllerFailure, OneLineOutOfMany) {
  struct Case {
    const char* text;
    std::size_t lines;
    std::size_t chars;
    const char* want;
  };
  // The limits keep the end of the text, where the cause of a failure tends to stand: with two
  // lines allowed, 1 to 4 becomes "3 | 4". The length counts characters, not bytes, and leaves out
  // the dots: the accented case is six bytes long, and its last four characters take five of them.
  // Blank lines are dropped, but indentation stays.
  const Case cases[] = {
      {"", 8, 1200, ""},
      {"a\nb\r\nc\n", 8, 1200, "a | b | c"},
      {"a\n\n   \nb  \n", 8, 1200, "a | b"},
      {"  indented\n", 8, 1200, "  indented"},
      {"1\n2\n3\n4\n", 2, 1200, "3 | 4"},
      {"abcdef", 8, 3, "...def"},
      {"h\xc3\xa9llo", 8, 4, "...\xc3\xa9llo"},
      {"\x1b[31merror\x1b[0m: bad\n", 8, 1200, "error: bad"},
      {"\x1b]0;title\x07" "done\n", 8, 1200, "done"},
      {"50%\r100%\n", 8, 1200, "50%100%"},  // a bare carriage return is a control character
      {"bell\x07 and\x01 nul\n", 8, 1200, "bell and nul"},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.text, c.lines, c.chars), c.want) << c.text;
}

// The two stack names share a prefix and the service name is the same, so clearing by prefix or by
// service alone would fail here.
TEST(ControllerFailure, ClearingAStackLeavesTheOthers) {
  Failures f;
  f.record("web", "app", FailedAttempt{"web-app-1", 1, "r", "", std::nullopt});
  f.record("web2", "app", FailedAttempt{"web2-app-1", 1, "r", "", std::nullopt});
  f.clear_stack("web");
  EXPECT_FALSE(f.last("web", "app"));
  EXPECT_TRUE(f.last("web2", "app"));
}

}  // namespace
}  // namespace kyv_core::stack::failure

#include <chrono>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"
#include "support/sim.h"

namespace kyv_core::stack::failure {
namespace {

using namespace std::chrono_literals;

TEST(ControllerFailure, RetryBacksOff) {
  const auto plain = error::Error::invalid("the guest did not answer");
  const auto missing = error::Error::invalid(
      "Failed getting remote image info: Image not found: manifest unknown: manifest unknown");
  struct Case {
    // The delay used before this failure, or nothing on the first one. It is the only memory the
    // backoff has, so a change of error kind shows up as a previous delay from the other scale.
    std::optional<clock::Duration> previous;
    const error::Error* e;
    clock::Duration delay;
    const char* message;
  };
  // The delay doubles and is then held within a range that depends on the error: 10s to 300s for a
  // plain one, 300s to 3600s for a missing image. So 160s doubles to 320s and is held at 300s, 2s
  // doubles to 4s and is raised to 10s, and 2400s becomes 3600s instead of 4800s.
  const Case cases[] = {
      {std::nullopt, &plain, 10s, "slot 1: x; retrying in 10s"},
      {10s, &plain, 20s, "slot 1: x; retrying in 20s"},
      {160s, &plain, 300s, "slot 1: x; retrying in 300s"},
      {300s, &plain, 300s, "slot 1: x; retrying in 300s"},
      {3600s, &plain, 300s, "slot 1: x; retrying in 300s"},  // a missing image before
      {2s, &plain, 10s, "slot 1: x; retrying in 10s"},         // twice is below the base
      {std::nullopt, &missing, 300s, "(retrying in 5m)"},
      {300s, &missing, 600s, "(retrying in 10m)"},
      {1200s, &missing, 2400s, "(retrying in 40m)"},
      {2400s, &missing, 3600s, "(retrying in 60m)"},
      {3600s, &missing, 3600s, "(retrying in 60m)"},
      {10s, &missing, 300s, "(retrying in 5m)"},
  };
  for (const auto& c : cases) {
    auto [delay, message] = retry(c.previous, "docker:nope/app", "slot 1: x", *c.e);
    EXPECT_EQ(delay, c.delay) << c.message;
    // Only the end is compared, because the message for a missing image opens with text of its
    // own, which is checked after the loop.
    EXPECT_TRUE(message.ends_with(c.message)) << message;
  }
  auto [_, message] = retry(std::nullopt, "docker:nope/app", "slot 1: x", missing);
  EXPECT_EQ(message.rfind("image docker:nope/app not found (", 0), 0u) << message;
  EXPECT_NE(message.find(": change the image and deploy again (retrying in 5m)"), std::string::npos);
  // A creation failure for another reason must not count as a missing image, or it would get the
  // long delays.
  EXPECT_FALSE(image_missing("base", "Failed to create instance: no space left"));
}

TEST(ControllerFailure, KeptOutputStartsAtALine) {
  struct Case {
    std::string output;
    std::size_t limit;
    std::string want;
  };
  // The limit is in bytes. The last 10 bytes of the second case are "ne\nsecond\n", and the broken
  // line before the first newline is dropped. In the fourth case the cut falls inside a two-byte
  // character, so its leftover byte goes too. In the last one, moving past the newline would leave
  // nothing, so the partial line is kept.
  const Case cases[] = {
      {"short\n", 10, "short\n"},
      {"first line\nsecond\n", 10, "second\n"},
      {"aaaaaaaaaaaaaaaa", 4, "aaaa"},              // no newline to move past
      {"x\xc3\xa9" "abc", 4, "abc"},                  // a cut character is dropped
      {"abcdefgh\n", 4, "fgh\n"},                    // the only newline ends the text
  };
  for (const auto& c : cases) EXPECT_EQ(keep_tail(c.output, c.limit), c.want) << c.output;
}

// One running instance on a simulator, with a client joined to its socket. Console output is added
// by the tests, so each decides when the replica has said something.
class ControllerFailureSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.add_image({"base"});
    client.socket = sim.socket();
    // A name of its own: the simulator keeps console logs by instance name.
    name = "web-app-1-" + kyv_core::stack::new_id();
    sim.add_instance(name, "default", "Running", "container", {{"image", "base"}});
  }
  std::string name;
  kyv_test::Sim sim;
  client::Client client;
};

TEST_F(ControllerFailureSim, ExplainAddsTheReplicasLastOutput) {
  auto e = error::Error::invalid("not serving after 61s: its app is not running");
  auto t0 = std::chrono::steady_clock::now();
  auto [quiet, none] = explain(client, name, "app", true, e, 42, 1s);
  // With a silent replica the whole waiting time must pass before explain gives up; returning
  // sooner could miss output that is still on its way.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(quiet.message(), e.message());
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.output_note, "it printed nothing in the 1s its output was waited for");
  EXPECT_EQ(none.at_ms, 42u);
  EXPECT_EQ(none.reason, e.message());
  EXPECT_TRUE(none.to_json().contains("output_note"));

  // Output is present before the second call. The error gets it on one line without colour codes,
  // and the attempt has no note, since a note stands for output that is absent or unreadable.
  sim.append_console(name, "starting\n\x1b[31mpanic: no config\x1b[0m\n");
  auto [loud, attempt] = explain(client, name, "app", true, e, 43, 5s);
  EXPECT_EQ(loud.message(), e.message() + "; its last output: starting | panic: no config");
  EXPECT_NE(attempt.output.find("panic: no config"), std::string::npos);
  EXPECT_FALSE(attempt.output_note);
  EXPECT_FALSE(attempt.to_json().contains("output_note"));

  // No instance has this name. A failed read must not hide the original error, so the message
  // stays as it was and the reading problem goes into the note.
  auto [gone, unread] = explain(client, "web-app-1-gone", "app", true, e, 44, 600ms);
  EXPECT_EQ(gone.message(), e.message());
  ASSERT_TRUE(unread.output_note);
  EXPECT_EQ(unread.output_note->rfind("its output could not be read: ", 0), 0u) << *unread.output_note;
}

}  // namespace
}  // namespace kyv_core::stack::failure

namespace kyv_core::stack::failure {
namespace {

TEST_F(ControllerFailureSim, ReplicaLogsOfOneSlotOrAll) {
  for (std::uint32_t slot : {1u, 2u}) {
    auto n = "web-app-" + std::to_string(slot) + "-" + kyv_core::stack::new_id();
    sim.add_instance(n, "default", "Running", "container",
                     {{"image", "base"},
                      {"config",
                       {{"user.kyv.stack", "web"},
                        {"user.kyv.service", "app"},
                        {"user.kyv.slot", std::to_string(slot)},
                        {"user.kyv.rev", "r"}}}});
    sim.append_console(n, "slot " + std::to_string(slot) + " says hello\n");
  }
  auto all = replica_logs(client, "web", "app", true, 10, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  for (const auto& [instance, text] : all) {
    // The prefix "web-app-" is eight characters long, so the character at index 8 is the slot
    // digit. The newline written to the console is not part of the returned text.
    EXPECT_EQ(text, "slot " + instance.substr(8, 1) + " says hello") << instance;
  }
  // The last argument narrows the result to one slot; without a value, as above, both replicas are
  // returned.
  auto one = replica_logs(client, "web", "app", true, 10, 2);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.begin()->first.rfind("web-app-2-", 0), 0u);
}

}  // namespace
}  // namespace kyv_core::stack::failure
