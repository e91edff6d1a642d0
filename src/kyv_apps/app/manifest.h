// Manifests as text: where a problem is, and how a proposed text differs
// from the current one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv_apps::app::manifest {

// A problem with a text, placed when its place is known (numbers from 1).
struct Problem {
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  std::string message;

  // "line N: message", or the message alone when the line is unknown.
  std::string render() const;
  // {"column", "line", "message"}, the numbers only when known.
  nlohmann::json to_json() const;

  bool operator==(const Problem&) const = default;
};

// The problem of a message about the text: the line and column after
// " at line " in the message when it holds them; else the place in the
// text of the key named after "unknown field `", or of the message's first
// double-quoted word; no place when none is found.
Problem locate_any(std::string_view text, std::string_view message);

// Empty when both texts have the same lines (split at "\n"; a final line
// end makes no empty line); else "--- current\n+++ proposed\n" and hunks
// with 3 lines of context, each headed "@@ -A,B +C,D @@".
std::string unified_diff(std::string_view current, std::string_view proposed);

}  // namespace kyv_apps::app::manifest
