// The look tools of the instance view: one row per instance of an org
// (instance_list), one instance described in full (instance_get), and an
// app's logs, resource use and events. Rows come from what the daemon
// holds in memory: the controller's metrics snapshot and stack statuses,
// and the org's app records.
#pragma once

#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/metrics.h"
#include "kyv_core/stack/controller/status.h"
#include "kyv_daemon/kube.h"
#include "kyv_daemon/kube/args.h"

namespace kyv_daemon::daemon::kube::look {

// One stack replica with the names of its stack and service.
struct Replica {
  kyv_core::stack::controller::InstanceStatus status;
  std::string stack;    // the bare stack name
  std::string service;
};

// What every row of one gathering is built from.
struct Rows {
  std::vector<AppInfo> apps;
  OrgId org = OrgId::default_org();
  std::map<std::string, Replica> replicas;  // by instance name
  std::uint64_t now = 0;                    // seconds since the epoch

  nlohmann::json row(const std::string& name, const std::string& status,
                     const std::map<std::string, std::string>& labels,
                     const kyv_core::metrics::InstanceSample* sample) const;
};

// The rows of the org the caller may see, in `sort_rows` order. Never
// fails. With `incus` (the org's client) the instances the controller's
// snapshot has not seen yet are read from incusd's listing; without it
// nothing is sent to incusd.
std::vector<nlohmann::json> rows(const Daemon& d, const Caller& caller, const OrgId& org,
                                 const kyv_core::client::Client* incus = nullptr);
// Gathers from the given snapshot instances and stack statuses (the
// daemon's own when called through `rows`).
std::vector<nlohmann::json> rows_from(const Daemon& d, const Caller& caller, const OrgId& org,
                                      const std::map<std::string, kyv_core::metrics::InstanceSample>& samples,
                                      const std::vector<kyv_core::stack::controller::StackStatus>& stacks,
                                      std::uint64_t now);
// By stack ("~" without one), service, slot, name.
void sort_rows(std::vector<nlohmann::json>& rows);

// An unsigned decimal with an optional leading "+"; none otherwise.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text);

nlohmann::json instance_list(const DaemonRef& d, const ListArgs& args, const Caller& caller);
nlohmann::json instance_get(const DaemonRef& d, const GetArgs& args, const Caller& caller);
nlohmann::json app_logs(const DaemonRef& d, const LogsArgs& args, const Caller& caller);
nlohmann::json app_top(const DaemonRef& d, const TopArgs& args, const Caller& caller);
nlohmann::json app_events(const DaemonRef& d, const EventsArgs& args, const Caller& caller);

// instance_list, instance_get, app_logs, app_top, app_events.
void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann& ann);

}  // namespace kyv_daemon::daemon::kube::look
