// The daemon's listeners served together: each checked and bound before
// anything is served, one line each saying how callers reach it, one accept
// thread per listener over one shared server (one connection cap), and a
// stop when the daemon is told to or any listener ends. Private per-org
// listeners run on their own. Also where the daemon's socket lives.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kyv_server/server/access.h"
#include "kyv_server/server/http.h"
#include "kyv_server/server/listen.h"

namespace kyv_server::server {

// A route table: a response, or none for "not mine".
using Route = std::shared_ptr<const std::function<std::optional<http::Response>(const http::Request&)>>;

struct BindTcp {
  std::string address;
};
struct BindUnix {
  std::filesystem::path path;
};
struct BindTls {
  std::string address;
  std::shared_ptr<listen::TlsConfigHolder> config;
};
using Bind = std::variant<BindTcp, BindUnix, BindTls>;

struct Listener {
  Bind bind;
  std::shared_ptr<access::AccessValidator> access;
  Route routes;
  Route public_routes;
  Route preview;
  // Asked with each request's head before its body is read.
  http::HeadCheck early;
  bool unauthenticated = false;
  bool tailnet = false;

  explicit Listener(Bind b) : bind(std::move(b)) {}
  Listener access_shared(std::shared_ptr<access::AccessValidator> v) && {
    access = std::move(v);
    return std::move(*this);
  }
  Listener with_routes(Route r) && {
    routes = std::move(r);
    return std::move(*this);
  }
  Listener with_public_routes(Route r) && {
    public_routes = std::move(r);
    return std::move(*this);
  }
  Listener with_preview(Route r) && {
    preview = std::move(r);
    return std::move(*this);
  }
  Listener with_early(http::HeadCheck c) && {
    early = std::move(c);
    return std::move(*this);
  }
};

// What the tool endpoint gives each listener: its request handler (tried
// after the preview table), how many tools the listener's policy offers,
// and whether its hooks authorize callers.
struct Endpoints {
  std::function<http::Handler(const Listener&)> endpoint;
  std::function<std::size_t(const Listener&)> tool_count;
  std::function<bool(const Listener&)> authorizes;
};

// The listener's request handler: the preview table, then the endpoint.
http::Handler handler(const Listener& l, const Endpoints& e);

// Serves until SIGINT or SIGTERM (or a listener's end).
void serve_shared(std::vector<Listener> listeners, const Endpoints& e);
// The same, stopped by the given flag. `limits` are the daemon's unless a
// test says otherwise.
void serve_until_shared(std::vector<Listener> listeners, const Endpoints& e, listen::Shutdown shutdown,
                        conn::Limits limits = {});

// One more listener on a private IPv4 address, on a thread of its own with
// a server of its own; the caller joins the thread once the flag is set.
std::thread spawn_private(const http::SocketAddr& address, http::Handler handler, listen::Shutdown shutdown,
                          conn::Limits limits = {});

// KYV_SERVE_SOCKET, else $XDG_RUNTIME_DIR/kyv/serve.sock, else
// kyv-<uid>/serve.sock in the temporary directory.
std::filesystem::path default_socket_path();

}  // namespace kyv_server::server
