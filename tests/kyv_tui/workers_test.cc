/*
 * Runs the dashboard's background workers against a recording daemon and a simulated incusd, and
 * reads what they report from a channel. Workers are started through a Threads object, which
 * shares that channel and a set of flags with them; the flags pause, wake or stop them. A test
 * waits with next() for a message of one kind, checks it together with the calls the daemon
 * recorded, and in some cases applies it to an App to see the state change. The later tests end
 * the workers in the middle of calls and waits, and check that none stays behind.
 */
#include "kyv_tui/tui/workers.h"

#include <poll.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "kyv_tui/tui.h"
#include "stand_in.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

using namespace kyv_tui::tui;
using namespace std::chrono_literals;
using nlohmann::json;
using workers::Msg;

// Sets only the socket. The simulator has to stay alive while a worker uses the client.
kyv_core::client::Client client_of(const kyv_test::Sim& sim) {
  kyv_core::client::Client c;
  c.socket = sim.socket();
  return c;
}

// Waits for the next message of that kind, dropping others.
template <class T>
std::optional<T> next(workers::Channel& ch, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Waiting in slices lets the loop look at the deadline even if nothing arrives, so the limit
    // is overrun by about one slice at most. A message of another kind taken here is lost to later
    // calls of next().
    auto m = ch.receive(100ms);
    if (m && std::holds_alternative<T>(*m)) return std::get<T>(std::move(*m));
  }
  return std::nullopt;
}

// Holds what the workers share. The order of the members matters: threads is built from channel
// and flags, so it comes after them and is destroyed before them. A daemon or simulator made in a
// test body is already gone when TearDown runs, so a worker still polling then has its calls fail
// until the stop ends it.
class Workers : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every worker a test started has ended before the next test.
    EXPECT_TRUE(threads.stop(30s));
    EXPECT_EQ(threads.running(), 0u);
  }
  kyv_test::TempDir dir;
  workers::ChannelPtr channel = std::make_shared<workers::Channel>();
  workers::FlagsPtr flags = std::make_shared<workers::Flags>();
  workers::Threads threads{channel, flags};
};

// The loop waits on the terminal and the channel together: a send makes
// the descriptor readable until the drain that takes it, and wakes a wait
// already under way.
TEST(Channel, ASendWakesTheWaitUntilTheDrain) {
  workers::Channel ch;
  auto readable = [&](int ms) {
    // A positive result means readable, a timeout gives 0. The descriptor is only watched, not
    // read, so asking does not use up the signal.
    pollfd p{ch.wake_fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  };
  EXPECT_FALSE(readable(0));
  ch.send(workers::msg::Error{"a"});
  ch.send(workers::msg::Error{"b"});
  EXPECT_TRUE(readable(0));
  // One drain takes both messages and clears the signal for both, so the descriptor does not count
  // sends.
  EXPECT_EQ(ch.drain().size(), 2u);
  EXPECT_FALSE(readable(0));
  std::thread sender([&] { ch.send(workers::msg::Error{"c"}); });
  // The sender may run before or during this poll; either way the descriptor must become readable
  // well before the 20 seconds are over.
  EXPECT_TRUE(readable(20000));
  sender.join();
  EXPECT_EQ(ch.drain().size(), 1u);
  ch.close();
  // A closed channel tells the sender that the message was refused and does not wake a waiting
  // loop.
  EXPECT_FALSE(ch.send(workers::msg::Error{"d"}));
  EXPECT_FALSE(readable(0));
}

TEST_F(Workers, PollerReportsEveryFailedPassAndRecovers) {
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  // The number of braces decides the JSON: the inner pair makes an object with a name, and the one
  // around it makes "stacks" an array with that object as its single element.
  d.answer("overview", json{{"kyv", "1.8.0"}, {"stacks", {{{"name", "web"}}}}});
  workers::spawn_poller(threads, {}, source::Source::daemon(d.socket()), 200ms);
  ASSERT_TRUE(next<workers::msg::Overview>(*channel));
  d.stop();
  // Two errors in a row show that a lasting failure is reported on each pass, not just when it
  // begins.
  auto e1 = next<workers::msg::Error>(*channel);
  auto e2 = next<workers::msg::Error>(*channel);
  ASSERT_TRUE(e1 && e2);
  EXPECT_NE(e1->text.find("cannot connect to kyv serve at"), std::string::npos) << e1->text;
  d.start();
  d.answer("overview", json{{"kyv", "1.8.0"}, {"stacks", {{{"name", "back"}}}}});
  auto o = next<workers::msg::Overview>(*channel);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->overview.stacks.at(0).name, "back");
}

