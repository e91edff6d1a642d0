// The notifier's engine: routing, the bounded queue, the rate window,
// retries with back-off, shutdown and the senders' life, on a fake clock
// with the webhook receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kyv_apps/notify/fixture.h"
#include "support/poll.h"

namespace {

using namespace std::chrono_literals;
using kyv_apps::notify::Rule;
using kyv_core::org::OrgId;
using ::testing::HasSubstr;

class NotifyEngine : public kyv_test::notify::NotifierFixture {};

TEST_F(NotifyEngine, Routing) {
  open();
  auto acme = webhook("acme", "acme-hook", "/ok", "sign-acme");
  auto two = webhook("default", "two-rules", "/ok");
  // Both patterns match deploy.failed, so one event satisfies two rules of the same channel.
  n->update(OrgId::default_org(), "two-rules", std::nullopt,
            std::vector<Rule>{Rule{{"deploy.*"}, {}, {}, {}}, Rule{{"*.failed"}, {}, {}, {}}}, std::nullopt);
  webhook("default", "also", "/ok");
  webhook("default", "off", "/ok");
  n->update(OrgId::default_org(), "off", std::nullopt, std::nullopt, false);
  webhook("default", "by-project", "/ok");
  n->update(OrgId::default_org(), "by-project", std::nullopt, std::vector<Rule>{Rule{{"*"}, {"shop"}, {}, {}}},
            std::nullopt);

  // The part before the slash selects the org; a stack without one belongs to the default org.
  n->route(event("acme/web", "deploy.failed", "api", 1));
  n->route(event("web", "deploy.failed", "api", 2));
  // An event without a kind must reach no channel; the exact log sizes below would show an extra
  // delivery.
  n->route(event("web", std::nullopt, "api", 3));
  ASSERT_TRUE(settles("acme", "acme-hook"));
  ASSERT_TRUE(settles("default", "two-rules"));
  ASSERT_TRUE(settles("default", "also"));

  auto a = log("acme", "acme-hook");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].status, "sent");
  EXPECT_EQ(a[0].seq, 1u);
  EXPECT_EQ(a[0].http_status, 200);
  // One job per channel however many rules match; ids differ per channel.
  auto t = log("default", "two-rules");
  auto b = log("default", "also");
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(t[0].id, b[0].id);
  EXPECT_TRUE(log("default", "off").empty());
  EXPECT_TRUE(log("default", "by-project").empty());  // no project for any event yet

  auto records = hook.records();
  // One request each for acme-hook, two-rules and also.
  ASSERT_EQ(records.size(), 3u);
  std::size_t acme_seen = 0;
  for (const auto& r : records) {
    EXPECT_TRUE(r["order_ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["key_order_ok"].get<bool>()) << r.dump();
    EXPECT_TRUE(r["omissions_ok"].get<bool>()) << r.dump();
    nlohmann::json body = nlohmann::json::parse(r["body"].get<std::string>());
    if (body["org"] == "acme") {
      ++acme_seen;
      // The org prefix is gone from the stack in the body, since the org has its own field.
      EXPECT_EQ(body["stack"], "web");
      EXPECT_EQ(r["signature"], "bad");  // signed with its own key, not the receiver's
    } else {
      EXPECT_EQ(r["signature"], nullptr);
      EXPECT_EQ(body["stack"], "web");
    }
  }
  EXPECT_EQ(acme_seen, 1u);
}

TEST_F(NotifyEngine, DetailsAndProjectAreAskedOncePerEvent) {
  std::atomic<int> lookups{0}, details{0};
  // The lookup gets org and stack already split. It answers only for the service api, so just the
  // first event has a project.
  open({}, 0, [&](const OrgId& org, const std::string& stack, const std::string& service) -> std::optional<std::string> {
    ++lookups;
    EXPECT_EQ(org.str(), "acme");
    EXPECT_EQ(stack, "shop-prod");
    return service == "api" ? std::optional<std::string>("shop") : std::nullopt;
  });
  n->set_details([&](const OrgId&, const kyv_core::stack::controller::Event& e) -> std::optional<nlohmann::json> {
    ++details;
    return nlohmann::json{{"latency_ms", 12}, {"kind", *e.kind}};
  });
  webhook("acme", "one", "/ok");
  webhook("acme", "shop-only", "/ok");
  // The second list of a rule names projects. An event whose project is unknown does not match it,
  // even with the kind pattern `*`.
  n->update(OrgId::parse("acme"), "shop-only", std::nullopt, std::vector<Rule>{Rule{{"*"}, {"shop"}, {}, {}}},
            std::nullopt);
  n->route(event("acme/shop-prod", "monitor.down", "api", 1));
  // The empty service means there is nothing to look up, so this event reaches only the channel
  // without a project filter.
  n->route(event("acme/shop-prod", "monitor.down", "", 2));
  ASSERT_TRUE(settles("acme", "one", 2));
  ASSERT_TRUE(settles("acme", "shop-only", 1));
  EXPECT_EQ(lookups.load(), 1);  // not asked for an event without a service
  // Two events led to three deliveries but only two calls: the channels of one event share its
  // details.
  EXPECT_EQ(details.load(), 2);
  EXPECT_EQ(log("acme", "shop-only").size(), 1u);
  for (const auto& r : hook.records()) {
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    EXPECT_EQ(body["details"], (nlohmann::json{{"kind", "monitor.down"}, {"latency_ms", 12}}));
    // Both channels get the project for this event, including the one whose rules do not ask for
    // it. In the other event the key is absent, not null.
    if (body["seq"] == 1) {
      EXPECT_EQ(body["project"], "shop");
    } else {
      EXPECT_FALSE(body.contains("project"));
    }
  }
}

TEST_F(NotifyEngine, SignedWebhookVerifies) {
  open();
  // The same key as the receiver's, so the signature can be verified there.
  webhook("default", "signed", "/ok", "hook-key");
  n->route(event("shop", "health.unhealthy"));
  ASSERT_TRUE(settles("default", "signed"));
  auto r = hook.records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["signature"], "ok");
  EXPECT_EQ(r[0]["own_headers"],
            nlohmann::json::array({"content-type", "x-kyv-event", "x-kyv-delivery", "x-kyv-signature"}));
}

