#include "kyv_daemon/hooks.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_daemon/event_fanout.h"
#include "kyv_server/server/handoff.h"
#include "kyv_daemon/ssh.h"
#include "kyv_daemon/terminal.h"
#include "kyv_server/auth/http.h"
#include "kyv_server/server/aliases.h"

namespace kyv_daemon::daemon {

using kyv_core::error::Error;
namespace http = kyv_server::server::http;
namespace mcp = kyv_server::server::mcp;
using kyv_core::stack::controller::Event;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first Authorization header as (scheme, credentials), both trimmed.
std::optional<std::pair<std::string_view, std::string_view>> authorization(const http::Request& req) {
  auto h = req.header("Authorization");
  if (!h) return std::nullopt;
  std::string_view v = kyv_core::text::trim(*h);
  std::size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return std::pair{v, std::string_view{}};
  return std::pair{v.substr(0, sp), kyv_core::text::trim(v.substr(sp + 1))};
}

std::shared_ptr<const kyv_server::auth::Principal> shared(kyv_server::auth::Principal p) {
  return std::make_shared<const kyv_server::auth::Principal>(std::move(p));
}

std::string identity_name(const kyv_server::server::access::Identity& id) {
  if (id.email) return *id.email;
  if (id.common_name) return *id.common_name;
  return id.subject;
}

}  // namespace

std::pair<std::uint64_t, std::vector<Event>> ControllerEvents::wait_events(std::uint64_t since, std::size_t limit,
                                                                           std::chrono::milliseconds timeout) const {
  // The log is polled every 250 ms; a slice of that size keeps a stopping
  // daemon from waiting on an idle stream.
  constexpr std::chrono::milliseconds kSlice{250};
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    auto r = controller_->wait_events(since, limit, std::clamp(left, std::chrono::milliseconds(0), kSlice));
    if (!r.second.empty() || stopping_.is_set() || std::chrono::steady_clock::now() >= end) return r;
  }
}