TEST_F(Workers, WakeTwiceInOnePassMakesOneExtraPass) {
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  d.answer("overview", json::object());
  // Keeps the first pass in its call for 400 ms, so that both wakes below arrive while it is under
  // way.
  d.delay("overview", 400ms);
  workers::spawn_poller(threads, {}, source::Source::daemon(d.socket()), 60s);
  // The daemon records a call before it waits, so a count of 1 means that the pass has started and
  // not yet ended. With a period of 60 seconds, a second pass can come only from a wake.
  ASSERT_TRUE(kyv_test::eventually([&] { return d.calls("overview").size() == 1; }));
  flags->wake();
  flags->wake();
  ASSERT_TRUE(next<workers::msg::Overview>(*channel));
  ASSERT_TRUE(next<workers::msg::Overview>(*channel));
  // No third pass: the period is a minute.
  EXPECT_FALSE(channel->receive(1500ms));
  EXPECT_EQ(d.calls("overview").size(), 2u);
}

TEST_F(Workers, NoPassWhileAShellHoldsTheTerminal) {
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  d.answer("overview", json::object());
  d.answer("events", json{{"seq", 1}, {"events", json::array()}});
  // Set before the workers start, so that not even their first pass gets through.
  flags->pause(true);
  workers::spawn_poller(threads, {}, source::Source::daemon(d.socket()), 50ms);
  // This thread runs outside the fixture's Threads, so TearDown would not join it. The stop and
  // the join at the end of the test do that.
  std::thread follower([&] { workers::follow_events(*channel, source::Source::daemon(d.socket()), *flags, 0s, 50ms); });
  // With a period of 50 ms an unpaused poller would have had time for about fourteen passes here.
  EXPECT_FALSE(channel->receive(700ms));
  EXPECT_TRUE(d.calls("overview").empty());
  EXPECT_TRUE(d.calls("events").empty());
  flags->pause(false);
  EXPECT_TRUE(next<workers::msg::Overview>(*channel));
  EXPECT_TRUE(kyv_test::eventually([&] { return !d.calls("events").empty(); }));
  flags->stop();
  follower.join();
}

TEST_F(Workers, FollowerSinceNeverDecreases) {
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  // Counts the calls from the daemon's side, where the answer runs on another thread than the
  // test, hence the atomic.
  std::atomic<int> n{0};
  d.answer_with("events", [&](const json&) {
    int i = n++;
    if (i == 0) return json{{"seq", 120}, {"events", {{{"seq", 120}, {"message", "a"}}}}};
    // A sequence number below the one already seen, as from a daemon that counts anew. The
    // follower must keep asking from 120 and not go back to 5.
    return json{{"seq", 5}, {"events", json::array()}};
  });
  std::thread follower([&] { workers::follow_events(*channel, source::Source::daemon(d.socket()), *flags, 0s, 50ms); });
  auto ev = next<workers::msg::Events>(*channel);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->events.at(0).message, "a");
  // Four calls give at least three that follow the first answer, enough to see that the lower
  // number does not take effect later either.
  ASSERT_TRUE(kyv_test::eventually([&] { return d.calls("events").size() >= 4; }));
  flags->stop();
  follower.join();
  auto calls = d.calls("events");
  EXPECT_EQ(calls[0].arguments["since"], 0);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].arguments["since"], 120) << i;
  // An answer without events sent nothing.
  EXPECT_FALSE(channel->receive(100ms));
}