TEST_F(NotifyEngine, FullQueueDropsTheOldest) {
  std::mutex mu;
  std::vector<std::function<void()>> held;
  kyv_apps::notify::Tuning t;
  // Keeps the sender's body instead of running it, so the queue fills without anything being taken
  // out. Returning nullopt reports a successful start.
  t.spawn = [&](const std::string&, std::function<void()> body) -> std::optional<std::string> {
    std::lock_guard lk(mu);
    held.push_back(std::move(body));
    return std::nullopt;
  };
  open(t);
  webhook("default", "busy", "/ok");
  // The queue holds 100 jobs, so the 101st pushes out the one with seq 1.
  for (std::uint64_t i = 1; i <= 101; ++i) n->route(event("shop", "deploy.failed", "web", i));
  auto l = log("default", "busy");
  ASSERT_EQ(l.size(), 50u);  // the log keeps the newest 50 records
  // The oldest job's record was pushed out of the log; the sender, once
  // running, serves the other 100.
  std::thread sender;
  {
    std::lock_guard lk(mu);
    // All 101 jobs asked for only one sender, because the held one counts as started.
    ASSERT_EQ(held.size(), 1u);
    sender = std::thread(held[0]);
  }
  ASSERT_TRUE(kyv_test::eventually([&] { return hook.records().size() == 100; }));
  // Shut down before the join: a sender with an empty queue waits for more work, so joining first
  // could block the test.
  EXPECT_TRUE(n->shutdown(10s));
  sender.join();
  // Destroys the notifier while the locals captured by spawn still exist, and leaves TearDown
  // nothing to do.
  n.reset();
  auto records = hook.records();
  std::set<std::uint64_t> seqs;
  for (const auto& r : records) seqs.insert(nlohmann::json::parse(r["body"].get<std::string>())["seq"].get<std::uint64_t>());
  // Checks which jobs arrived, not just how many: the oldest was lost, and both the next one and
  // the newest were kept.
  EXPECT_FALSE(seqs.contains(1));
  EXPECT_TRUE(seqs.contains(2));
  EXPECT_TRUE(seqs.contains(101));
}

