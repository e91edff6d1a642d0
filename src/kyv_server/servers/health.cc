#include "kyv_server/servers/health.h"

#include <limits>

namespace kyv_server::servers::health {

std::string_view name(State s) {
  switch (s) {
    case State::Up:
      return "up";
    case State::Unreachable:
      return "unreachable";
    case State::Unknown:
      break;
  }
  return "unknown";
}

Transition Health::observe(const std::variant<nlohmann::json, std::string>& outcome, std::uint64_t now) {
  last_checked = now;
  if (const auto* why = std::get_if<std::string>(&outcome)) {
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    last_error = *why;
    if (failures >= kUnreachableAfter && state != State::Unreachable) {
      state = State::Unreachable;
      return Transition::WentUnreachable;
    }
    return Transition::None;
  }
  const State before = state;
  state = State::Up;
  failures = 0;
  last_ok = now;
  last_error.reset();
  heartbeat = std::get<nlohmann::json>(outcome);
  return before == State::Unreachable ? Transition::CameBack : Transition::None;
}

nlohmann::json Health::to_json() const {
  auto opt = [](const auto& o) { return o ? nlohmann::json(*o) : nlohmann::json(nullptr); };
  return {{"state", std::string(name(state))}, {"failures", failures},   {"last_ok", opt(last_ok)},
          {"last_checked", opt(last_checked)}, {"last_error", opt(last_error)}, {"heartbeat", heartbeat}};
}

}  // namespace kyv_server::servers::health