TEST_F(Workers, LogFetchSlotsAndSandboxActions) {
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  // The keys are instance names and the lines have their own times. The result has to be merged by
  // time over all instances, so "one" comes first although it belongs to the second entry written
  // here.
  d.answer("stack_logs", json{{"logs",
                               {{"web-api-2", "2024-05-01T10:00:02+00:00 h p[1]: two\n"},
                                {"web-api-1", "2024-05-01T10:00:01+00:00 h p[1]: one\n"},
                                {"web-api-9", "2024-05-01T10:00:03+00:00 h p[1]: unknown\n"}}}});
  auto stacks = kyv_tui_test::sample().stacks;
  logs::LogTarget target = logs::ServiceTarget{"acme/web", "api"};
  workers::fetch_logs(threads, stacks, target, {}, d.socket());
  auto m = next<workers::msg::Logs>(*channel);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->target, target);
  // A reference into m, which must stay untouched: the whole answers of the later fetches are
  // compared with these lines.
  const auto& lines = std::get<std::vector<logs::LogLine>>(m->result);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "one");
  EXPECT_EQ(lines[0].slot, 1u);
  EXPECT_EQ(lines[1].slot, 2u);
  // The slot is the replica's number as the given stacks know it. web-api-9 is not among them, so
  // its line is kept but gets slot 0.
  EXPECT_EQ(lines[2].slot, 0u);
  // A view opened empty gets the newest lines first, of every replica or
  // of the one it shows, then the whole answer.
  struct Case {
    // The number of lines wanted and, if set, the one slot shown. {2, none} gives the newest two,
    // "two" and "unknown"; {2, 1} finds just "one" in slot 1; {5, none} gives all three, since
    // there are no more. The order stays oldest to newest.
    workers::FirstScreen first;
    std::vector<std::string> newest;
  } cases[] = {{{2, std::nullopt}, {"two", "unknown"}}, {{2, 1}, {"one"}}, {{5, std::nullopt}, {"one", "two", "unknown"}}};
  for (const auto& c : cases) {
    workers::fetch_logs(threads, stacks, target, {}, d.socket(), c.first);
    auto part = next<workers::msg::Logs>(*channel);
    ASSERT_TRUE(part);
    EXPECT_TRUE(part->partial);
    std::vector<std::string> texts;
    for (const auto& l : std::get<std::vector<logs::LogLine>>(part->result)) texts.push_back(l.text);
    EXPECT_EQ(texts, c.newest);
    // The merge of them all waits until the screen of the newest lines is
    // written, which lets go of the partial answer's hold.
    ASSERT_TRUE(part->drawn);
    EXPECT_FALSE(channel->receive(50ms));
    // Releases the worker, which holds back the whole answer while drawn is alive. The part
    // variable would otherwise keep it until the end of the loop's body, and next() below would
    // run into its limit.
    part->drawn.reset();
    auto whole = next<workers::msg::Logs>(*channel);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->partial);
    EXPECT_FALSE(whole->drawn);
    EXPECT_EQ(std::get<std::vector<logs::LogLine>>(whole->result), lines);
  }
  // A partial answer nobody draws, dropped with the closed channel, lets
  // the worker go on to its end.
  {
    auto closing = std::make_shared<workers::Channel>();
    workers::Threads own(closing, std::make_shared<workers::Flags>());
    workers::fetch_logs(own, stacks, target, {}, d.socket(), {2, std::nullopt});
    // Watches for the partial answer without taking it, so that it is still in the channel when
    // that is closed. Dropping it there has to release the hold just as drawing does.
    pollfd p{closing->wake_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    closing->close();
    EXPECT_TRUE(kyv_test::eventually([&] { return own.running() == 0; }));
  }

  kyv_test::Sim sim;
  sim.add_instance("old", "default", "Stopped");
  sim.add_instance("busy", "default", "Running");
  auto run = [&](app::Action a) {
    // Taken before the action is moved into the call. The same label comes back with the result,
    // which is how the two are matched below.
    std::string label = a.describe();
    workers::run_action(threads, client_of(sim), d.socket(), label, std::move(a));
    auto done = next<workers::msg::ActionDone>(*channel, 120s);
    EXPECT_TRUE(done);
    EXPECT_EQ(done->label, label);
    return done->error;
  };
  EXPECT_EQ(run(app::Action{app::action::Start{"old"}}), std::nullopt);
  EXPECT_EQ(sim.get("/1.0/instances/old")["status"], "Running");
  EXPECT_EQ(run(app::Action{app::action::Stop{"old"}}), std::nullopt);
  EXPECT_EQ(run(app::Action{app::action::Stop{"old"}}), std::nullopt);  // already stopped
  EXPECT_EQ(run(app::Action{app::action::Remove{"busy"}}), std::nullopt);  // running, forced
  // The failure arrives as text in the message; success is an empty optional.
  EXPECT_EQ(run(app::Action{app::action::Start{"gone"}}), "sandbox gone not found");
  EXPECT_NE(run(app::Action{app::action::Start{"Bad/x"}})->find("org name"), std::string::npos);
  // Stack actions go to the daemon.
  d.answer("stack_rollback", json::object());
  // "acme/web" is split into the organisation and the name for the daemon. The redeploy below has
  // no fixture, so the daemon's own error text must come through unchanged.
  EXPECT_EQ(run(app::Action{app::action::Rollback{"acme/web"}}), std::nullopt);
  EXPECT_EQ(d.calls("stack_rollback").at(0).arguments, (json{{"org", "acme"}, {"name", "web"}}));
  EXPECT_EQ(run(app::Action{app::action::Redeploy{"web", "api"}}), "unknown tool stack_redeploy");
}