TEST_F(NotifyEngine, DroppedRecord) {
  std::vector<std::function<void()>> held;
  kyv_apps::notify::Tuning t;
  t.spawn = [&](const std::string&, std::function<void()> body) -> std::optional<std::string> {
    held.push_back(std::move(body));
    return std::nullopt;
  };
  open(t);
  webhook("default", "busy", "/ok");
  kyv_apps::notify::Message first;
  // A fixed id lets the record be found later wherever it stands in the log.
  first.id = "1-first";
  first.org = "default";
  first.kind = "deploy.failed";
  first.stack = "shop";
  first.message = "first";
  n->enqueue(OrgId::default_org(), "busy", first);
  // With the first message this makes 101 jobs for a queue of 100; the last call drops the first
  // job.
  for (int i = 0; i < 100; ++i) {
    auto m = first;
    m.id = "2-" + std::to_string(i);
    n->enqueue(OrgId::default_org(), "busy", m);
  }
  // The dropped job's record was the oldest; it is still in the log's
  // first place, now final.
  auto l = log("default", "busy");
  auto it = std::find_if(l.begin(), l.end(), [](const auto& d) { return d.id == "1-first"; });
  ASSERT_NE(it, l.end());
  EXPECT_EQ(it->status, "dropped");
  EXPECT_EQ(it->error, "the channel's queue was full (100)");
  EXPECT_TRUE(it->finished_at.has_value());
  // Held senders never ran a second one.
  EXPECT_EQ(held.size(), 1u);
  // Runs the held body now, so the 100 remaining jobs are delivered and shutdown has a live sender
  // to end.
  std::thread sender(held.at(0));
  ASSERT_TRUE(kyv_test::eventually([&] { return hook.records().size() == 100; }));
  EXPECT_TRUE(n->shutdown(10s));
  sender.join();
  n.reset();
}

TEST_F(NotifyEngine, RateWindowCountsJobsNotAttempts) {
  open();
  webhook("default", "burst", "/seq/503,503,200");
  // The first job is finished before the others are queued, so its three attempts and 15 s of
  // back-off come first.
  n->route(event("shop", "deploy.failed", "web", 1));
  ASSERT_TRUE(settles("default", "burst"));
  // Jobs 2 to 20 go out at second 15 and fill the window of 20. Job 21 then waits 45 s, up to
  // second 60.
  for (std::uint64_t i = 2; i <= 21; ++i) n->route(event("shop", "deploy.failed", "web", i));
  ASSERT_TRUE(settles("default", "burst", 21));
  // Back-off 5 s and 10 s, then the 21st job waits until the first job's
  // entry is 60 s old: 60 s in all. Counting each attempt would make it 75.
  EXPECT_EQ(clock.slept(), std::chrono::nanoseconds(60s));
  // Three attempts for the first job and one for each of the other 20.
  EXPECT_EQ(hook.records().size(), 23u);
  for (const auto& d : log("default", "burst")) EXPECT_EQ(d.status, "sent");
}

