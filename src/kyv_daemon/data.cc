#include "kyv_daemon/data.h"

#include <algorithm>
#include <utility>

#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_daemon/authorize.h"

namespace kyv_daemon::daemon::data {

namespace rec = kyv_core::record;
using kyv_core::error::Error;
using nlohmann::json;

namespace {
constexpr std::uint64_t kMaxWaitSecs = 3600;
// The run's final save wakes a wait at once; the re-read on this period
// is only a guard against a record finished outside this process.
constexpr auto kGuard = std::chrono::seconds(5);
}  // namespace

std::vector<std::string> argv(const std::string& line) {
  auto words = kyv_core::flex::split_words(line);
  if (!words) throw Error::invalid("command: " + words.error());
  return *words;
}

std::chrono::nanoseconds timeout_arg(const std::optional<std::string>& text, std::chrono::nanoseconds def) {
  if (!text) return def;
  auto d = kyv_core::flex::parse_duration(*text);
  if (!d) throw Error::invalid(d.error());
  // Cut on the whole seconds first: a huge duration never reaches the clock.
  if (d->secs >= kMaxWaitSecs) return std::chrono::seconds(kMaxWaitSecs);
  return std::chrono::seconds(d->secs) + std::chrono::nanoseconds(d->nanos);
}

kyv_apps::jobs::Run wait_run(const kyv_apps::jobs::RunStore& store, std::uint64_t id, std::chrono::nanoseconds limit,
                             kyv_core::clock::Clock& clock) {
  const auto start = clock.now();
  // Watched before the first read, so an end saved in between still wakes.
  kyv_apps::jobs::runs::FinishWatch finished(store, id);
  for (;;) {
    auto run = store.get(id);
    if (run.status != kyv_apps::jobs::RunStatus::Running) return run;
    const auto spent = clock.now() - start;
    if (spent >= limit) return run;
    finished.wait(clock, std::min<std::chrono::nanoseconds>(kGuard, limit - spent));
  }
}

json unix_rfc3339(std::optional<std::int64_t> seconds) {
  if (!seconds) return nullptr;
  return kyv_core::cron::rfc3339(*seconds);
}

json newest_runs(const kyv_apps::jobs::RunStore& store, std::uint64_t limit) {
  json out = json::array();
  auto ids = store.ids();
  std::uint64_t taken = 0;
  for (auto it = ids.rbegin(); it != ids.rend() && taken < limit; ++it, ++taken) {
    try {
      out.push_back(kyv_apps::jobs::runs::to_json(store.get(*it)));
    } catch (const Error&) {
      // A record that does not read is left out, not replaced.
    }
  }
  return out;
}

json run_log(const kyv_apps::jobs::RunStore& store, std::uint64_t run, std::uint64_t offset) {
  auto slice = store.log(run, offset);
  auto record = store.get(run);
  return {{"text", slice.text},
          {"offset", slice.next},
          {"finished", slice.finished},
          {"run", kyv_apps::jobs::runs::to_json(record)}};
}

void register_tools(Registry& r, const Ctx& ctx) {
  database_tools(r, ctx);
  backup_destination_create_tool(r, ctx);
  backup_destination_list_tool(r, ctx);
  backup_destination_delete_tool(r, ctx);
  backup_destination_test_tool(r, ctx);
  backup_tools(r, ctx);
  job_tools(r, ctx);
}

}  // namespace kyv_daemon::daemon::data
