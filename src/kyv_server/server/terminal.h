// What a terminal websocket asks for, and the session it drives: a command
// in an instance, a multiplexer tab, an SSH server or a relayed terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_server/server/caps.h"
#include "kyv_server/server/http.h"

namespace kyv_server::server::websocket {
class ServerSocket;
}

namespace kyv_server::server::terminal {

struct TermRequest {
  std::string app;
  std::optional<std::string> instance;
  std::optional<std::string> session;
  std::optional<std::uint32_t> slot;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;

  // What a client puts behind "/orgs/{}/api/v1/terminal?".
  std::string query() const;
};

// The first query parameter of that name, raw.
std::optional<std::string> param(const http::Request& req, std::string_view name);
// "+" is a space, %XX a byte; the result must be UTF-8.
std::optional<std::string> pct_decode(std::string_view s);
// Unreserved bytes kept, every other one as %XX.
std::string pct_encode(std::string_view s);
std::expected<TermRequest, std::string> term_request(const http::Request& req);

// The Sec-WebSocket-Key of a websocket upgrade; none for anything else.
std::optional<std::string> websocket_key(const http::Request& req);
// A browser page of this very host, or a non-browser client with a token.
bool origin_allowed(const http::Request& req);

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
  // A descriptor that polls readable when output may be waiting, cleared by
  // clear_wake before output is read; -1 when there is none, and the bridge
  // then looks for output only between reads of the client.
  virtual int wake_fd() { return -1; }
  virtual void clear_wake() {}
  virtual void close() = 0;
  virtual std::optional<std::string> target() const = 0;
  virtual std::optional<nlohmann::json> details() const = 0;
};

// The fixed limits of one kind of session. Below the server's cap, one
// caller and one org may each hold only a share, so no org keeps every
// other org's sessions out.
struct SessionLimits {
  std::string_view refusal;
  std::size_t max_open;
  std::atomic<std::size_t>* active;
  std::chrono::seconds idle_limit;
  std::chrono::seconds time_limit;
  std::size_t per_caller;
  std::size_t per_org;
  // What the refusals call them: "terminals", "SSH sessions".
  std::string_view noun;
};

// "too many {noun} are open for this caller; close one and try again",
// and "... open in org {org}; ...".
std::string caller_refusal(const SessionLimits& limits);
std::string org_refusal(const SessionLimits& limits, std::string_view org);

// Whose session it is, for the per-caller and per-org caps.
struct SessionHolder {
  // Where the places are counted; null counts none (the local user).
  std::shared_ptr<caps::Counts> counts;
  std::string caller;
  std::string org;
};

extern std::atomic<std::size_t> ACTIVE;
extern const SessionLimits TERMINALS;

// Pending output bytes a session may hold for a client that does not read;
// over it the session stops taking output, and when it stays over for
// kStallLimit the session ends.
inline constexpr std::size_t kWriteCap = 4u << 20;
inline constexpr std::chrono::seconds kStallLimit{60};

using SessionFn = std::move_only_function<void(websocket::ServerSocket&, http::Duplex&)>;

// The 101 answer; the callback runs on the upgraded connection with its
// server websocket, counted against the limits: the holder's places
// first, then the server's.
http::Response upgrade_with(std::string_view key, const SessionLimits& limits, SessionFn session,
                            SessionHolder holder = {});

// Tells the client why and closes with 1008.
void refuse(websocket::ServerSocket& ws, std::string_view message);
// A JSON value as one text message.
void control(websocket::ServerSocket& ws, const nlohmann::json& value);

// Runs one session to its end on the calling thread. The clock measures
// the limits.
void bridge(websocket::ServerSocket& ws, http::Duplex& io, Pty& pty, std::chrono::seconds idle_limit,
            std::chrono::seconds time_limit, kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv_server::server::terminal
