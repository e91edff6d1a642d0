#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "audit_support.h"
#include "kyv_core/stack/controller/event.h"
#include "kyv_server/history/recorder.h"
#include "support/paths.h"

namespace {

using namespace kyv_audit_test;
using kyv_core::stack::controller::Event;
using kyv_server::history::Recorder;
using nlohmann::json;

// Waits, on the log's change counter, until the history head reaches `id`.
void wait_head(AuditLog& log, std::int64_t id) {
  auto gen = log.generation();
  while (log.history_head() < id) gen = log.wait_change(gen, std::chrono::seconds(1));
}

TEST(HistoryFromEvent, Table) {
  Event e;
  e.seq = 4;
  e.at = 1234;
  e.level = "info";
  e.stack = "acme/web";
  e.service = "api";
  e.instance = "web-api-1-x";
  e.kind = "deploy.succeeded";
  e.message = "rolled out";
  auto r = kyv_server::history::from_event(e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->source, "controller");
  EXPECT_EQ(r->org, "acme");
  EXPECT_EQ(r->object, "web");
  EXPECT_EQ(r->objects, (std::vector<std::string>{"web", "api", "web-api-1-x"}));
  EXPECT_EQ(r->object_type, "stack");
  EXPECT_EQ(r->actor, "kyv");
  EXPECT_EQ(r->time, 1234);
  EXPECT_EQ(r->details, (json{{"seq", 4}, {"service", "api"}, {"instance", "web-api-1-x"}}));

  e.stack = "web";
  e.kind.reset();
  e.service.clear();
  e.instance.reset();
  r = kyv_server::history::from_event(e);
  EXPECT_EQ(r->org, "default");
  EXPECT_EQ(r->kind, "event");
  EXPECT_EQ(r->objects, (std::vector<std::string>{"web"}));
  EXPECT_EQ(r->details, (json{{"seq", 4}, {"service", ""}, {"instance", nullptr}}));
  e.kind = "volume.created";
  EXPECT_EQ(kyv_server::history::from_event(e)->object_type, "volume");
  e.level = "log";
  EXPECT_FALSE(kyv_server::history::from_event(e));
}

TEST(HistoryScrub, DropsSecretsAndArguments) {
  using kyv_server::history::scrub;
  const json in = {{"Password", "x"},
                   {"config", {{"environment.FOO", "bar"}, {"limits.cpu", "2"}, {"user.user-data", "#cloud"}}},
                   {"command", {"/usr/bin/bash", "-c", "echo"}},
                   {"argv", json::array()},
                   {"args", {1, 2}},
                   {"n", 1.5},
                   {"s", std::string(300, 'a') + "\n"}};
  const json out = scrub(in, 0);
  EXPECT_EQ(out, (json{{"config", {{"limits.cpu", "2"}}},
                       {"command", {{"program", "bash"}, {"args", 2}}},
                       {"argv", {{"program", nullptr}, {"args", 0}}},
                       {"args", {{"program", nullptr}, {"args", 1}}},
                       {"n", 1.5},
                       {"s", std::string(256, 'a')}}));

  json deep = "leaf";
  for (int i = 0; i < 5; ++i) deep = json{{"k", deep}};
  EXPECT_EQ(scrub(deep, 0)["k"]["k"]["k"]["k"], "\u2026");
  json arr = json::array();
  for (int i = 0; i < 40; ++i) arr.push_back(i);
  EXPECT_EQ(scrub(arr, 0).size(), 32u);
  json wide = json::object();
  for (int i = 0; i < 70; ++i) wide[fmt::format("k{:02}", i)] = i;
  wide["a_token"] = "t";
  const json kept = scrub(wide, 0);
  EXPECT_EQ(kept.size(), 64u);
  EXPECT_TRUE(kept.contains("k63"));
  EXPECT_FALSE(kept.contains("k64"));
  // Invalid UTF-8 is repaired before the cut.
  EXPECT_EQ(scrub(json(std::string(255, 'a') + "\xff"), 0), std::string(255, 'a'));
}

TEST(HistoryMarker, Fields) {
  const auto m = kyv_server::history::marker("serve.started", "kyv serve 1.8.0 started", json{{"version", "1.8.0"}});
  EXPECT_EQ(m.source, "marker");
  EXPECT_EQ(m.actor, "kyv");
  EXPECT_EQ(m.level, "info");
  EXPECT_EQ(m.time, 0);
  EXPECT_FALSE(m.org);
  EXPECT_TRUE(m.objects.empty());
}

TEST(HistoryRecorder, WritesControllerEventsInOrder) {
  kyv_test::TempDir dir;
  auto log = open_log(dir.path() / "audit.db", std::make_shared<std::atomic<std::int64_t>>(kNow));
  auto rec = Recorder::start(log);
  auto sink = rec->controller_sink();
  for (std::uint64_t i = 1; i <= 5; ++i) {
    Event e;
    e.seq = i;
    e.at = 100 + i;
    e.level = i == 3 ? "log" : "info";
    e.stack = "acme/web";
    e.kind = "deploy.step";
    sink(e);
  }
  rec->shutdown();
  const auto rows = log->history_after(0, std::nullopt, 100);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2].details["seq"], 4);
  EXPECT_TRUE(log->history_verify().ok);
  // Shut down: counted, not written, never blocking.
  const auto before = rec->dropped();
  rec->record(kyv_server::history::marker("x", "y", json::object()));
  EXPECT_EQ(rec->dropped(), before + 1);
  EXPECT_EQ(log->history_head(), 4);
}