std::string event_frame(const Event& e) {
  return fmt::format("id: {}\nevent: {}\ndata: {}\n\n", e.seq, e.level,
                     e.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string event_org(const Event& e) {
  std::size_t slash = e.stack.find('/');
  if (slash == std::string::npos) return "default";
  return e.stack.substr(0, slash);
}

mcp::Authenticated principal_of(const Daemon& d, const http::Request& req,
                                const kyv_server::server::access::Identity* identity) {
  // 1. Superadmins first: a token, a listed tailnet peer or edge identity.
  mcp::Authenticated sa = d.seams.superadmin(req, identity);
  if (!std::holds_alternative<mcp::NoCredentials>(sa)) return sa;

  auto auth = authorization(req);
  // 2. A workspace token, looked up in memory only.
  if (auth && iequals(auth->first, "bearer") && auth->second.starts_with("kyv_ws_")) {
    if (auto p = d.workspaces->authenticate(auth->second)) return shared(std::move(*p));
    return mcp::InvalidCredentials{};
  }

  // 3. Account credentials: any Authorization header, else the session
  // cookie. A header the store cannot use is refused, never ignored.
  auto session = kyv_server::auth::http::cookie(req, "kyv_session");
  if (auth || session) {
    std::optional<kyv_server::auth::Principal> p;
    if (auth) {
      if (iequals(auth->first, "bearer")) p = d.auth->authenticate_token(auth->second);
    } else {
      p = d.auth->authenticate_session(*session);
    }
    if (p) return shared(std::move(*p));
    return mcp::InvalidCredentials{};
  }

  // 4. An edge identity whose e-mail has an account.
  if (identity && identity->email) {
    try {
      if (auto p = d.auth->principal_for_email(*identity->email)) return shared(std::move(*p));
    } catch (const Error&) {
      // A store failure here only means no account answers for the address.
    }
  }

  // 5. An org agent identity.
  if (auto p = d.seams.agent(req, identity)) return shared(std::move(*p));
  return mcp::NoCredentials{};
}

http::StreamFn event_stream(const Daemon& d, std::shared_ptr<const EventSource> source, const Caller& caller,
                            std::uint64_t last_seen, bool allow_unauthenticated, std::chrono::milliseconds keepalive,
                            std::shared_ptr<EventFanout> fanout) {
  if (caller.get<Caller::Unauthenticated>() && !allow_unauthenticated) {
    throw Error::forbidden("sign in to follow events");
  }
  if (const auto* a = caller.get<Caller::Access>()) {
    throw Error::forbidden(fmt::format("{} has no kyv account", identity_name(a->identity)));
  }
  auto visible = d.seams.event_visible;
  return [source = std::move(source), visible = std::move(visible), caller, last_seen, keepalive,
          fanout = std::move(fanout)](http::Sink& sink) -> std::error_code {
    std::uint64_t cursor = source->resume_from(last_seen);
    if (fanout) {
      if (auto socket = kyv_server::server::handoff::hand_off(sink)) {
        fanout->add(
            std::move(*socket), [visible, caller](const std::string& stack) { return visible(caller, stack); },
            cursor);
        return {};
      }
    }
    for (;;) {
      auto [next, events] = source->wait_events(cursor, 200, keepalive);
      if (source->stopped()) return {};
      std::string out;
      for (const auto& e : events) {
        if (!visible(caller, e.stack)) continue;
        out += event_frame(e);
      }
      if (events.empty()) out = ": keepalive\n\n";
      if (!out.empty()) {
        if (auto ec = sink.write_all(out)) return ec;
      }
      if (auto ec = sink.flush()) return ec;
      cursor = std::max(cursor, next);
    }
  };
}

mcp::Hooks hooks(std::shared_ptr<const Daemon> d, std::shared_ptr<const EventSource> events,
                 bool allow_unauthenticated, std::shared_ptr<EventFanout> fanout) {
  mcp::Hooks h;
  h.principal = mcp::hook<mcp::Authenticated(const http::Request&, const kyv_server::server::access::Identity*)>(
      [d](const http::Request& req, const kyv_server::server::access::Identity* id) {
        return principal_of(*d, req, id);
      });
  h.authorize =
      mcp::hook<Json(const Caller&, const mcp::Tool&, Json, const std::optional<OrgId>&)>(
          [d, allow_unauthenticated](const Caller& c, const mcp::Tool& tool, Json args,
                                     const std::optional<OrgId>& org) {
            Json rewritten = kyv_server::server::aliases::alias_args(tool, std::move(args));
            return d->seams.authorize(c, tool, std::move(rewritten), org, allow_unauthenticated);
          });
  h.events = mcp::hook<http::StreamFn(const Caller&, std::uint64_t)>(
      [d, events, allow_unauthenticated, fanout](const Caller& c, std::uint64_t last) {
        return event_stream(*d, events, c, last, allow_unauthenticated, std::chrono::seconds(15), fanout);
      });
  h.terminal = mcp::hook<std::unique_ptr<kyv_server::server::terminal::Pty>(
      const Caller&, const OrgId&, const kyv_server::server::terminal::TermRequest&)>(terminal::terminal(d));
  if (d->auth) {
    h.ssh = mcp::hook<std::unique_ptr<kyv_server::server::terminal::Pty>(const Caller&, const OrgId&,
                                                                         const kyv_server::server::ssh::SshRequest&)>(
        ssh::ssh(d->auth, d));
  }
  h.tool_listed = mcp::hook<bool(const Caller&, std::string_view, const std::optional<OrgId>&)>(
      [d](const Caller& c, std::string_view tool, const std::optional<OrgId>& org) {
        return d->seams.tool_listed(c, tool, org);
      });
  h.credentials_required = !allow_unauthenticated;
  return h;
}

}  // namespace kyv_daemon::daemon