TEST_F(Workers, PlansFromTheComposeFile) {
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  d.answer("stack_deploy", json{{"changes", {{{"service", "web"}, {"change", "create"}, {"replicas", 1}}}}});
  auto file = dir.path() / "kyv.yaml";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the worker reads it.
  std::ofstream(file) << "name: hello\nservices:\n  web:\n    image: images:debian/12\n";
  workers::plan(threads, d.socket(), file.string(), std::nullopt);
  auto p = next<workers::msg::Planned>(*channel);
  ASSERT_TRUE(p);
  ASSERT_TRUE(std::holds_alternative<workers::msg::Plan>(p->result)) << std::get<std::string>(p->result);
  const auto& plan = std::get<workers::msg::Plan>(p->result);
  EXPECT_EQ(plan.name, "hello");
  EXPECT_EQ(plan.changes.at(0).change, "create");
  auto args = d.calls("stack_deploy").at(0).arguments;
  // A plan must not change anything: it uses the same tool as a deploy, but as a dry run and
  // without waiting. The name comes from the compose file as none was given.
  EXPECT_EQ(args["dry_run"], true);
  EXPECT_EQ(args["wait"], false);
  EXPECT_EQ(args["name"], "hello");

  workers::plan(threads, d.socket(), file.string(), "other");
  // Overwrites p, and with it the answer that the reference plan points into, so plan must not be
  // read from here on. The name passed in wins over the file's "hello".
  p = next<workers::msg::Planned>(*channel);
  ASSERT_TRUE(p && std::holds_alternative<workers::msg::Plan>(p->result));
  EXPECT_EQ(std::get<workers::msg::Plan>(p->result).name, "other");
  EXPECT_EQ(d.calls("stack_deploy").at(1).arguments["name"], "other");

  // Applied to the state: a failed plan is a toast; a plan opens the question.
  app::App a;
  a.busy = "planning the deploy";
  apply(a, workers::msg::Planned{std::string("no compose file in /x")}, *flags);
  EXPECT_FALSE(a.busy);
  EXPECT_EQ(a.last_toast->text, "deploy: no compose file in /x");
  EXPECT_EQ(a.last_toast->level, "error");
  // Moves the plan out of p, so this has to be its last use.
  apply(a, std::move(*p), *flags);
  EXPECT_EQ(std::get<app::Confirm>(a.mode).title, "Deploy other?");
}

