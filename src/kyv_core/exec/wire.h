// What command execution says to incusd: the exec request body, the
// control messages, and what is read from a finished operation.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "kyv_core/exec.h"

namespace kyv_core::exec::wire {

// The body of POST /1.0/instances/{}/exec.
nlohmann::json request_body(const Request& request);

// {"args":{"height":"24","width":"80"},"command":"window-resize"}
nlohmann::json resize_message(std::uint16_t width, std::uint16_t height);
// {"command":"signal","signal":9}
nlohmann::json signal_message(std::int32_t signal);

// The exit code in a finished operation's metadata: its "return" member
// when that is an integer, else -1.
std::int32_t exit_code(const nlohmann::json& metadata);

}  // namespace kyv_core::exec::wire
