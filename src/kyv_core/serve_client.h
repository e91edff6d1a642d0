// The local client of `kyv serve`: calls one of the daemon's tools over its
// unix socket (JSON-RPC "tools/call" on "/mcp") and probes a daemon's TCP
// listener with "GET /healthz". Every call writes one HTTP/1.1 exchange on a
// fresh connection with a hard deadline and a size cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv_core::client::socket {
class Interrupt;
}  // namespace kyv_core::client::socket

namespace kyv_core::serve_client {

using Duration = std::chrono::nanoseconds;

inline constexpr const char* kProtocolVersion = "2025-11-25";

// An exchange's answer: the status (0 when the status line has none) and
// the body.
struct Answer {
  std::uint16_t status = 0;
  std::string body;
};

struct Health {
  std::uint16_t status = 0;
  nlohmann::json body;  // null when the body is not JSON
};

// Refuses a directory for the daemon's socket that another user could
// change: one not owned by this user (or root), or writable by group or
// others, or not a directory itself (a link there could be swapped).
// Invalid; an unreadable directory is the Io error. The daemon checks it
// before binding, the client before connecting.
void check_socket_dir(const std::filesystem::path& dir);

// Where the daemon's socket is: KYV_SERVE_SOCKET, else
// $XDG_RUNTIME_DIR/kyv/serve.sock, else <temp>/kyv-<uid>/serve.sock; an
// empty variable counts as unset.
std::filesystem::path default_socket_path();

// True when a unix stream connects to the socket; the connection is
// closed at once and nothing is sent.
bool listening(const std::filesystem::path& socket);

// A tools/call answer's body as call_tool reads it: up to the result's
// text form when the structured form came before it (as the daemon writes
// it), unless a failure's message is in the text alone.
nlohmann::json read_reply(const std::string& body);

// Calls the tool with the arguments on the daemon listening at the socket;
// the tool's result, or the shared error (a tool's own failure is the
// Remote variant with its code, message and data). Raising `cut` (when
// given) ends the exchange at once, as it does an incusd client's.
nlohmann::json call_tool(const std::filesystem::path& socket, const std::string& tool,
                         const nlohmann::json& arguments, Duration deadline,
                         client::socket::Interrupt* cut = nullptr);

// GET /healthz on "host:port"; any status is an answer.
Health healthz(const std::string& address, Duration deadline);

// One request on a connected stream (unix or TCP), read to the close.
// description names the exchange in messages.
Answer exchange(int fd, std::string_view method, std::string_view path, std::string_view body,
                Duration deadline, std::string_view description);
// The same with extra header lines, each ending in CRLF.
Answer exchange_with(int fd, std::string_view method, std::string_view path,
                     std::string_view extra_headers, std::string_view body, Duration deadline,
                     std::string_view description);

}  // namespace kyv_core::serve_client