TEST_F(NotifyEngine, Retries) {
  open();
  // A 503 is tried six times with five pauses, 5 + 10 + 20 + 40 + 80 = 155 s. A 429 that names a
  // delay replaces the first pause with it, up to 300 s, so 900 becomes 300. A 404 or a redirect
  // is final at the first attempt.
  struct Case {
    std::string path;
    std::string status;
    std::uint32_t attempts;
    std::optional<std::uint16_t> http;
    std::chrono::seconds slept;
    std::string error;
  } cases[] = {
      {"/s/503", "failed", 6, 503, 155s, "webhook answered HTTP 503: scripted 503"},
      {"/seq/429:120,200", "sent", 2, 200, 120s, ""},
      {"/seq/429:900,200", "sent", 2, 200, 300s, ""},
      {"/s/404", "failed", 1, 404, 0s, "webhook answered HTTP 404: scripted 404"},
      {"/s/301", "failed", 1, 301, 0s, "webhook answered a redirect (not followed)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The clock and the receiver are shared by the rows, so each row notes where they stood and
    // compares differences.
    auto waits_before = clock.sleeps().size();
    std::string name = "retry-" + std::to_string(i++);
    webhook("default", name, c.path);
    auto before = clock.slept();
    auto seen = hook.records().size();
    // Goes straight to the channel's queue, so rules play no part here.
    n->enqueue(OrgId::default_org(), name,
               kyv_apps::notify::Message{name, "default", "deploy.failed", "error", "shop", "", {}, {}, "m", {}, 1, 1, false});
    ASSERT_TRUE(settles("default", name)) << c.path;
    auto d = log("default", name).at(0);
    EXPECT_EQ(d.status, c.status) << c.path;
    EXPECT_EQ(d.attempts, c.attempts) << c.path;
    EXPECT_EQ(d.http_status, c.http) << c.path;
    EXPECT_EQ(clock.slept() - before, std::chrono::nanoseconds(c.slept)) << c.path;
    // The recorded number of attempts must match the requests that really arrived.
    EXPECT_EQ(hook.records().size() - seen, c.attempts) << c.path;
    // An empty text in the table means the error is not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(d.error, c.error) << c.path;
    }
    if (c.path == "/s/503") {
      auto waits = clock.sleeps();
      // Only the waits added by this row. The sum was checked above; this also pins their order
      // and the doubling.
      std::vector<kyv_core::clock::Duration> pauses(waits.begin() + static_cast<long>(waits_before), waits.end());
      EXPECT_EQ(pauses, (std::vector<kyv_core::clock::Duration>{5s, 10s, 20s, 40s, 80s}));
    }
  }
}

TEST_F(NotifyEngine, DisablingDuringBackOffSkips) {
  // The first back-off lasts 5 s, so the sender stops right after its first failed attempt.
  clock.block_from = 5s;
  open();
  webhook("default", "flaky", "/s/503");
  n->route(event("shop", "deploy.failed"));
  // Makes sure the sender is inside the wait; otherwise the update could come before the first
  // attempt.
  ASSERT_TRUE(clock.wait_sleeping());
  EXPECT_EQ(log("default", "flaky").at(0).status, "retrying");
  // The switch is made while the job is waiting. The sender has to look at the channel again after
  // the wait, since the job was queued when it was still enabled.
  n->update(OrgId::default_org(), "flaky", std::nullopt, std::nullopt, false);
  clock.release();
  ASSERT_TRUE(settles("default", "flaky"));
  auto d = log("default", "flaky").at(0);
  EXPECT_EQ(d.status, "skipped");
  EXPECT_EQ(d.error, "the channel was disabled or removed");
  // The job ended without another request being made.
  EXPECT_EQ(d.attempts, 1u);
}

