// Routing of one listener's requests, in a fixed order.
#include "kyv_server/server/mcp/endpoint.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/server/handoff.h"
#include "kyv_server/server/mcp/errors.h"
#include "kyv_server/server/openapi.h"

namespace kyv_server::server::mcp {

namespace {

http::Response not_found() { return http::Response::text(404, "not found"); }

http::Response not_allowed(std::string_view allow) {
  return http::Response::text(405, "method not allowed").header("Allow", std::string(allow));
}

// An unsigned decimal with an optional "+"; anything else is 0.
std::uint64_t resume_point(std::optional<std::string_view> v) {
  if (!v) return 0;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

http::Response Endpoint::handle(const http::Request& req) const {
  const std::string& path = req.path;
  if (path == "/mcp") return mcp(req, std::nullopt);
  if (path == "/healthz") {
    if (req.method != "GET") return not_allowed("GET");
    auto [healthy, body] = health ? (*health)() : std::pair<bool, nlohmann::json>{true, {{"ok", true}}};
    return http::Response::json(healthy ? 200 : 503, body);
  }
  if (path == "/api/v1/tools") {
    if (req.method != "GET") return not_allowed("GET");
    AuthOutcome auth = authenticate(req);
    if (auto* refusal = std::get_if<http::Response>(&auth)) return std::move(*refusal);
    const Caller& caller = std::get<Caller>(auth);
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& t : registry->tools) {
      if (!policy.permits(t.name)) continue;
      nlohmann::json d = t.describe();
      d["org_endpoint"] =
          hooks.tool_listed ? (*hooks.tool_listed)(caller, t.name, kyv_core::org::OrgId::default_org()) : true;
      tools.push_back(std::move(d));
    }
    return http::Response::json(200, {{"tools", std::move(tools)}});
  }
  if (path == "/api/v1/events") {
    if (req.method != "GET") return not_allowed("GET");
    return events(req);
  }
  if (path == "/api/v1/openapi.json") {
    std::vector<const Tool*> permitted;
    for (const auto& t : registry->tools) {
      if (policy.permits(t.name)) permitted.push_back(&t);
    }
    // Written as text: the same bytes as the value's, without the tree.
    http::Response r;
    r.body = openapi::document_text(permitted) + "\n";
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  if (routes) {
    if (auto answer = (*routes)(req)) return std::move(*answer);
  }
  if (path.size() >= 14 && path.starts_with("/api/v1/tools/")) {
    if (req.method != "POST") return not_allowed("POST");
    return rest_run(req, std::string_view(path).substr(14), std::nullopt);
  }
  if (path.starts_with("/orgs/")) {
    std::size_t slash = path.find('/', 6);
    if (slash != std::string::npos) {
      std::string_view name = std::string_view(path).substr(6, slash - 6);
      if (!kyv_core::org::OrgId::valid(name)) return http::Response::text(404, "no such org");
      OrgId org = kyv_core::org::OrgId::parse(name);
      std::string_view rest = std::string_view(path).substr(slash + 1);
      if (rest == "mcp") return mcp(req, org);
      if (rest.size() >= 13 && rest.starts_with("api/v1/tools/")) return rest_call(req, rest.substr(13), org);
      if (rest == "api/v1/ssh") return ssh(req, org);
      if (rest == "api/v1/terminal") return terminal(req, org);
      if (rest == "api/v1/workspace" || rest.starts_with("api/v1/workspace/")) {
        return workspace_rest(req, rest.substr(16), org);
      }
    }
  }
  if (!public_routes) return not_found();
  if (access) {
    auto assertion = req.header("Cf-Access-Jwt-Assertion");
    std::string_view value = assertion ? kyv_core::text::trim(*assertion) : std::string_view{};
    if (value.empty()) return http::Response::text(401, "missing Cloudflare Access assertion");
    auto validated = access->validate(value);
    if (!validated) {
      std::fputs(fmt::format("kyv serve: refused {} {}: {}\n", http::peer_text(req.peer), path,
                             validated.error().message)
                     .c_str(),
                 stderr);
      return http::Response::text(401, "invalid Cloudflare Access assertion");
    }
  }
  if (auto answer = (*public_routes)(req)) return std::move(*answer);
  return not_found();
}

http::Response Endpoint::workspace_rest(const http::Request& req, std::string_view tail, const OrgId& org) const {
  auto found = openapi::workspace_tool(tail, req.method);
  if (auto* tool = std::get_if<std::string>(&found)) {
    if (req.method != "GET") return rest_run(req, *tool, org);
    http::Request copy = req;
    auto name = http::query_param(req, "name");
    copy.body = name ? nlohmann::json{{"name", *name}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                     : std::string("{}");
    return rest_run(copy, *tool, org);
  }
  const auto& methods = std::get<std::vector<std::string>>(found);
  if (methods.empty()) return rest_error(404, "not_found", "no such workspace action");
  return not_allowed(fmt::format("{}", fmt::join(methods, ", ")));
}

std::optional<caps::Ticket> Endpoint::call_place(const Caller& caller) const {
  if (caller.get<Caller::Local>()) return caps::Ticket();
  auto t = calls->take(stream_owner(caller), kCallsPerCaller);
  if (!t) return std::nullopt;
  return t;
}

std::string stream_owner(const Caller& caller) {
  if (const auto* p = caller.get<Caller::Principal>()) {
    const auth::Principal& pr = *p->principal;
    if (const auto* w = pr.kind.get<auth::PrincipalKind::Workspace>()) {
      return fmt::format("workspace {}/{}", w->org.str(), w->name);
    }
    if (const auto* a = pr.kind.get<auth::PrincipalKind::Agent>()) return fmt::format("agent {}", a->label);
    return fmt::format("user {}", pr.user.id);
  }
  if (const auto* u = caller.get<Caller::Unauthenticated>()) return fmt::format("unauthenticated {}", u->addr.ip());
  return caller.text();
}

bool still_holds(const Caller& first, const Caller& now) {
  if (first.v.index() != now.v.index()) return false;
  if (const auto* s = first.get<Caller::Superadmin>()) {
    return s->superadmin->source == now.get<Caller::Superadmin>()->superadmin->source;
  }
  const auto* p = first.get<Caller::Principal>();
  if (!p) return true;
  const auth::Principal& was = *p->principal;
  const auth::Principal& is = *now.get<Caller::Principal>()->principal;
  if (is.user.id != was.user.id || is.user.disabled || !(is.kind == was.kind)) return false;
  if (was.platform_admin && !is.platform_admin) return false;
  for (const auto& [org, role] : was.memberships) {
    auto r = is.role_in(org);
    if (!r || *r < role) return false;
  }
  return true;
}

namespace {

// The stream's sink, which reads the caller again at every flush (each
// batch of events and each keepalive): a revoked token, an ended session
// or a lost membership ends the stream there.
class CheckedSink : public http::Sink, public handoff::HandsOff {
 public:
  CheckedSink(http::Sink& inner, std::function<bool()> still_allowed)
      : inner_(inner), still_allowed_(std::move(still_allowed)) {}
  std::size_t write(const char* data, std::size_t n, std::error_code& ec) override {
    return inner_.write(data, n, ec);
  }
  std::error_code flush() override {
    if (auto ec = inner_.flush()) return ec;
    if (!still_allowed_()) return std::make_error_code(std::errc::permission_denied);
    return {};
  }
  // The check goes with the socket: wherever the stream is served, each
  // flush reads the caller again.
  std::optional<handoff::Handoff> hand_off() override {
    auto h = handoff::hand_off(inner_);
    if (h) h->checks.push_back(still_allowed_);
    return h;
  }

 private:
  http::Sink& inner_;
  std::function<bool()> still_allowed_;
};

}  // namespace

http::Response Endpoint::events(const http::Request& req) const {
  AuthOutcome auth = authenticate(req);
  if (auto* refusal = std::get_if<http::Response>(&auth)) return std::move(*refusal);
  if (!hooks.events) return not_found();
  const Caller& caller = std::get<Caller>(auth);
  // The operator on the unix socket is not capped: the cap keeps network
  // callers from holding the daemon's threads, and the local user can
  // stop the daemon anyway.
  StreamCounts::Ticket ticket;
  if (!caller.get<Caller::Local>()) {
    ticket = streams->take(stream_owner(caller));
    if (!ticket) return rest_error(429, "rate_limited", "too many event streams");
  }
  std::optional<std::string> since;
  std::optional<std::string_view> value;
  if (auto h = req.header("last-event-id")) {
    value = *h;
  } else if ((since = http::query_param(req, "since"))) {
    value = *since;
  }
  try {
    http::StreamFn writer = (*hooks.events)(caller, resume_point(value));
    // A stream may outlive the connection's handler once another thread
    // serves it: the check keeps its own copy of the endpoint, and the
    // stream's place under the per-caller cap.
    http::Request again = req;
    std::function<bool()> check = [self = std::make_shared<const Endpoint>(*this), again = std::move(again),
                                   first = caller, ticket] {
      AuthOutcome now = self->authenticate(again);
      const auto* c = std::get_if<Caller>(&now);
      if (c && still_holds(first, *c)) return true;
      std::fputs(fmt::format("kyv serve: closed the event stream of {}: its credentials no longer hold\n",
                             first.text())
                     .c_str(),
                 stderr);
      return false;
    };
    return http::Response::streamed(
        200, "text/event-stream",
        [writer = std::move(writer), ticket = std::move(ticket), check = std::move(check)](http::Sink& sink) mutable {
          CheckedSink checked(sink, check);
          return writer(checked);
        });
  } catch (const Error& e) {
    return error_response(e);
  }
}

}  // namespace kyv_server::server::mcp

namespace kyv_server::server::mcp {

server::Endpoints endpoints(std::shared_ptr<const Registry> registry, HealthFn health,
                            std::function<ListenerSettings(const server::Listener&)> settings) {
  auto shared = std::make_shared<const std::function<ListenerSettings(const server::Listener&)>>(std::move(settings));
  server::Endpoints out;
  // One count of event streams for every listener.
  auto streams = std::make_shared<StreamCounts>();
  auto calls = std::make_shared<caps::Counts>();
  auto sessions = std::make_shared<caps::Counts>();
  out.endpoint = [registry, health, shared, streams, calls, sessions](const server::Listener& l) -> http::Handler {
    ListenerSettings s = (*shared)(l);
    auto e = std::make_shared<Endpoint>();
    e->registry = registry;
    e->policy = std::move(s.policy);
    e->access = l.access;
    e->health = health;
    e->public_routes = l.public_routes;
    e->routes = l.routes;
    e->hooks = std::move(s.hooks);
    e->streams = streams;
    e->calls = calls;
    e->sessions = sessions;
    return std::make_shared<const std::function<http::Response(const http::Request&)>>(
        [e](const http::Request& r) { return e->handle(r); });
  };
  out.tool_count = [registry, shared](const server::Listener& l) {
    ToolPolicy p = (*shared)(l).policy;
    std::size_t n = 0;
    for (const auto& t : registry->tools) n += p.permits(t.name) ? 1 : 0;
    return n;
  };
  out.authorizes = [shared](const server::Listener& l) { return static_cast<bool>((*shared)(l).hooks.authorize); };
  return out;
}

}  // namespace kyv_server::server::mcp
