// The command line's client of a daemon: tool calls and HTTP requests
// through its unix socket or its URL with an API token. Every call opens its
// own connection; redirects are never followed, so the token stays on the
// host it was given for.
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kyv_core/client/websocket.h"
#include "kyv_core/error.h"

namespace kyv_server::server::ssh {

struct Base {
  std::string host;  // as written; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;
  bool tls = false;
  std::string path;  // without trailing "/"
  bool operator==(const Base&) const = default;
};

// Invalid for another scheme or an empty host.
Base split_base(std::string_view url);

// A daemon's REST error answer as the shared error.
kyv_core::error::Error answer_error(std::uint16_t status, const nlohmann::json& answer);

// A websocket handshake refused with the status: a JSON body as it is, a
// text body as the message, else the status's default text.
kyv_core::error::Error refusal_error(std::uint16_t status, std::string_view body);

// Whether the host of an http(s) URL is loopback (127.0.0.0/8, ::1, localhost).
bool url_is_loopback(std::string_view url);

// A daemon's answer: its status and body read as JSON (null when it is not).
struct Answer {
  std::uint16_t status = 0;
  nlohmann::json body;
  bool is_json = false;
};

class Remote {
 public:
  struct Socket {
    std::filesystem::path path;
  };
  struct Url {
    std::string url;
    std::optional<std::string> token;
  };
  std::variant<Socket, Url> form;
  // How long one exchange may take: the call's own time limit when it has
  // one (a waiting deploy may take hours), else 60 s. Connecting is bounded
  // by 15 s whatever this says.
  std::optional<std::chrono::nanoseconds> limit;

  static Remote socket(std::filesystem::path p) { return Remote{Socket{std::move(p)}, std::nullopt}; }
  static Remote url(std::string u, std::optional<std::string> token) { return Remote{Url{std::move(u), std::move(token)}, std::nullopt}; }

  // GET, POST or DELETE on the daemon's URL.
  Answer http(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body) const;
  // The REST route of the tool in the org, over the socket or the URL; the
  // answer's "result". An empty org is the route of no org, where a
  // platform admin keeps the platform's rights (the fleet's tools).
  nlohmann::json call_tool(std::string_view org, std::string_view tool, nlohmann::json arguments) const;
  // A websocket to the path (with its query): over the socket, or ws:// or
  // wss:// to the URL with the token.
  kyv_core::client::websocket::WebSocket websocket(std::string_view path) const;

 private:
  Answer exchange(std::string_view method, std::string_view path, const std::optional<nlohmann::json>& body) const;
};

}  // namespace kyv_server::server::ssh
