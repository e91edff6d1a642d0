// Commands in instances (POST /1.0/instances/NAME/exec and the operation
// websockets behind it) and SFTP (GET /1.0/instances/NAME/sftp), served by
// real processes in the instance's guest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "router.h"

namespace incusd_sim {

struct Instance;
class State;

void register_exec(Router& r);  // exec, /1.0/operations/ID/websocket
void register_sftp(Router& r);  // instance SFTP

// Before a guest process runs: the owners the files API keeps as metadata
// are applied to the files themselves and forgotten, so that commands, SFTP
// and the files API all see the same owners from then on. Callers hold the
// state lock.
void sync_owners(State& st, Instance& inst);

// A virtual machine whose agent is late (the "agent_delay" fault matching
// the request) refuses with 400 "VM agent isn't currently running". Callers
// hold the state lock.
void check_agent(Ctx& c, const Instance& inst);

// The instance stopped or restarted: its commands are killed (their
// operations end with 137) and their websockets closed.
// The environment of a guest process as incusd builds it: the instance's
// environment.* keys, the request's variables over them, then PATH, LANG
// and (for root) HOME and USER when unset. Throws HttpError(400) for a
// malformed `requested`.
std::vector<std::string> guest_environment(const Json& expanded_config, const Json& requested, std::uint32_t uid);

void end_guest_sessions(const std::string& project, const std::string& instance);

}  // namespace incusd_sim
