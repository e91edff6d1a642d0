// kyv serve as a process on the simulator: start to the first 200 of
// /healthz (fresh and warm state root), and guide calls per second over the
// loopback listener with an API token beside the unix socket without
// credentials, from 1 and 16 clients. Then the event stream as the daemon
// assembles it (its hooks over a stack controller's event log, on its HTTP
// server), in this process so the feed can be paced: 200, 500 and 1,000
// clients on /api/v1/events fed 100 events/s, emit-to-receipt p50/p99, the
// CPU the serving side spent and its RSS growth; each served by the
// fan-out (fanout:1) and, beside it, on the connection threads (fanout:0),
// as streams that cannot hand off their socket still are.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/fd.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/store.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/event_fanout.h"
#include "kyv_daemon/hooks.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/server.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "support/main.h"
#include "support/serve.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;

using kyv_bench::dial_tcp;
using kyv_bench::dial_unix;
using kyv_bench::round_trip;
using kyv_bench::Serve;

// The simulator and the parent directory are made once, outside the loop, so the timed part is
// creating the state directory and starting the daemon until it answers.
void BM_ServeToHealthz(benchmark::State& state) {
  kyv_bench::Sim sim("kyv-bench-serve");
  if (!sim.ready()) {
    state.SkipWithError("the simulator did not start");
    return;
  }
  const bool warm = state.range(0) == 1;
  char tmpl[] = "/tmp/kyv-bench-state-XXXXXX";
  fs::path warm_dir = ::mkdtemp(tmpl);
  int n = 0;
  for (auto _ : state) {
    Serve s;
    // A cold run gets its own subdirectory per iteration, fresh-0, fresh-1 and so on; a warm run
    // starts each time on the directory the previous iteration used. The subdirectories lie under
    // warm_dir, so one remove_all clears both cases.
    s.state = warm ? warm_dir : warm_dir / fmt::format("fresh-{}", n++);
    fs::create_directories(s.state);
    if (!s.start(sim)) {
      state.SkipWithError("kyv serve did not answer");
      break;
    }
    // Stopping the daemon is kept out of the measured time.
    state.PauseTiming();
    s.stop();
    state.ResumeTiming();
  }
  fs::remove_all(warm_dir);
}
BENCHMARK(BM_ServeToHealthz)->Arg(0)->Arg(1)->ArgNames({"warm"})->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// One daemon for all guide runs, with an API token made before it starts. The token is needed only
// on the TCP side.
struct Running {
  kyv_bench::Sim sim{"kyv-bench-serve-guide"};
  Serve serve;
  std::string token;
  bool ok = false;
  Running() {
    char tmpl[] = "/tmp/kyv-bench-guide-XXXXXX";
    serve.state = ::mkdtemp(tmpl);
    if (!sim.ready()) return;
    {
      // Writes the user and token straight into the database under the state root. The inner block
      // drops this handle before the daemon is started on the same directory.
      auto store = kyv_server::auth::AuthStore::open_with(serve.state / "kyv.db", {});
      auto user = store->create_user("bench@example.com", "Bench", std::nullopt, true);
      token = store->create_api_token_scoped(user.id, std::nullopt, "bench", std::nullopt, {}).secret;
    }
    ok = serve.start(sim);
  }
  // The daemon is stopped first, so it is not left running on a directory that is being deleted.
  ~Running() {
    serve.stop();
    fs::remove_all(serve.state);
  }
};

// With 16 benchmark threads the first calls arrive together; a local static is built by one of
// them while the others wait.
Running& running() {
  static Running r;
  return r;
}

