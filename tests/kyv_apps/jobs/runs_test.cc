// runs::Run records, the run store and bounded run logs, on files in a temporary
// directory.
#include "kyv_apps/jobs/runs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "support/paths.h"

namespace kyv_apps::jobs::runs {
namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;

// Checks that a run's log keeps a bounded part of the output while its byte count stays exact, and
// that the store hands out ids, writes records, prunes old runs and closes interrupted ones. A
// start yields a record and an open log as a pair; the log is written and closed, its total copied
// into the record, and the record saved and read back. slurp and touch go around the store, so the
// bytes on disk can be compared exactly and foreign or damaged records planted. Where time stamps
// are compared, they come from a fake clock.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void touch(const fs::path& p, const std::string& text = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A log over a fresh file; gives the file's path.
RunLog open_log(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  return RunLog(kyv_core::fd::UniqueFd(fd));
}

// The text must show shifted or lost bytes, so it is not one repeated letter. As 7 and 26 share no
// factor, a block of 26 holds each letter once, and i / 26 moves the next block on by one: index 0
// gives a, 1 gives h and 26 gives b.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST(RunLog, KeepsHeadAndTailAndCountsEverything) {
  kyv_test::TempDir dir;
  struct Case {
    std::size_t size;
    std::uint64_t dropped;
  };
  // The limit is 196608 bytes of head plus 65536 of tail, 262144 together. Output of just that
  // size is kept whole, one byte more drops 1, and 300000 drops 300000 - 262144 = 37856.
  for (const Case c : {Case{100, 0}, Case{262144, 0}, Case{262145, 1}, Case{300000, 37856}}) {
    const std::string out = pattern(c.size);
    for (int chunking = 0; chunking < 3; ++chunking) {
      const fs::path p = dir.path() / fmt::format("{}-{}.log", c.size, chunking);
      std::mt19937 rng(static_cast<unsigned>(c.size + chunking));
      {
        RunLog log = open_log(p);
        if (chunking == 0) {
          log.write(out);  // one write
        } else {
          for (std::size_t at = 0; at < out.size();) {
            // Pieces are 1 to 17 bytes in the second round and 1 to 70000 in the third, where one
            // piece can be larger than the whole tail. The 1 + keeps n above zero, so the loop
            // ends, and min stops it at the end of the text.
            std::size_t n = std::min<std::size_t>(out.size() - at, 1 + rng() % (chunking == 1 ? 17 : 70000));
            log.write(std::string_view(out).substr(at, n));
            at += n;
          }
        }
        log.close();
        EXPECT_EQ(log.total(), c.size);
      }
      const std::string file = slurp(p);
      if (c.dropped == 0) {
        EXPECT_EQ(file, out) << c.size;
      } else {
        const std::string want = out.substr(0, 196608) +
                                 fmt::format("\n[... {} bytes of output not kept ...]\n", c.dropped) +
                                 out.substr(out.size() - 65536);
        EXPECT_EQ(file.size(), want.size()) << c.size;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of over 256
        // KiB.
        EXPECT_TRUE(file == want) << c.size << " chunking " << chunking;
      }
    }
  }
}

