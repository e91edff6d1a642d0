// What the controller shows of a rotate command's output.
#pragma once

#include <string>
#include <string_view>

namespace kyv_core::stack::controller {

// The rotate's output as messages carry it: standard error, else standard
// output, else "no output", trimmed, its last five lines last first joined
// with " | ". The value the command was given, and each of its lines, is
// replaced with "[redacted]" first, so a command echoing its input cannot
// leak it into events or logs.
std::string rotate_summary(std::string_view out, std::string_view err, std::string_view value);

}  // namespace kyv_core::stack::controller
