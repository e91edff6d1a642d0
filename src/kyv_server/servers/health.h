// One server's last heartbeat outcome, kept in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace kyv_server::servers::health {

enum class State { Unknown, Up, Unreachable };
std::string_view name(State s);

enum class Transition { None, WentUnreachable, CameBack };

// Failures in a row before a server counts as unreachable.
inline constexpr std::uint32_t kUnreachableAfter = 3;

struct Health {
  State state = State::Unknown;
  std::uint32_t failures = 0;
  std::optional<std::uint64_t> last_ok;
  std::optional<std::uint64_t> last_checked;
  std::optional<std::string> last_error;
  nlohmann::json heartbeat = nullptr;

  // An answer (JSON) or a failure's message (text) at `now`.
  Transition observe(const std::variant<nlohmann::json, std::string>& outcome, std::uint64_t now);
  nlohmann::json to_json() const;
};

}  // namespace kyv_server::servers::health
