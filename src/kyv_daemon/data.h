// The data tools: managed databases, cron jobs, database and volume
// backups and their destinations. Every tool resolves its org, reads its
// arguments, calls one or two service operations and shapes a key-sorted
// answer; the services do the work. This header holds what they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/apps.h"
#include "kyv_apps/backup.h"
#include "kyv_apps/jobs.h"
#include "kyv_core/clock.h"
#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_daemon/data_args.h"
#include "kyv_daemon/daemon.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::data {

using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;
using kyv_server::server::mcp::Registry;

// The services the handlers act through; cheap shared handles.
struct Ctx {
  kyv_apps::apps::Apps apps;
  kyv_apps::jobs::Jobs jobs;
  kyv_apps::backup::Backups backups;
  // The rules a remote caller's database settings are held to.
  RemotePolicy policy;
};

// Adds the 23 data tools in their order; the registry's first refusal is
// thrown and nothing after it is registered.
void register_tools(Registry& r, const Ctx& ctx);

// A command line split into words like a shell would; Invalid
// "command: {}" when it does not split.
std::vector<std::string> argv(const std::string& line);
// A time limit: the default without a text, else the text read as a
// duration, cut to one hour (the cut comes before any clock arithmetic).
std::chrono::nanoseconds timeout_arg(const std::optional<std::string>& text, std::chrono::nanoseconds def);
// Waits until the run is no longer running or the limit has passed, woken
// by the save of its final record; the record as last read.
kyv_apps::jobs::Run wait_run(const kyv_apps::jobs::RunStore& store, std::uint64_t id, std::chrono::nanoseconds limit,
                             kyv_core::clock::Clock& clock = kyv_core::clock::system());
// RFC 3339 in UTC, or null.
nlohmann::json unix_rfc3339(std::optional<std::int64_t> seconds);
// The last `limit` runs of the store, newest first; unreadable ones left out.
nlohmann::json newest_runs(const kyv_apps::jobs::RunStore& store, std::uint64_t limit);
// {text, offset, finished, run} of one run's log.
nlohmann::json run_log(const kyv_apps::jobs::RunStore& store, std::uint64_t run, std::uint64_t offset);

// The tool builders, in registration order.
void database_tools(Registry& r, const Ctx& ctx);
void backup_destination_create_tool(Registry& r, const Ctx& ctx);
void backup_destination_list_tool(Registry& r, const Ctx& ctx);
void backup_destination_delete_tool(Registry& r, const Ctx& ctx);
void backup_destination_test_tool(Registry& r, const Ctx& ctx);
void backup_tools(Registry& r, const Ctx& ctx);
void job_tools(Registry& r, const Ctx& ctx);

// The app of the database `name`: NotFound "database {} in org {}" when
// there is no app of that name, Invalid "app {} is not a database" when it
// is another kind of app.
kyv_apps::app::App database_app(const kyv_apps::apps::Apps& apps, const OrgId& org, const std::string& name);

// A database app's view: the app's JSON with its connection details,
// the password's value only when given.
nlohmann::json database_json(const OrgId& org, const kyv_apps::app::App& app,
                             const std::optional<std::string>& password);
// A job with its times, next and last run.
nlohmann::json job_json(const kyv_apps::jobs::Jobs& jobs, const OrgId& org, const kyv_apps::jobs::Job& job);

}  // namespace kyv_daemon::daemon::data