TEST_F(Workers, AppliedMessages) {
  app::App a;
  std::vector<model::Event> first(250), more(100);
  for (std::size_t i = 0; i < 250; ++i) first[i].seq = i;
  for (std::size_t i = 0; i < 100; ++i) more[i].seq = 250 + i;
  apply(a, workers::msg::Events{first}, *flags);
  apply(a, workers::msg::Events{more}, *flags);
  // 250 and 100 events make 350, of which the newest 300 are kept. The oldest 50, seq 0 to 49, are
  // dropped, so the list runs from 50 to 349.
  ASSERT_EQ(a.events.size(), 300u);
  EXPECT_EQ(a.events.front().seq, 50u);
  EXPECT_EQ(a.events.back().seq, 349u);

  a.busy = "start dev1";
  apply(a, workers::msg::ActionDone{"start dev1", std::string("boom")}, *flags);
  EXPECT_FALSE(a.busy);
  EXPECT_EQ(a.last_toast->text, "start dev1: boom");
  // A finished action asks for a new pass, whether it failed or not. take_wake() also clears the
  // request, so the check after the second message stands for that message alone.
  EXPECT_TRUE(flags->take_wake());
  apply(a, workers::msg::ActionDone{"start dev1", std::nullopt}, *flags);
  EXPECT_EQ(a.last_toast->text, "✓ start dev1");
  EXPECT_EQ(a.last_toast->level, "ok");
  EXPECT_TRUE(flags->take_wake());

  apply(a, workers::msg::Error{"down"}, *flags);
  EXPECT_EQ(a.error, "down");
  apply(a, workers::msg::Overview{kyv_tui_test::sample()}, *flags);
  // A good overview clears the error of an earlier pass, so the header does not go on showing it.
  EXPECT_FALSE(a.error);
  EXPECT_TRUE(a.refreshed);
}

// Quitting while an action and a log fetch are still in their calls: the
// workers finish into a closed channel and nothing they hold is gone.
TEST_F(Workers, QuittingDuringSlowWork) {
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  d.answer("stack_scale", json::object());
  d.answer("stack_logs", json{{"logs", json::object()}});
  d.delay("stack_scale", 1500ms);
  d.delay("stack_logs", 1500ms);
  workers::Threads own(std::make_shared<workers::Channel>(), std::make_shared<workers::Flags>());
  {
    // Ends with this block while both calls are still waiting for their answers, so the workers
    // must have their own copy of the client to finish with.
    kyv_core::client::Client client;
    workers::run_action(own, client, d.socket(), "scale web/api to 2", app::Action{app::action::Scale{2, "web", "api"}});
    workers::fetch_logs(own, {}, logs::ServiceTarget{"web", "api"}, client, d.socket());
    // Both calls are recorded before their 1.5 seconds of delay, so the channel is closed while
    // the workers are in them.
    ASSERT_TRUE(kyv_test::eventually([&] { return d.calls().size() == 2; }));
    own.channel()->close();
  }
  EXPECT_TRUE(kyv_test::eventually([&] { return own.running() == 0; }));
}