TEST(HistoryRecorder, AFullQueueIsCountedAndMarkedBeforeTheNextRecord) {
  kyv_test::TempDir dir;
  auto log = open_log(dir.path() / "audit.db", std::make_shared<std::atomic<std::int64_t>>(kNow));
  auto rec = Recorder::start(log);
  LockHolder holder(log->path());
  rec->record(record("first"));
  // The writer has taken it and waits for the lock.
  while (rec->queued() != 0) std::this_thread::yield();
  for (int i = 0; i < 10001; ++i) rec->record(record(fmt::format("r{}", i)));
  EXPECT_EQ(rec->queued(), 10000u);
  EXPECT_EQ(rec->dropped(), 1u);
  holder.release();
  wait_head(*log, 10002);
  rec->shutdown();
  const auto rows = log->history_after(0, std::nullopt, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, "first");
  EXPECT_EQ(rows[1].kind, "history.dropped");
  EXPECT_EQ(rows[1].details, (json{{"count", 1}}));
  EXPECT_EQ(rows[1].message, "1 events were not recorded: the history queue was full");
  EXPECT_EQ(rows[2].kind, "r0");
  EXPECT_EQ(log->history_head(), 10002);
}

TEST(HistoryRecorder, ShutdownDoesNotHangOnAnotherProcessesLock) {
  kyv_test::TempDir dir;
  auto log = open_log(dir.path() / "audit.db", std::make_shared<std::atomic<std::int64_t>>(kNow));
  auto rec = Recorder::start(log);
  LockHolder holder(log->path());
  for (int i = 0; i < 50; ++i) rec->record(record("held"));
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  rec->shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  // The drain's deadline is 10 s; one wait for the lock may have begun
  // just before shutdown.
  EXPECT_LT(took, kyv_server::history::kDrainDeadline + std::chrono::seconds(6));
  EXPECT_NE(err.find("kyv serve: history: protocol: audit log: history append: "), std::string::npos) << err;
  EXPECT_NE(err.find("events were not recorded: the history could not be written within 10s of shutdown"),
            std::string::npos)
      << err;
  holder.release();
  EXPECT_EQ(log->history_head(), 0);
  // The log waits for locks as long as before.
  EXPECT_EQ(log->history_append(record("after")).id, 1);
}

}  // namespace
