// What the daemon-backed data commands (`kyv db`, `kyv job`, `kyv backup`,
// the daemon's `kyv volume` commands) share: the org in tool arguments,
// answer values as text, the run table, and following a run's log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv_core/clock.h"

namespace kyv::data {

// Every call of these commands has this long.
inline constexpr auto kCall = std::chrono::seconds(60);

// "org" set to the org when given (replacing one there), else unchanged.
nlohmann::json with_org(const std::optional<std::string>& org, nlohmann::json args);
// Null is empty, a string its content, anything else its compact JSON.
std::string s(const nlohmann::json& v);
// The text of each element of a list; anything else gives none.
std::vector<std::string> cells(const nlohmann::json& v);
// RUN, STATUS, TRIGGER, STARTED, SECONDS, EXIT, DETAIL, one row per run.
std::vector<std::vector<std::string>> runs_rows(const nlohmann::json& runs);
void runs_table(const nlohmann::json& runs);

// Polls the run-log tool until the run has finished: its output byte for
// byte on standard output, "LABEL run N: STATUS[ (ERROR)][ KEY]" on
// standard error; 0 for "succeeded", else 1.
int follow_run(const std::optional<std::string>& org, const std::string& tool, nlohmann::json base, std::uint64_t run,
               const std::string& label, const apps::Call& call = kyv::call,
               kyv_core::clock::Clock& clock = kyv_core::clock::system());

// follow_run for a run this command has just started: its first poll comes
// a second on like the others, since the run has had no time to write or
// end in the moment its start took to answer.
int follow_started_run(const std::optional<std::string>& org, const std::string& tool, nlohmann::json base,
                       std::uint64_t run, const std::string& label, const apps::Call& call = kyv::call,
                       kyv_core::clock::Clock& clock = kyv_core::clock::system());

// One channel rule as "EVENTS[ projects=..][ apps=..][ stacks=..]".
std::string rule_summary(const nlohmann::json& rule);
std::vector<std::string> rule_summaries(const nlohmann::json& rules);

// A run id from an answer: a non-negative whole number, else 0.
std::uint64_t run_id(const nlohmann::json& v);

}  // namespace kyv::data
