// What the daemon-backed data commands (`kyv db`, `kyv job`, `kyv backup`,
// the daemon's `kyv volume` commands) share: the org in tool arguments,
// answer values as text, the run table, and following a run's log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv_core/clock.h"
#include "kyv_daemon/data_args.h"

namespace kyv::data {

// The tools' argument records.
namespace tools = kyv_daemon::daemon::data;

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

// One look at a run's log from an offset: the run-log tool's answer.
using RunLogPoll = std::function<nlohmann::json(std::uint64_t offset)>;

// The run-log tool's look at run `run`: `base` (the run's name, or
// `restore`, and the org) with the run and the offset set, through `call`.
template <class A>
RunLogPoll run_log(Tool<A> tool, A base, std::uint64_t run, const apps::Call& call) {
  base.run = run;
  return [tool, base, call](std::uint64_t offset) mutable {
    base.offset = offset;
    return call_via(call, tool, base, kCall);
  };
}

// Polls the run's log until the run has finished: its output byte for
// byte on standard output, "LABEL run N: STATUS[ (ERROR)][ KEY]" on
// standard error; 0 for "succeeded", else 1.
int follow_run(std::uint64_t run, const std::string& label, const RunLogPoll& poll,
               kyv_core::clock::Clock& clock = kyv_core::clock::system());

// follow_run for a run this command has just started: its first poll comes
// a second on like the others, since the run has had no time to write or
// end in the moment its start took to answer.
int follow_started_run(std::uint64_t run, const std::string& label, const RunLogPoll& poll,
                       kyv_core::clock::Clock& clock = kyv_core::clock::system());

// One channel rule as "EVENTS[ projects=..][ apps=..][ stacks=..]".
std::string rule_summary(const nlohmann::json& rule);
std::vector<std::string> rule_summaries(const nlohmann::json& rules);

// A run id from an answer: a non-negative whole number, else 0.
std::uint64_t run_id(const nlohmann::json& v);

}  // namespace kyv::data