TEST_F(NotifyEngine, ShutdownEndsABackOffAndEveryThread) {
  // The pauses of 5, 10, 20 and 40 s pass at once, and only the last one blocks.
  clock.block_from = 80s;
  open();
  webhook("default", "down", "/s/503");
  // A source that never has events and hands back the same position, so that shutdown has its
  // thread to end as well. The short real sleep keeps it from spinning.
  n->start_source([](std::uint64_t since, std::size_t, kyv_core::clock::Duration) {
    std::this_thread::sleep_for(50ms);
    return std::pair<std::uint64_t, std::vector<kyv_core::stack::controller::Event>>{since, {}};
  });
  n->route(event("shop", "deploy.failed"));
  ASSERT_TRUE(clock.wait_sleeping());  // the fifth back-off, 80 s
  // Measured in real time, because the fake clock would not show that shutdown hung.
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(n->shutdown(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  auto d = log("default", "down").at(0);
  EXPECT_EQ(d.status, "failed");
  // Five attempts came before the blocked pause. The cancel cuts the pause short and the last
  // attempt is still made, so the job ends as failed and not as retrying.
  EXPECT_EQ(d.attempts, 6u);
  EXPECT_EQ(n->live_senders(), 0u);
  n.reset();
}

TEST_F(NotifyEngine, IdleSenderEndsAndANewOneStarts) {
  open();
  webhook("default", "quiet", "/ok");
  n->route(event("shop", "deploy.failed", "web", 1));
  ASSERT_TRUE(settles("default", "quiet"));
  EXPECT_EQ(n->live_senders(), 1u);
  // Fake time stops one second short of the idle minute, and the real sleep after it gives the
  // sender a chance to end too early.
  clock.advance(59s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(n->live_senders(), 1u);
  // The idle minute counts from the end of its last job, which may come a
  // moment after the record the test saw.
  ASSERT_TRUE(kyv_test::eventually([&] {
    // Each poll adds a fake second, so the test does not depend on when exactly the idle minute
    // began.
    clock.advance(1s);
    return n->live_senders() == 0;
  }));
  n->route(event("shop", "deploy.failed", "web", 2));
  ASSERT_TRUE(settles("default", "quiet", 2));
  // The second event needed a new sender, and the channel kept the first delivery in its log.
  EXPECT_EQ(n->senders_started(), 2u);
}

TEST_F(NotifyEngine, AFailedSenderStartKeepsTheChannelServed) {
  int calls = 0;
  kyv_apps::notify::Tuning t;
  t.spawn = [&](const std::string& name, std::function<void()> body) -> std::optional<std::string> {
    // Only the first start fails; the returned text is the reason that the notifier prints.
    if (calls++ == 0) return std::string("Resource temporarily unavailable");
    // The thread outlives this call, so it holds its own copy of the body. Nothing joins it; the
    // shutdown in TearDown waits for the sender.
    std::thread([name, body] { body(); }).detach();
    return std::nullopt;
  };
  open(t);
  webhook("default", "again", "/ok");
  testing::internal::CaptureStderr();
  n->route(event("shop", "deploy.failed", "web", 1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("kyv serve: notify: cannot start a sender: Resource temporarily unavailable"));
  // A failed start does not cost the job: it stays in the queue without a sender.
  EXPECT_EQ(log("default", "again").at(0).status, "queued");
  // The next event tries to start a sender again, and that one serves both jobs.
  n->route(event("shop", "deploy.failed", "web", 2));
  ASSERT_TRUE(settles("default", "again", 2));
  for (const auto& d : log("default", "again")) EXPECT_EQ(d.status, "sent");
}

TEST_F(NotifyEngine, UnreadableChannelsAreReportedOnce) {
  open();
  auto file = Notifier::dir(state.root, OrgId::parse("acme")) / "channels.json";
  // JSON that breaks off in the middle, so the org's channels cannot be parsed.
  kyv_apps::notify::write_atomic(file, "[{\"name\": ");
  testing::internal::CaptureStderr();
  n->route(event("acme/web", "deploy.failed", "web", 1));
  // The second event meets the same broken file and must not add another line to the log.
  n->route(event("acme/web", "deploy.failed", "web", 2));
  std::string err = testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  // Counts each occurrence of the message; searching on from at + 1 keeps the same one from being
  // found again.
  for (auto at = err.find("kyv serve: notify: acme: channels cannot be read: "); at != std::string::npos;
       at = err.find("kyv serve: notify: acme: channels cannot be read: ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
}

}  // namespace
