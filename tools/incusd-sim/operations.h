// Background operations: the registry behind async answers, the long poll
// and cancellation.
#pragma once

#include <functional>
#include <string>

#include "router.h"
#include "state.h"

namespace incusd_sim {

struct OpSpec {
  std::string description;
  Json resources = Json::object();
  // Runs on the operation's own thread with the state lock held; gives the
  // operation's metadata, or throws HttpError to fail it with that text.
  std::function<Json(State&)> work;
};

// Registers a running operation, answers 202 with its record and finishes
// it in the background. An "op_hang" fault matching the request keeps it
// running until it is cancelled; an "op_fail" fault fails it without doing
// the work; an "op_delay" fault ends it `delay_ms` after the work is done.
// Callers hold the state lock.
Response start_operation(Ctx& ctx, OpSpec spec);

Json operation_json(const Operation& op);
// The operation's record sent as an event; callers hold the state lock.
void publish_op(State& st, const Operation& op);

void register_operations(Router& r);

}  // namespace incusd_sim
