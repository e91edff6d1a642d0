// What a terminal websocket asks for, and the session it drives: a command
// in an instance, a multiplexer tab, an SSH server or a relayed terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kyv_server::server::terminal {

struct TermRequest {
  std::string app;
  std::optional<std::string> instance;
  std::optional<std::string> session;
  std::optional<std::uint32_t> slot;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

struct PtyData {
  std::string bytes;
};
struct PtyIdle {};
struct PtyExited {
  std::optional<std::int32_t> code;
};
struct PtyFailed {
  std::string message;
};
struct PtyControl {
  nlohmann::json value;
};
using PtyOutput = std::variant<PtyData, PtyIdle, PtyExited, PtyFailed, PtyControl>;

// One open session, used from its websocket's thread only.
class Pty {
 public:
  virtual ~Pty() = default;
  // Throws kyv_core::error::Error.
  virtual void input(std::string_view bytes) = 0;
  // Failures are the session's own business.
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual PtyOutput output(std::chrono::milliseconds wait) = 0;
  virtual void close() = 0;
  virtual std::optional<std::string> target() const = 0;
  virtual std::optional<nlohmann::json> details() const = 0;
};

}  // namespace kyv_server::server::terminal
