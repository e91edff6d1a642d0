// The scheduler's punctuality beside busybox crond: 100 schedules firing
// every minute for five minutes (KYV_SCHEDULER_BENCH_SECONDS to change it),
// lateness after the due minute and missed or doubled firings of each; and
// how fast next_after answers.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/jobs/scheduler.h"
#include "kyv_core/cron.h"
#include "support/main.h"

// Runs the scheduler and a busybox crond side by side over the same stretch of wall-clock time and
// reduces both to the same statistics. The scheduler runs on a thread of this process and calls a
// Recorder, which notes when each entry fired; crond's jobs append their own timestamps to a file
// that is read once crond has ended. Both lists become pairs of due minute and actual time, which
// are cut to the same window of whole minutes and reported under separate prefixes. A separate set
// of small benchmarks times the cron arithmetic alone.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using kyv_apps::jobs::scheduler::Entry;
using kyv_apps::jobs::scheduler::Scheduled;
using kyv_apps::jobs::scheduler::Scheduler;

// Sets the Recorder's entries, the crontab's lines and the firings expected per minute, so the
// three stay equal.
constexpr int kEntries = 100;

// Unix seconds from the system clock, because due times are on that scale. A double still resolves
// well under a microsecond at this size.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Records the wall-clock time of every fire; anchors move as a service's do.
class Recorder : public Scheduled {
 public:
  explicit Recorder(std::int64_t anchor) {
    for (int i = 0; i < kEntries; ++i) {
      list_.push_back(Entry{kyv_core::org::OrgId::default_org(), fmt::format("e{}", i),
                            kyv_core::cron::Schedule::parse_in("* * * * *", 0), anchor, 3600});
    }
  }
  // Hands out a copy made under the lock, so a moved anchor is seen at the next call and not in a
  // list already taken.
  std::vector<Entry> entries() override {
    std::lock_guard l(mu_);
    return list_;
  }
  // The time is taken before the lock, so waiting for the mutex does not count as lateness.
  // Setting the anchor to due marks that minute as handled for this entry, found by its unique
  // name.
  void fire(const Entry& e, std::int64_t due, bool) override {
    const double at = wall_now();
    std::lock_guard l(mu_);
    fired_.push_back({due, at});
    for (auto& x : list_) {
      if (x.name == e.name) x.anchor = due;
    }
  }
  // Moves the anchor without recording a firing, so a minute passed over this way shows up as
  // missed.
  void advance(const Entry& e, std::int64_t now) override {
    std::lock_guard l(mu_);
    for (auto& x : list_) {
      if (x.name == e.name) x.anchor = now;
    }
  }
  std::vector<std::pair<std::int64_t, double>> fired() {
    std::lock_guard l(mu_);
    return fired_;
  }

 private:
  // Guards list_ and fired_.
  std::mutex mu_;
  std::vector<Entry> list_;
  std::vector<std::pair<std::int64_t, double>> fired_;
};

struct Stats {
  double p50 = 0, p99 = 0, max = 0;
  long missed = 0, doubled = 0;
};

// Lateness of each firing after its due minute, and per minute of the
// window the firings short of or beyond one per schedule.
Stats stats_of(const std::vector<std::pair<std::int64_t, double>>& firings, std::int64_t first, std::int64_t last) {
  std::vector<double> late;
  std::map<std::int64_t, long> per_minute;
  for (const auto& [due, at] : firings) {
    if (due < first || due > last) continue;
    // In milliseconds: due 1200 and fired at 1200.25 gives 250.
    late.push_back((at - static_cast<double>(due)) * 1000.0);
    ++per_minute[due];
  }
  Stats s;
  // Walks the window and not the map, so a minute without any firing counts as 100 missed. With 97
  // firings a minute adds 3 to missed, with 103 it adds 3 to doubled.
  for (std::int64_t m = first; m <= last; m += 60) {
    const long n = per_minute.count(m) ? per_minute[m] : 0;
    if (n < kEntries) s.missed += kEntries - n;
    if (n > kEntries) s.doubled += n - kEntries;
  }
  // Keeps the missed count and leaves the times at 0; the code below needs at least one element.
  if (late.empty()) return s;
  std::sort(late.begin(), late.end());
  // The index is cut down to a whole number: with 400 firings p99 takes 0.99 * 399 = 395.01, so
  // element 395.
  auto at = [&](double q) { return late[static_cast<std::size_t>(q * static_cast<double>(late.size() - 1))]; };
  s.p50 = at(0.5);
  s.p99 = at(0.99);
  s.max = late.back();
  return s;
}

