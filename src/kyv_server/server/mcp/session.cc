// Terminals and SSH over websockets: the two routes, and the session path
// they share (admission, the upgrade, the opener, audit and the bridge).
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/mcp/errors.h"
#include "kyv_server/server/ssh/request.h"
#include "kyv_server/server/terminal.h"
#include "kyv_server/server/websocket.h"

namespace kyv_server::server::mcp {

namespace {

// The caller ends the line itself, because fputs adds no newline.
void log_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Renders a request header for a log line, quoted when present. A request without the header logs
// None, so it can be told from one that sent an empty value.
std::string debug_header(const http::Request& req, std::string_view name) {
  auto v = req.header(name);
  return v ? fmt::format("Some({})", kyv_core::text::quote(*v)) : "None";
}

}  // namespace

// The start time is read from the clock here, so the duration written at the end counts from the
// wrapping of an opened pty. The clock is kept by reference and must outlive this object.
AuditedPty::AuditedPty(audit::Origin origin, Caller caller, nlohmann::json arguments,
                       std::unique_ptr<terminal::Pty> inner, Hook<void(const Audited&)> audit, std::string action,
                       kyv_core::clock::Clock& clock)
    : origin_(std::move(origin)),
      caller_(std::move(caller)),
      started_(clock.now()),
      arguments_(std::move(arguments)),
      inner_(std::move(inner)),
      audit_(std::move(audit)),
      action_(std::move(action)),
      clock_(clock) {}

// Writes the closing audit entry from the destructor, so it is recorded however the session ends,
// by return or by exception. The body runs before inner_ is destroyed, which is why its details
// can still be read. inner_ must not be null.
AuditedPty::~AuditedPty() {
  nlohmann::json args = arguments_;
  if (auto d = inner_->details(); d && d->is_object() && args.is_object()) {
    for (auto it = d->begin(); it != d->end(); ++it) {
      // A detail never replaces an argument the session was opened with; it only fills in keys
      // that are absent.
      if (!args.contains(it.key())) args[it.key()] = it.value();
    }
  }
  auto elapsed = clock_.now() - started_;
  // A clock that stepped backwards counts as 0, and part seconds are dropped: 59.9 s is recorded
  // as 59.
  std::int64_t seconds =
      elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // Set after the merge, so this value wins over a detail of the same name.
  if (args.is_object()) args["duration_s"] = seconds;
  if (audit_) (*audit_)(Audited{caller_, action_, args, origin_, nullptr, nullptr});
}

http::Response Endpoint::terminal(const http::Request& req, const OrgId& org) const {
  if (req.method != "GET") return http::Response::text(405, "method not allowed").header("Allow", "GET");
  if (!hooks.terminal) return http::Response::text(404, "not found");
  AuthOutcome auth = authenticate(req);
  if (auto* refusal = std::get_if<http::Response>(&auth)) return std::move(*refusal);
  // The caller is narrowed to the org before anything is opened, so admission, the audit entries
  // and the opener see the narrowed caller.
  Caller caller = std::move(std::get<Caller>(auth)).downscoped_to(org);
  // Browsers do not apply the same-origin rule to websocket handshakes, so the server has to
  // compare the Origin itself.
  if (!terminal::origin_allowed(req)) {
    log_line(fmt::format("kyv serve: refused a terminal from origin {}\n", debug_header(req, "Origin")));
    return rest_error(403, "forbidden", "origin not allowed");
  }
  auto key = terminal::websocket_key(req);
  if (!key) return rest_error(400, "invalid", "expected a websocket upgrade");
  auto request = terminal::term_request(req);
  if (!request) return rest_error(400, "invalid", request.error());
  // Must come before the request is moved into the opener below. Exactly one of "name" and "app"
  // is set, and session() reads the log target back from it.
  nlohmann::json args = request->instance ? nlohmann::json{{"name", *request->instance}, {"org", org.str()}}
                                          : nlohmann::json{{"app", request->app}, {"org", org.str()}};
  auto hook = hooks.terminal;
  // The opener owns copies of the hook and the request, since it is called later, from the
  // websocket callback.
  Opener opener = [hook, r = std::move(*request)](const Caller& c, const OrgId& o) { return (*hook)(c, o, r); };
  return session(req, std::move(caller), org, std::move(args), *key, std::move(opener), SessionKind::Terminal);
}

// Takes the same steps in the same order as terminal(), with its own origin check and request
// parser. The target is an instance here, so the arguments carry "name" and not "app".
http::Response Endpoint::ssh(const http::Request& req, const OrgId& org) const {
  if (req.method != "GET") return http::Response::text(405, "method not allowed").header("Allow", "GET");
  if (!hooks.ssh) return http::Response::text(404, "not found");
  AuthOutcome auth = authenticate(req);
  if (auto* refusal = std::get_if<http::Response>(&auth)) return std::move(*refusal);
  Caller caller = std::move(std::get<Caller>(auth)).downscoped_to(org);
  if (!ssh::origin_allowed(req)) {
    log_line(fmt::format("kyv serve: refused SSH from origin {}\n", debug_header(req, "Origin")));
    return rest_error(403, "forbidden", "origin not allowed");
  }
  auto key = terminal::websocket_key(req);
  if (!key) return rest_error(400, "invalid", "expected a websocket upgrade");
  auto request = ssh::ssh_request(req);
  if (!request) return rest_error(400, "invalid", request.error());
  nlohmann::json args{{"name", request->instance}, {"org", org.str()}};
  auto hook = hooks.ssh;
  Opener opener = [hook, r = std::move(*request)](const Caller& c, const OrgId& o) { return (*hook)(c, o, r); };
  return session(req, std::move(caller), org, std::move(args), *key, std::move(opener), SessionKind::Ssh);
}

http::Response Endpoint::session(const http::Request& req, Caller caller, const OrgId& org, nlohmann::json arguments,
                                 std::string_view key, Opener opener, SessionKind kind) const {
  const bool is_ssh = kind == SessionKind::Ssh;
  std::string open_action = is_ssh ? "ssh.open" : "terminal.open";
  std::string close_action = is_ssh ? "ssh.close" : "terminal.close";
  // Worked out while the caller is still intact; it is moved into the callback further down.
  audit::Origin where = origin::origin(req, caller, false);
  auto audit_hook = hooks.audit;

  // Both kinds are admitted as the sandbox_exec tool with empty arguments, so whoever may run that
  // tool in the org may open a session.
  Admission a = admit("sandbox_exec", nlohmann::json::object(), caller, org);
  if (std::holds_alternative<NotFound>(a)) {
    return rest_error(404, "not_found",
                      is_ssh ? "SSH is not offered on this listener" : "terminals are not offered on this listener");
  }
  if (auto* r = std::get_if<Refused>(&a)) {
    // A refusal is audited under the open action, with the error attached, before it is answered.
    if (audit_hook) (*audit_hook)(Audited{caller, open_action, arguments, where, nullptr, &r->error});
    return error_response(r->error);
  }

  std::string target;
  if (auto it = arguments.find("app"); it != arguments.end() && it->is_string()) {
    target = it->get<std::string>();
  } else if (auto n = arguments.find("name"); n != arguments.end() && n->is_string()) {
    target = n->get<std::string>();
  }
  log_line(fmt::format("kyv serve: {} opened {} to {}/{}\n", caller.text(), is_ssh ? "an SSH session" : "a terminal",
                       org.str(), target));

  kyv_core::clock::Clock* clk = clock ? clock : &kyv_core::clock::system();
  // The callback captures this by reference, so it has to name a lasting constant and not a local.
  const terminal::SessionLimits& limits = is_ssh ? ssh::LIMITS : terminal::TERMINALS;
  // The operator on the unix socket holds no share: only the server's cap
  // applies to it.
  terminal::SessionHolder holder;
  // Filled in before the next statement moves the caller away.
  if (!caller.get<Caller::Local>()) holder = {sessions, stream_owner(caller), org.str()};
  // Mutable because it adds the replica to its own arguments and hands some captures on.
  auto callback = [caller = std::move(caller), org, arguments = std::move(arguments), where = std::move(where),
                   audit_hook, opener = std::move(opener), open_action, close_action, clk, &limits,
                   is_ssh](websocket::ServerSocket& ws, http::Duplex& io) mutable {
    std::unique_ptr<terminal::Pty> pty;
    std::optional<Error> failure;
    // A null pty and a thrown Error end up as the same failure. The socket is already upgraded, so
    // the reason goes out over it and not as an HTTP status.
    try {
      pty = opener(caller, org);
      if (!pty) failure = Error::protocol("the session did not open");
    } catch (const Error& e) {
      failure = e;
    }
    if (audit_hook) {
      // The replica is known only once the pty is open. Storing it in the arguments also carries
      // it into the closing entry, which is built from them.
      if (!is_ssh && !failure && arguments.contains("app")) {
        auto t = pty->target();
        arguments["replica"] = t ? nlohmann::json(*t) : nlohmann::json(nullptr);
      }
      (*audit_hook)(Audited{caller, open_action, arguments, where, nullptr, failure ? &*failure : nullptr});
    }
    // Comes after the audit call, so a failed open is recorded too. It gets no closing entry,
    // because the wrapper is made only for a pty that opened.
    if (failure) {
      terminal::refuse(ws, failure->message());
      return;
    }
    if (audit_hook) {
      pty = std::make_unique<AuditedPty>(where, caller, arguments, std::move(pty), audit_hook, close_action, *clk);
    }
    terminal::bridge(ws, io, *pty, limits.idle_limit, limits.time_limit, *clk);
  };
  return terminal::upgrade_with(key, limits, std::move(callback), std::move(holder));
}

}  // namespace kyv_server::server::mcp
