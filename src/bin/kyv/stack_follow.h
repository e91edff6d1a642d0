// Following a stack change to its end: `kyv stack rollback`, `scale` and
// `redeploy` wait, as `kyv stack deploy` does, until the rollout they
// started has settled, printing the stack's events as they come on a
// terminal, then the stack's status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv/ctx.h"
#include "kyv_core/clock.h"

namespace kyv::stack {

// One tool call in the command's org; tests give scripted answers.
using Call = std::function<nlohmann::json(const std::string& tool, const nlohmann::json& args, Duration limit)>;

// What a change must reach before the wait ends.
struct Target {
  std::string name;  // the stack
  // A rollback: the deployment record it started, followed until it ends.
  std::optional<std::uint64_t> deployment;
  // A scale or redeploy: the service, come to rest at this count (scale)
  // on a revision other than this one (redeploy).
  std::optional<std::string> service;
  std::optional<std::uint32_t> replicas;
  std::optional<std::string> from_rev;
};

struct FollowOptions {
  Duration limit{};       // how long the wait may take
  bool progress = false;  // the stack's events on standard error as they come
  std::string events_key;  // the stack as events name it: NAME in org default, else ORG/NAME
  std::uint64_t since = 0;  // events after this one are the change's
};

struct Followed {
  nlohmann::json status;      // the stack's last status record
  nlohmann::json deployment;  // a rollback's record as it ended; null otherwise
  bool settled = false;       // false: the limit passed first
};

// The events' counter now, where a change's progress starts; 0 when the
// daemon does not say.
std::uint64_t events_mark(const Call& call);

// Polls until the target is reached or `limit` passes; each event of the
// stack on standard error meanwhile when `progress` is on.
Followed follow(const Target& target, const FollowOptions& options, const Call& call,
                kyv_core::clock::Clock& clock = kyv_core::clock::system());

// The end of a followed change as `kyv stack deploy` ends: the status table
// (standard output) and notes, the deployment's outcome; 0 only when every
// service converged and the deployment ended done. `timeout` is the wait
// as typed, for the line of a wait that ran out.
int report(const std::string& name, const Followed& f, const std::string& timeout);

// The revision a service runs, from a status record ("" when not there).
std::string service_rev(const nlohmann::json& status, const std::string& service);

}  // namespace kyv::stack