TEST(RunLog, LinesSecondCloseAndAFileThatFails) {
  kyv_test::TempDir dir;
  const fs::path p = dir.path() / "a.log";
  RunLog log = open_log(p);
  log.line("done");
  log.close();
  EXPECT_EQ(slurp(p), "done\n");
  log.close();  // writes nothing more
  // A write after close still counts but does not reach the file: 5 bytes for done and its newline
  // plus 4 here give the total of 9 below.
  log.write("more");
  log.close();
  EXPECT_EQ(slurp(p), "done\n");
  EXPECT_EQ(log.total(), 9u);

  // A file whose writes fail keeps the count exact.
  RunLog full(kyv_core::fd::UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
  // On Linux each write to /dev/full fails with ENOSPC, yet the count covers what was offered:
  // 300000 bytes plus x and its newline.
  full.write(pattern(300000));
  full.line("x");
  full.close();
  EXPECT_EQ(full.total(), 300002u);

  // The file removed under the log.
  const fs::path gone = dir.path() / "sub" / "gone.log";
  fs::create_directories(gone.parent_path());
  RunLog g = open_log(gone);
  fs::remove_all(gone.parent_path());
  g.write(pattern(1000));
  g.close();
  EXPECT_EQ(g.total(), 1000u);
}

TEST(RunStore, StartsNumbersAndReads) {
  kyv_test::TempDir dir;
  kyv_core::clock::FakeClock clk(1'750'000'000);
  RunStore store(dir.path() / "a" / "runs", clk);
  auto [run, log] = store.start("job", RunTrigger::Schedule, "schedule", 1'749'999'960, 20);
  EXPECT_EQ(run.id, 1u);
  EXPECT_EQ(run.started_at, 1'750'000'000'000u);
  EXPECT_EQ(store.get(1).status, RunStatus::Running);
  EXPECT_TRUE(fs::exists(store.log_path(1)));
  EXPECT_EQ(fs::file_size(store.log_path(1)), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(store.log_path(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The key order of a finished scheduled run, with no error or detail.
  log.write("hello\n");
  // The clock moves 2.5 s, but the record below shows 2000 ms, as its stamps come from whole
  // seconds.
  clk.advance(std::chrono::milliseconds(2500));
  run.status = RunStatus::Succeeded;
  run.exit_code = 0;
  run.finish(now_ms(clk));
  // Close comes before total() is copied, and save() after both, so the record holds the final
  // count.
  log.close();
  run.output_bytes = log.total();
  store.save(run);
  EXPECT_EQ(slurp(store.record_path(1)),
            "{\n"
            "  \"id\": 1,\n"
            "  \"kind\": \"job\",\n"
            "  \"trigger\": \"schedule\",\n"
            "  \"by\": \"schedule\",\n"
            "  \"scheduled_for\": 1749999960,\n"
            "  \"status\": \"succeeded\",\n"
            "  \"started_at\": 1750000000000,\n"
            "  \"finished_at\": 1750000002000,\n"
            "  \"duration_ms\": 2000,\n"
            "  \"exit_code\": 0,\n"
            "  \"output_bytes\": 6\n"
            "}");
  EXPECT_EQ(store.get(1), run);

  // Logs from an offset.
  auto whole = store.log(1, 0);
  EXPECT_EQ(whole.text, "hello\n");
  EXPECT_EQ(whole.next, 6u);
  EXPECT_TRUE(whole.finished);
  auto past = store.log(1, 100);
  EXPECT_EQ(past.text, "");
  EXPECT_EQ(past.next, 6u);
  EXPECT_EQ(store.log(1, 3).text, "lo\n");

  // Reading: unknown keys pass, a missing required key does not.
  touch(store.record_path(2), R"({"id": 2, "kind": "job", "trigger": "manual", "by": "ann", "status": "failed",
                                   "started_at": 5, "extra": true})");
  EXPECT_EQ(store.get(2).by, "ann");
  EXPECT_EQ(store.get(2).output_bytes, 0u);
  touch(store.record_path(3), R"({"id": 3, "kind": "job", "trigger": "manual", "status": "failed", "started_at": 5})");
  try {
    store.get(3);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("missing field `by`"), std::string::npos) << e.message();
    EXPECT_EQ(e.code(), "json");
  }
  try {
    store.get(9);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_not_found());
    EXPECT_EQ(e.message(), "run 9 not found");
  }
  EXPECT_THROW(store.log(9, 0), Error);
  EXPECT_EQ(store.list(10).size(), 2u);  // 3 does not read
  EXPECT_EQ(store.last(), std::nullopt);  // the newest does not read
}

TEST(RunStore, IdsListAndPrune) {
  kyv_test::TempDir dir;
  RunStore store(dir.path());
  // Only plain digits followed by .json make an id, so the sign in +5.json rules it out. The order
  // is numeric, 3 before 10, where sorting names would put 10 first, and the contents, here {}, do
  // not matter.
  for (const char* f : {"3.json", "10.json", "x.json", "7.log", "notes", ".json", "4.json.tmp", "+5.json"}) {
    touch(dir.path() / f, "{}");
  }
  EXPECT_EQ(store.ids(), (std::vector<std::uint64_t>{3, 10}));
  fs::remove(dir.path() / "3.json");
  fs::remove(dir.path() / "10.json");
  EXPECT_EQ(RunStore(dir.path() / "none").ids(), std::vector<std::uint64_t>{});

  // Runs 1 to 5 finished; a start with keep 2 leaves 5 and 6.
  RunStore s2(dir.path() / "keep");
  for (int i = 0; i < 5; ++i) {
    auto [run, log] = s2.start("job", RunTrigger::Manual, "ann", std::nullopt, 100);
    run.status = RunStatus::Succeeded;
    s2.save(run);
  }
  // The new run counts towards keep, so only one older run stays beside it, and the log of a
  // pruned run goes with its record.
  s2.start("job", RunTrigger::Manual, "ann", std::nullopt, 2);
  EXPECT_EQ(s2.ids(), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_FALSE(fs::exists(s2.log_path(4)));
  EXPECT_TRUE(fs::exists(s2.log_path(5)));
  EXPECT_EQ(s2.list(10).front().id, 6u);
  EXPECT_EQ(s2.last()->id, 6u);

  // keep 0 acts as 1; a run still going is kept beyond keep, its log too.
  RunStore s3(dir.path() / "zero");
  auto first = s3.start("job", RunTrigger::Manual, "ann", std::nullopt, 10);  // stays running
  for (int i = 0; i < 3; ++i) {
    // Each start removes the finished run before it: run 3 drops 2 and run 4 drops 3, while run 1
    // stays because its record still says running.
    auto [run, log] = s3.start("job", RunTrigger::Manual, "ann", std::nullopt, 0);
    run.status = RunStatus::Failed;
    s3.save(run);
  }
  EXPECT_EQ(s3.ids(), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_TRUE(fs::exists(s3.log_path(1)));
  first.second.write("still writing");
  first.second.close();
  EXPECT_EQ(s3.log(1, 0).text, "still writing");
  // Finished now, the old run goes at the next start.
  first.first.status = RunStatus::Succeeded;
  s3.save(first.first);
  s3.start("job", RunTrigger::Manual, "ann", std::nullopt, 1);
  EXPECT_EQ(s3.ids(), (std::vector<std::uint64_t>{5}));
}

TEST(RunStore, RecoverMarksOnlyRunningRecords) {
  kyv_test::TempDir dir;
  kyv_core::clock::FakeClock clk(1'750'000'000);
  RunStore store(dir.path(), clk);
  auto a = store.start("job", RunTrigger::Schedule, "schedule", 1, 20);
  a.first.status = RunStatus::Succeeded;
  a.first.finish(now_ms(clk));
  store.save(a.first);
  auto b = store.start("job", RunTrigger::Missed, "schedule", 2, 20);
  b.first.detail = {{"k", 1}};
  b.first.output_bytes = 12;
  store.save(b.first);
  const std::string finished = slurp(store.record_path(1));
  // The time is compared as well as the text, as rewriting a record with equal contents would pass
  // the text check alone.
  const auto mtime = fs::last_write_time(store.record_path(1));
  clk.advance(std::chrono::seconds(90));
  // Run 2 was last saved as running, so it is closed as failed at the current clock time: 90 s
  // after its start gives 90000 ms. Trigger, byte count and detail must survive the rewrite.
  store.recover();
  EXPECT_EQ(slurp(store.record_path(1)), finished);
  EXPECT_EQ(fs::last_write_time(store.record_path(1)), mtime);
  runs::Run r = store.get(2);
  EXPECT_EQ(r.status, RunStatus::Failed);
  EXPECT_EQ(r.error, std::string(kInterrupted));
  EXPECT_EQ(r.duration_ms, 90'000u);
  EXPECT_EQ(r.finished_at, 1'750'000'090'000u);
  EXPECT_EQ(r.trigger, RunTrigger::Missed);
  EXPECT_EQ(r.output_bytes, 12u);
  EXPECT_EQ(r.detail, (nlohmann::json{{"k", 1}}));
}

TEST(RunStore, OverlappingStartsTakeDistinctIds) {
  kyv_test::TempDir dir;
  RunStore store(dir.path() / "runs");
  constexpr int kThreads = 16, kEach = 50;
  // Sized before the threads start; each thread appends only to its own inner vector, so no lock
  // is needed as long as the outer vector does not grow.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Keep 1000 is above the 16 * 50 = 800 starts, so no record is pruned before the checks
        // below read it.
        auto [run, log] = store.start("restore", RunTrigger::Manual, fmt::format("t{}", t), std::nullopt, 1000);
        log.line(fmt::format("t{} i{}", t, i));
        got[t].push_back(run.id);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (auto id : got[t]) {
      EXPECT_TRUE(all.insert(id).second) << "id " << id << " twice";
      runs::Run r = store.get(id);  // whole, and its own
      EXPECT_EQ(r.id, id);
      EXPECT_EQ(r.by, fmt::format("t{}", t));
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(store.ids().size(), all.size());
}

}  // namespace
}  // namespace kyv_apps::jobs::runs
