// The single-purpose incusd operations on one instance that convergence,
// the readiness wait, the sandbox handle and port publishing build on.
// None takes the per-name lock: callers that must keep a read and a later
// write together hold it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/plan/actual.h"

namespace kyv_core::sandbox {

// RequestTimeout, OperationTimeout, or a relayed error coded
// "request_timeout" or "operation_timeout".
bool is_timeout_kind(const error::Error& e);

// "/1.0/instances/{name}" with the name percent-encoded.
std::string instance_path(std::string_view name);

// The instance as planning sees it, or nothing when incusd has none.
// Other failures are thrown.
std::optional<plan::Actual> get_actual(const client::Client& client, std::string_view name);

// The named instances of the client's project from one listing, by name,
// each as a read of it alone shows it; a name missing from the answer has no
// instance. Only those names are asked for, so a shared project's other
// instances do not travel.
std::map<std::string, nlohmann::json> list_instances(const client::Client& client,
                                                     const std::vector<std::string>& names);

// incusd's status text of the instance ("Running", "Stopped", ...), or
// nothing when there is no such instance. Other failures are thrown.
std::optional<std::string> instance_status(const client::Client& client, std::string_view name);

// Asks incusd to start the instance and waits up to the client's start
// limit. A failure is forgiven when the instance reads running afterwards.
void start_instance(const client::Client& client, std::string_view name);

// Stops the instance, cleanly within `timeout` (whole seconds, at least 1)
// unless `force`; waits for incusd up to the timeout plus 10 seconds, or the
// client's start limit when that is longer.
void stop_instance(const client::Client& client, std::string_view name, bool force,
                   std::chrono::nanoseconds timeout);

// A change of the instance's "config" and "devices" objects; it throws to
// refuse, and must give the same result when called again on a fresh read.
using Change = std::function<void(nlohmann::json& config, nlohmann::json& devices)>;

// A guarded read-modify-write of the instance: read with its ETag, apply
// the change, PUT with If-Match. A concurrent writer (412) costs a fresh
// read and a fresh change, at most 5 writes.
void update_instance(const client::Client& client, std::string_view name, std::string_view step,
                     const Change& change);

// Stops (with force) and deletes the instance; an absent one counts as
// deleted, and the answer says which it was (false: incusd had no such
// instance when asked to delete it). Refusals are retried every 2 seconds
// for a minute; a timeout kind ends at once.
bool force_delete(const client::Client& client, std::string_view name,
                  clock::Clock& clk = clock::system());

}  // namespace kyv_core::sandbox