// The dashboard's end while every kind of worker is in a call that would
// outlast it: incusd holding its requests (the direct-mode snapshot, a
// sandbox's start) and the daemon holding its answers. The stop cuts them
// all, and every thread has ended within the end's bound.
TEST_F(Workers, StopCutsEveryCallInFlightAndJoinsWithinItsBound) {
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  const std::vector<std::string> tools = {"overview", "events", "stack_logs", "stack_scale", "stack_deploy"};
  for (const auto& t : tools) d.hold(t);
  kyv_test::Sim sim;
  sim.add_instance("old", "default", "Stopped");
  // Five minutes, far beyond the stop's limit: if the stop failed to cut these requests, the test
  // would show it instead of passing by waiting them out.
  sim.add_fault({{"kind", "delay"}, {"path", "/1.0/instances"}, {"prefix", true}, {"delay_ms", 300000}});
  auto file = dir.path() / "kyv.yaml";
  std::ofstream(file) << "name: hello\nservices:\n  web:\n    image: images:debian/12\n";

  // The source gets the interrupt of these Threads, which is what lets the stop reach a call that
  // the daemon does not answer.
  workers::spawn_poller(threads, {}, source::Source::daemon(d.socket(), threads.interrupt()), 60s);
  workers::spawn_poller(threads, client_of(sim), source::Source::direct(), 60s);
  workers::spawn_events(threads, source::Source::daemon(d.socket(), threads.interrupt()));
  workers::fetch_logs(threads, {}, logs::ServiceTarget{"web", "api"}, {}, d.socket());
  workers::run_action(threads, {}, d.socket(), "scale web/api to 2", app::Action{app::action::Scale{2, "web", "api"}});
  workers::run_action(threads, client_of(sim), d.socket(), "start old", app::Action{app::action::Start{"old"}});
  workers::plan(threads, d.socket(), file.string(), std::nullopt);
  ASSERT_TRUE(kyv_test::eventually([&] {
    for (const auto& t : tools) {
      if (d.calls(t).empty()) return false;
    }
    return true;
  }));
  // Waits until the simulator has seen both requests, the snapshot of the direct poller and the
  // sandbox's start. Stopping earlier could catch a worker before its call and prove less.
  ASSERT_TRUE(kyv_test::eventually([&] {
    int held = 0;
    for (const auto& r : sim.log()) held += r["path"].get<std::string>().starts_with("/1.0/instances");
    return held >= 2;
  }));
  // Two pollers, the event follower, the log fetch, two actions and the plan.
  EXPECT_EQ(threads.running(), 7u);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(threads.stop());
  // The half second is leeway for the joins and the scheduler on top of the limit itself.
  EXPECT_LE(std::chrono::steady_clock::now() - start, workers::kStopLimit + 500ms);
  EXPECT_EQ(threads.running(), 0u);
  // Nothing starts once stopped.
  workers::plan(threads, d.socket(), file.string(), std::nullopt);
  EXPECT_EQ(threads.running(), 0u);
}

// Waiting workers wake on the stop rather than at the end of their wait: a
// poller between passes (a minute apart), one paused by a shell, and the
// event follower resting after a failed call.
TEST_F(Workers, WaitingWorkersEndOnStop) {
  kyv_tui_test::StandIn d(dir.path() / "serve.sock");
  d.answer("overview", json::object());
  struct Case {
    const char* name;
    bool paused;
    bool events;
  } cases[] = {{"between passes", false, false}, {"paused", true, false}, {"follower resting", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's flags on purpose of scope: the cases need their own flags and Threads,
    // since a stopped one starts nothing more.
    auto flags = std::make_shared<workers::Flags>();
    workers::Threads own(std::make_shared<workers::Channel>(), flags);
    flags->pause(c.paused);
    if (c.events) {
      // The stand-in fails the call (no answer for the tool): the follower
      // rests two seconds, longer than the stop's bound here.
      const auto before = d.calls("events").size();
      workers::spawn_events(own, source::Source::daemon(d.socket(), own.interrupt()));
      ASSERT_TRUE(kyv_test::eventually([&] { return d.calls("events").size() > before; }));
    } else {
      workers::spawn_poller(own, {}, source::Source::daemon(d.socket(), own.interrupt()), 60s);
      if (!c.paused) {
        // The message shows that the first pass is over and the poller is in its minute of
        // waiting. A paused poller sends nothing, so there is nothing to wait for in that case.
        ASSERT_TRUE(own.channel()->receive(20s));
      }
    }
    // One second is shorter than the follower's rest and the poller's period, so a worker that
    // slept to the end of its wait would fail this.
    EXPECT_TRUE(own.stop(1s));
    EXPECT_EQ(own.running(), 0u);
  }
}

}  // namespace