void report(benchmark::State& state, const std::string& who, const Stats& s) {
  state.counters[who + "_p50_ms"] = s.p50;
  state.counters[who + "_p99_ms"] = s.p99;
  state.counters[who + "_max_ms"] = s.max;
  state.counters[who + "_missed"] = static_cast<double>(s.missed);
  state.counters[who + "_doubled"] = static_cast<double>(s.doubled);
}

void BM_EveryMinuteBesideCrond(benchmark::State& state) {
  const char* env = std::getenv("KYV_SCHEDULER_BENCH_SECONDS");
  // Unset means 300 seconds. Text that is not a number reads as 0 and, like anything below 60,
  // becomes 60.
  const int seconds = env ? std::max(60, std::atoi(env)) : 300;
  for (auto _ : state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("kyv-scheduler-bench-{}", ::getpid());
    fs::create_directories(dir / "crontabs");
    const fs::path out = dir / "crond.out";
    {
      // The inner block closes the file, so the whole table is on disk before crond starts.
      std::ofstream tab(dir / "crontabs" / "root");
      // The stamp comes from the date process, so crond's lateness includes starting the shell and
      // date, while the Recorder's is taken inside fire().
      for (int i = 0; i < kEntries; ++i) tab << "* * * * * date +%s.%N >> " << out.string() << "\n";
    }
    // -f keeps crond in the foreground, so the spawned pid is the one to signal and wait for.
    std::vector<std::string> args = {"/bin/busybox", "crond", "-f", "-c", (dir / "crontabs").string(), "-L",
                                     "/dev/null"};
    // Points into the strings of args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t crond = -1;
    if (posix_spawn(&crond, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot start busybox crond (scripts/install-deps installs busybox-static)");
      return;
    }
    const auto start = static_cast<std::int64_t>(std::floor(wall_now()));
    auto recorder = std::make_shared<Recorder>(start);
    std::thread th;
    // The callback puts the scheduler's loop on th, so that it can be joined here; stop() has to
    // come before that join.
    Scheduler s = Scheduler::start({recorder}, kyv_core::clock::system(),
                                   [&](const std::string&, std::function<void()> body) { th = std::thread(std::move(body)); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    s.stop();
    th.join();
    ::kill(crond, SIGTERM);
    int st = 0;
    ::waitpid(crond, &st, 0);
    const auto end = static_cast<std::int64_t>(std::floor(wall_now()));
    // Whole minutes inside the window; the last one given time to finish.
    const std::int64_t first = (start / 60 + 1) * 60;
    // With start 1000 and end 1300, first is 1020 and last is 1295 / 60 * 60 - 60 = 1200, which
    // makes four minutes.
    const std::int64_t last = ((end - 5) / 60) * 60 - 60;
    std::vector<std::pair<std::int64_t, double>> cron_firings;
    std::ifstream in(out);
    // The file holds no due time, so it is taken as the start of the stamp's minute: 1200.8
    // belongs to 1200 and is 800 ms late.
    for (double v; in >> v;) cron_firings.push_back({static_cast<std::int64_t>(std::floor(v / 60)) * 60, v});
    report(state, "kyv", stats_of(recorder->fired(), first, last));
    report(state, "crond", stats_of(cron_firings, first, last));
    state.counters["minutes"] = static_cast<double>((last - first) / 60 + 1);
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_EveryMinuteBesideCrond)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_NextAfter(benchmark::State& state, const char* expr) {
  const auto s = kyv_core::cron::Schedule::parse_in(expr, 0);
  std::int64_t t = 1'767'225'600;
  for (auto _ : state) {
    auto next = s.next_after(t);
    benchmark::DoNotOptimize(next);
    // 37 shares no factor with 60, so the queries pass through every second of the minute instead
    // of repeating one position.
    t += 37;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_NextAfter, daily, "@daily");
BENCHMARK_CAPTURE(BM_NextAfter, every_5_minutes, "*/5 * * * *");
BENCHMARK_CAPTURE(BM_NextAfter, leap_day, "0 0 29 2 *");

}  // namespace

KYV_BENCH_MAIN()
