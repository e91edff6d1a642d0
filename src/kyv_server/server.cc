#include "kyv_server/server.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/process.h"
#include "kyv_core/serve_client.h"

namespace kyv_server::server {

namespace {

using kyv_core::error::Error;

void log_line(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

// Checks the settings and binds; the description of how callers reach it.
listen::HttpListener bind_one(const Listener& l, const Endpoints& e, std::string& line) {
  const std::size_t tools = e.tool_count ? e.tool_count(l) : 0;
  if (const auto* tcp = std::get_if<BindTcp>(&l.bind)) {
    if (!l.access && !l.unauthenticated) {
      throw Error::invalid(fmt::format(
          "TCP listener {} needs Cloudflare Access (team domain and audience), or an explicit opt-in to serve it "
          "unauthenticated",
          tcp->address));
    }
    if (l.access && l.tailnet) {
      throw Error::invalid(fmt::format(
          "{}: Cloudflare Access applies to loopback listeners (behind the tunnel), not a tailnet one", tcp->address));
    }
    auto bound = l.tailnet ? listen::HttpListener::bind_tcp_tailnet(tcp->address)
                           : listen::HttpListener::bind_tcp(tcp->address);
    const bool authorizes = e.authorizes && e.authorizes(l);
    if (l.access) {
      line = fmt::format("kyv serve: listening on http://{}/mcp (Cloudflare Access: {}, {} tools)", tcp->address,
                         l.access->team_domain(), tools);
    } else if (l.tailnet) {
      line = fmt::format(
          "http://{}/mcp on the tailnet ({} tools): callers sign in with kyv API tokens or sessions, or are "
          "superadmins by tailnet identity",
          tcp->address, tools);
      line = (authorizes ? "kyv serve: listening on " : "kyv serve: WARNING: ") + line;
    } else if (authorizes) {
      line = fmt::format(
          "kyv serve: listening on http://{}/mcp ({} tools) without Cloudflare Access: callers sign in with kyv API "
          "tokens or sessions",
          tcp->address, tools);
    } else {
      line = fmt::format(
          "kyv serve: WARNING: http://{}/mcp ({} tools) WITHOUT Cloudflare Access: anything that reaches this port "
          "can call these tools",
          tcp->address, tools);
    }
    return bound;
  }
  if (const auto* u = std::get_if<BindUnix>(&l.bind)) {
    if (l.access) {
      throw Error::invalid(
          fmt::format("unix socket {}: Cloudflare Access applies to TCP listeners only", u->path.string()));
    }
    auto bound = listen::HttpListener::bind_unix(u->path);
    line = fmt::format("kyv serve: listening on unix:{} (trusted local, {} tools)", u->path.string(), tools);
    return bound;
  }
  const auto& tls = std::get<BindTls>(l.bind);
  if (l.access) throw Error::invalid(fmt::format("{}: Cloudflare Access does not apply to an mTLS listener", tls.address));
  auto bound = listen::HttpListener::bind_tls(tls.address, tls.config);
  line = fmt::format("kyv serve: listening on https://{} (control plane mTLS only, {} tools)", tls.address, tools);
  return bound;
}

}  // namespace

http::Handler handler(const Listener& l, const Endpoints& e) {
  http::Handler inner = e.endpoint ? e.endpoint(l) : nullptr;
  Route preview = l.preview;
  return std::make_shared<const std::function<http::Response(const http::Request&)>>(
      [inner, preview](const http::Request& req) {
        if (preview) {
          if (auto r = (*preview)(req)) return std::move(*r);
        }
        if (!inner) return http::Response::text(404, "not found");
        return (*inner)(req);
      });
}

void serve_shared(std::vector<Listener> listeners, const Endpoints& e) {
  serve_until_shared(std::move(listeners), e, listen::Shutdown::on_signals());
}

void serve_until_shared(std::vector<Listener> listeners, const Endpoints& e, listen::Shutdown shutdown,
                        conn::Limits limits) {
  if (listeners.empty()) throw Error::invalid("kyv serve needs at least one listener");
  // Everything is bound before anything is served; a failure drops the
  // listeners bound so far (a unix socket made here goes with its file).
  struct Bound {
    listen::HttpListener listener;
    http::Handler handler;
    http::HeadCheck early;
  };
  std::vector<Bound> bound;
  for (const auto& l : listeners) {
    std::string line;
    auto b = bind_one(l, e, line);
    log_line(line);
    bound.push_back(Bound{std::move(b), handler(l, e), l.early});
  }
  auto server = std::make_shared<listen::HttpServer>(shutdown, limits);
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> failures(bound.size());
  for (std::size_t i = 0; i < bound.size(); ++i) {
    try {
    threads.emplace_back([&, i, l = std::move(bound[i].listener), h = std::move(bound[i].handler),
                          early = std::move(bound[i].early)]() mutable {
      listen::name_this_thread("kyv-accept");
      try {
        listen::HttpServer::run(server, std::move(l), std::move(h), std::move(early));
      } catch (...) {
        failures[i] = std::current_exception();
      }
      // One listener's end stops them all.
      shutdown.set();
    });
    } catch (const std::system_error& e) {
      shutdown.set();
      for (auto& t : threads) t.join();
      throw Error::protocol(fmt::format("cannot start a listener thread: {}", e.what()));
    }
  }
  for (auto& t : threads) t.join();
  listen::HttpServer::drain(*server, std::chrono::seconds(10));
  if (auto live = server->live.load() + server->live_local.load(); live != 0) {
    log_line(fmt::format("kyv serve: exiting with {} request(s) still running", live));
  }
  for (const auto& f : failures) {
    if (f) throw Error::protocol("listener thread panicked");
  }
}

std::thread spawn_private(const http::SocketAddr& address, http::Handler h, listen::Shutdown shutdown,
                          conn::Limits limits) {
  auto l = listen::HttpListener::bind_tcp_private(address);
  auto server = std::make_shared<listen::HttpServer>(shutdown, limits);
  const std::string name = fmt::format("kyv-listen-{}", address.str());
  try {
    return std::thread([name, server, l = std::move(l), h = std::move(h), addr = address.str()]() mutable {
      listen::name_this_thread(name);
      try {
        listen::HttpServer::run(server, std::move(l), std::move(h));
      } catch (const std::exception& e) {
        log_line(fmt::format("kyv serve: listener {}: {}", addr, e.what()));
      }
      listen::HttpServer::drain(*server, std::chrono::seconds(5));
    });
  } catch (const std::system_error& e) {
    throw Error::protocol(fmt::format("cannot start a listener thread: {}", e.what()));
  }
}

std::filesystem::path default_socket_path() { return kyv_core::serve_client::default_socket_path(); }

}  // namespace kyv_server::server
