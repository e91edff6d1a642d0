// For information: the delay from `AuditLog::append` to an event's arrival
// at an audit stream's writer (the bytes handed to the connection), at 100
// and 1,000 rows a second, with the stream route a signed-in admin opens.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kyv_daemon/audit_stream.h"
#include "kyv_server/audit.h"
#include "kyv_server/auth/store.h"
#include "support/main.h"

namespace {

namespace http = kyv_server::server::http;
using Clock = std::chrono::steady_clock;

struct TmpDir {
  std::filesystem::path path;
  TmpDir() {
    char tmpl[] = "/tmp/kyv-audit-stream-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TmpDir() { std::filesystem::remove_all(path); }
};

// Notes when each event id reached the writer.
class Arrivals : public http::Sink {
 public:
  // Only buffers the bytes; they count as arrived at flush. Once `gone` is set it fails like a
  // closed connection, which is how the writer is made to stop.
  std::size_t write(const char* data, std::size_t n, std::error_code& ec) override {
    if (gone) {
      ec = std::make_error_code(std::errc::broken_pipe);
      return 0;
    }
    pending_.append(data, n);
    return n;
  }
  std::error_code flush() override {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    // Finds the id lines: the first match may open the buffer, later ones must follow a newline,
    // hence the offsets 4 and 5. "id: 42\n" at position 0 reads from 4 and stores 42. All ids of
    // one flush get the same time. The buffer is then dropped, so a flush must end on a whole
    // event.
    for (std::size_t at = pending_.find("id: "); at != std::string::npos; at = pending_.find("\nid: ", at + 1)) {
      const std::size_t start = pending_[at] == '\n' ? at + 5 : at + 4;
      seen[std::stoll(pending_.substr(start, pending_.find('\n', start) - start))] = now;
    }
    pending_.clear();
    return {};
  }
  std::mutex mu;
  std::map<std::int64_t, Clock::time_point> seen;
  std::atomic<bool> gone = false;

 private:
  std::string pending_;
};

// Takes a copy, so sorting leaves the caller's values in order. Of 200 values, p = 99 picks
// element 198; an empty list gives 0.
double pct(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

void BM_AppendToStreamArrival(benchmark::State& state) {
  const auto rate = state.range(0);
  // Declared first so that the log and the store are destroyed before their directory is removed.
  TmpDir dir;
  auto log = kyv_server::audit::AuditLog::open(dir.path / "audit.db", {});
  std::shared_ptr<kyv_server::auth::AuthStore> store(kyv_server::auth::AuthStore::open_with(dir.path / "kyv.db", {}));
  const auto acme = kyv_core::org::OrgId::parse("acme");
  store->ensure_org(acme);
  auto admin = store->create_user("admin@example.com", "admin", std::nullopt, false);
  store->set_member(acme, admin.id, kyv_server::auth::Role::Admin);
  const auto token = store->create_api_token_scoped(admin.id, acme, "t", std::nullopt, {}).secret;
  auto route = kyv_daemon::daemon::audit::stream_route(log, store);

  std::vector<double> ms;
  for (auto _ : state) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/v1/audit/stream";
    req.headers.emplace_back("Authorization", "Bearer " + token);
    auto answer = (*route)(req);
    auto fn = answer->stream->take();
    Arrivals sink;
    // The stream needs its own thread, as this one appends the rows meanwhile.
    std::thread writer([&] { (void)(*fn)(sink); });

    // Two seconds of rows: at rate 100 that is 200 rows, 10 ms apart.
    const int rows = static_cast<int>(rate * 2);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    std::map<std::int64_t, Clock::time_point> appended;
    auto next = Clock::now();
    for (int i = 0; i < rows; ++i) {
      std::this_thread::sleep_until(next);
      // Advances from the schedule, not from now, so one slow append does not delay all later
      // rows.
      next += period;
      kyv_server::audit::NewEntry e;
      e.actor = kyv_server::audit::Actor::anonymous("bench");
      e.origin.surface = "mcp";
      e.org = "acme";
      e.action = "bench.row";
      // Taken before the append, so the delay includes the append itself.
      const auto at = Clock::now();
      appended[log->append(e).id] = at;
    }
    // Gives up after 10 s, so lost events cannot hang the run.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      std::lock_guard lock(sink.mu);
      if (sink.seen.size() >= appended.size()) break;
    }
    // Set before the extra append: that row gives an idle writer something to write, and the write
    // then fails. Its id is not in `appended`, so it is not measured.
    sink.gone = true;
    kyv_server::audit::NewEntry wake;
    wake.actor = kyv_server::audit::Actor::anonymous("bench");
    wake.origin.surface = "mcp";
    wake.org = "acme";
    wake.action = "bench.end";
    log->append(wake);
    writer.join();
    for (const auto& [id, at] : appended) {
      // Rows that never arrived are left out; the `events` counter shows how many did.
      auto it = sink.seen.find(id);
      if (it != sink.seen.end()) ms.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    }
  }
  state.counters["p50_ms"] = pct(ms, 50);
  state.counters["p99_ms"] = pct(ms, 99);
  state.counters["events"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_AppendToStreamArrival)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

KYV_BENCH_MAIN()
