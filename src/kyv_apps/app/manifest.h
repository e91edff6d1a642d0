// Manifests as text: where a problem is, and how a proposed text differs
// from the current one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/records.h"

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

// One step of a manifest plan.
enum class Action { Created, Updated, Unchanged };
// "created", "updated", "unchanged".
std::string_view to_string(Action a);

// Refuses an update that changes what an app cannot change, in this order:
// name, project or environment; becoming or ceasing to be a database; a
// database's engine, database or user (the new source's defaults filled in,
// in place). Invalid.
void check_update(const AppSpec& stored, AppSpec& updated);

// A manifest (YAML, or JSON, text) read and checked as an app
// specification, or the one problem that refuses it, placed in the text.
std::expected<AppSpec, Problem> parse(std::string_view text);

// The specification as a YAML manifest: its members in table order (keys
// not among them after), `env` as a literal block of its .env text, secrets
// by name only. `parse` reads it back to the same specification.
std::string export_yaml(const AppSpec& spec);
// The same for a specification's JSON object.
std::string export_yaml(const nlohmann::json& spec);

// Where a published port string is reachable: HOSTPORT:PORT gives
// "127.0.0.1:HOSTPORT", ADDRESS:HOSTPORT:PORT gives "ADDRESS:HOSTPORT";
// nothing for any other form.
std::optional<std::string> published_address(std::string_view port);

// The members that differ between two specification objects (in only one,
// or unequal), in table order, other keys after them in name order.
std::vector<std::string> changed_fields(const nlohmann::json& before, const nlohmann::json& after);

}  // namespace kyv_apps::app::manifest