void BM_Guide(benchmark::State& state) {
  Running& r = running();
  if (!r.ok) {
    state.SkipWithError("kyv serve did not start");
    return;
  }
  const bool tcp = state.range(0) == 1;
  const std::string body = R"({"topic":"safety"})";
  // Built once per thread, since only the connection and the answer are to be timed. Connection:
  // close matches the loop, which dials anew for every call. The Authorization line is added for
  // TCP alone.
  const std::string request = fmt::format(
      "POST /api/v1/tools/guide HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n{}"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      tcp ? "Authorization: Bearer " + r.token + "\r\n" : std::string(), body.size(), body);
  for (auto _ : state) {
    auto answer = round_trip(tcp ? dial_tcp(r.serve.port) : dial_unix(r.serve.socket()), request);
    if (!answer.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("guide failed");
      break;
    }
  }
  // Each thread reports its own iterations and the library adds them up, so the rate is for all
  // clients together.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Guide)->Arg(0)->Arg(1)->ArgNames({"tcp_token"})->Threads(1)->Threads(16)->UseRealTime();

// Emitter and readers share this process and its clock, so two readings can be subtracted
// directly.
std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Covers the calling thread only, so each reader has to take both of its readings itself.
double thread_cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// User plus system time of all threads in the process, including those that have already ended.
double process_cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident set of this process, in MB.
double rss_mb() {
  // The second field of statm is the resident size in pages: 25,000 pages of 4096 bytes give 102.4
  // MB. If the file cannot be opened or parsed the result is 0.
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Each event's message is the wall time it was emitted at, in
// microseconds; a client takes the time it read the frame.
void BM_EventStreamFanOut(benchmark::State& state) {
  namespace mcp = kyv_server::server::mcp;
  namespace srv = kyv_server::server;
  const int clients = static_cast<int>(state.range(0));
  const int rate = static_cast<int>(state.range(1));
  const bool use_fanout = state.range(2) != 0;
  const int seconds = 10;
  // At 100 events a second this is 1,000 events, which every client is expected to receive.
  const int total = rate * seconds;
  char tmpl[] = "/tmp/kyv-bench-events-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path sock = dir / "serve.sock";

  for (auto _ : state) {
    auto controller = std::make_shared<const kyv_core::stack::controller::Controller>(
        kyv_core::stack::controller::Controller::start_with({}, kyv_core::stack::Store::open(dir),
                                                            std::chrono::seconds(5), nullptr, nullptr));
    auto d = std::make_shared<kyv_daemon::daemon::Daemon>();
    d->controller = controller;
    srv::listen::Shutdown shutdown;
    auto events = std::make_shared<const kyv_daemon::daemon::ControllerEvents>(controller, shutdown);
    std::shared_ptr<kyv_daemon::daemon::EventFanout> fanout;
    // Otherwise the pointer stays null, and the hooks are built without a fan-out.
    if (use_fanout) fanout = kyv_daemon::daemon::EventFanout::start(events);
    mcp::Hooks hk = kyv_daemon::daemon::hooks(d, events, false, fanout);
    // Taken before the server thread and the readers exist, so their memory counts as growth.
    const double rss0 = rss_mb();
    auto tools = std::make_shared<const mcp::Registry>();
    mcp::HealthFn health = std::make_shared<const std::function<std::pair<bool, nlohmann::json>()>>(
        [] { return std::pair<bool, nlohmann::json>{true, nlohmann::json::object()}; });
    auto endpoints =
        mcp::endpoints(tools, health, [hk](const srv::Listener&) { return mcp::ListenerSettings{{}, hk}; });
    std::vector<srv::Listener> listeners;
    listeners.emplace_back(srv::BindUnix{sock});
    std::thread server([&] { srv::serve_until_shared(std::move(listeners), endpoints, shutdown); });
    while (!dial_unix(sock)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Counts readers that have received the whole response head. The feed waits for all of them,
    // so no event is emitted while a client is still connecting.
    std::atomic<int> connected{0};
    std::atomic<bool> stop{false};
    // Sized in full before the threads start and not resized later, so the reference each reader
    // keeps to its own element stays valid.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<double> client_cpu(static_cast<std::size_t>(clients));
    std::vector<std::thread> readers;
    for (int c = 0; c < clients; ++c) {
      readers.emplace_back([&, c] {
        double cpu0 = thread_cpu_s();
        auto s = dial_unix(sock);
        const std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ::send(s.get(), req.data(), req.size(), MSG_NOSIGNAL);
        std::string buf;
        bool head = false;
        auto& mine = latencies[static_cast<std::size_t>(c)];
        char chunk[16384];
        while (!stop.load() && static_cast<int>(mine.size()) < total) {
          ssize_t n = ::recv(s.get(), chunk, sizeof chunk, 0);
          if (n <= 0) break;
          // One reading per recv(), taken before parsing: all frames in the chunk share it, and
          // the time spent parsing them is not added to their latency.
          const std::int64_t now = wall_us();
          buf.append(chunk, static_cast<std::size_t>(n));
          // The head may arrive in pieces, so bytes gather in buf until the blank line is found.
          // Whatever follows it stays as the start of the first frame.
          if (!head) {
            auto end = buf.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head = true;
            buf.erase(0, end + 4);
            connected.fetch_add(1);
          }
          // A blank line ends a frame. An unfinished frame stays in buf for the next recv(), and
          // the erase in the loop header also runs on continue, so a skipped frame is removed too.
          for (std::size_t at; (at = buf.find("\n\n")) != std::string::npos; buf.erase(0, at + 2)) {
            auto m = buf.find("\"message\":\"");
            // A match beyond at belongs to a later frame, so this one carries no message.
            if (m == std::string::npos || m > at) continue;
            // 11 is the length of the searched text, quotes and colon included; atoll stops at the
            // closing quote.
            const std::int64_t sent = std::atoll(buf.c_str() + m + 11);
            // Microseconds to milliseconds: a difference of 2,500 becomes 2.5.
            mine.push_back(static_cast<double>(now - sent) / 1000.0);
          }
        }
        client_cpu[static_cast<std::size_t>(c)] = thread_cpu_s() - cpu0;
      });
    }
    while (connected.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const double rss_connected = rss_mb();
    const double cpu0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
      // Each event has a fixed time counted from t0, so one late emit does not push back the rest:
      // at 100 a second event 250 is due at 2.5 s. The LL keeps the product from overflowing int
      // for large i.
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000LL * i / rate));
      controller->emit_kind(std::nullopt, "info", "bench", "app", std::nullopt, std::to_string(wall_us()));
    }
    // Every client has all, or a bound passed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A reader whose connection ended early never reaches total, in which case the wait lasts the
    // full 30 seconds and received stays below expected.
    auto all_in = [&] {
      for (const auto& l : latencies) {
        if (static_cast<int>(l.size()) < total) return false;
      }
      return true;
    };
    while (!all_in() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rss_end = rss_mb();
    // The flag is only looked at between reads. A reader blocked in recv() needs data or the end
    // of its stream, so the server is told to shut down before the joins.
    stop.store(true);
    shutdown.set();
    for (auto& r : readers) r.join();
    server.join();
    // Read after the joins, so the readers' whole CPU time is in it and can be subtracted below.
    const double cpu = process_cpu_s() - cpu0;
    // Taken down from the outside in: the server has ended, then the fan-out, and the controller
    // they draw events from goes last.
    if (fanout) fanout->stop(std::chrono::seconds(10));
    controller->shutdown();

    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    double readers_cpu = 0;
    for (double x : client_cpu) readers_cpu += x;
    // The index is cut to a whole number: of 200,000 samples p99 is element 197,999. The empty
    // case is caught first, as size() - 1 would wrap around.
    auto pct = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    state.counters["received"] = static_cast<double>(all.size());
    state.counters["expected"] = static_cast<double>(total) * clients;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["max_ms"] = all.empty() ? 0.0 : all.back();
    // The serving side: this process less its reading clients.
    state.counters["serve_cpu_pct"] = 100.0 * (cpu - readers_cpu) / wall;
    // Relative to one core, so several busy threads can exceed 100: 5 s of CPU over 10 s of wall
    // time is 50.
    state.counters["clients_cpu_pct"] = 100.0 * readers_cpu / wall;
    // The process's growth from before the clients connected (their own
    // threads' stacks included) and while the events flowed.
    state.counters["rss_growth_mb"] = std::max(rss_connected, rss_end) - rss0;
    state.counters["rss_feed_mb"] = rss_end - rss_connected;
  }
  fs::remove_all(dir);
}
// One iteration per setting, as each already runs the full ten-second feed and the counters are
// assigned, not summed.
BENCHMARK(BM_EventStreamFanOut)
    ->Args({200, 100, 0})
    ->Args({200, 100, 1})
    ->Args({500, 100, 0})
    ->Args({500, 100, 1})
    ->Args({1000, 100, 0})
    ->Args({1000, 100, 1})
    ->ArgNames({"clients", "events_per_s", "fanout"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()
