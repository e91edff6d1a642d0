// One listener's request handler: health, tool listing and calls over REST
// and MCP, the event stream, the OpenAPI document, the listener's own
// routes, the org-pinned forms and the public routes, in a fixed order.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_server/audit.h"
#include "kyv_server/server.h"
#include "kyv_server/server/access.h"
#include "kyv_server/server/caps.h"
#include "kyv_server/server/http.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/hooks.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_server::server::mcp {

using HealthFn = std::shared_ptr<const std::function<std::pair<bool, nlohmann::json>()>>;

// A caller, or the finished refusal.
using AuthOutcome = std::variant<Caller, http::Response>;

struct NotFound {};
struct Refused {
  Error error;
};
struct Admitted {
  const Tool* tool;
  nlohmann::json arguments;
};
using Admission = std::variant<NotFound, Refused, Admitted>;
// None: no such tool (or hidden by the policy).
using CallOutcome = std::optional<CallResult>;

enum class SessionKind { Terminal, Ssh };
// Opens the session of an accepted websocket, or throws the refusal.
using Opener = std::move_only_function<std::unique_ptr<terminal::Pty>(const Caller&, const OrgId&)>;

// A session that audits its end: every call goes to the inner one; its
// destruction records `action` with the inner details and "duration_s".
class AuditedPty : public terminal::Pty {
 public:
  AuditedPty(audit::Origin origin, Caller caller, nlohmann::json arguments, std::unique_ptr<terminal::Pty> inner,
             Hook<void(const Audited&)> audit, std::string action, kyv_core::clock::Clock& clock);
  ~AuditedPty() override;
  void input(std::string_view bytes) override { inner_->input(bytes); }
  void resize(std::uint16_t cols, std::uint16_t rows) override { inner_->resize(cols, rows); }
  terminal::PtyOutput output(std::chrono::milliseconds wait) override { return inner_->output(wait); }
  int wake_fd() override { return inner_->wake_fd(); }
  void clear_wake() override { inner_->clear_wake(); }
  void close() override { inner_->close(); }
  std::optional<std::string> target() const override { return inner_->target(); }
  std::optional<nlohmann::json> details() const override { return inner_->details(); }

 private:
  audit::Origin origin_;
  Caller caller_;
  kyv_core::clock::TimePoint started_;
  nlohmann::json arguments_;
  std::unique_ptr<terminal::Pty> inner_;
  Hook<void(const Audited&)> audit_;
  std::string action_;
  kyv_core::clock::Clock& clock_;
};

// Event streams open per caller, shared by the listeners of one daemon.
class StreamCounts {
 public:
  static constexpr std::size_t kPerCaller = 16;
  // Released when the ticket goes; none past the cap.
  using Ticket = caps::Ticket;
  Ticket take(const std::string& caller) { return counts_.take(caller, kPerCaller); }
  std::size_t open(const std::string& caller) const { return counts_.held(caller); }

 private:
  caps::Counts counts_;
};

// Tool calls (REST requests and MCP posts) running at once per caller,
// shared by the listeners of one daemon: no caller holds every connection
// of the server. The local socket's user is not counted.
inline constexpr std::size_t kCallsPerCaller = 16;
inline constexpr std::string_view kTooManyCalls = "too many calls in flight for this caller";

// Who counts as one caller for the stream, call and session caps: a user
// whatever way it signed in, a network peer by its address.
std::string stream_owner(const Caller& caller);

// Whether a caller re-read from the same credentials still holds what the
// first reading had: the same account, not disabled, every membership at
// no lower a role, platform admin not lost.
bool still_holds(const Caller& first, const Caller& now);

struct Endpoint {
  std::shared_ptr<const Registry> registry;
  ToolPolicy policy;
  std::shared_ptr<access::AccessValidator> access;
  HealthFn health;
  Route public_routes;
  Route routes;
  Hooks hooks;
  // Measures the session limits; null is the system clock.
  kyv_core::clock::Clock* clock = nullptr;
  std::shared_ptr<StreamCounts> streams = std::make_shared<StreamCounts>();
  std::shared_ptr<caps::Counts> calls = std::make_shared<caps::Counts>();
  // Open terminal and SSH sessions per caller and per org.
  std::shared_ptr<caps::Counts> sessions = std::make_shared<caps::Counts>();

  // A place among the caller's calls in flight; none when it has them all
  // (the local user always has one).
  std::optional<caps::Ticket> call_place(const Caller& caller) const;

  http::Response handle(const http::Request& req) const;

  AuthOutcome authenticate(const http::Request& req) const;
  static AuthOutcome refuse_ambient(const Hook<void(const Audited&)>& audit, const http::Request& req,
                                    std::string_view description, Caller caller);

  Admission admit(std::string_view name, nlohmann::json args, const Caller& caller,
                  const std::optional<OrgId>& org) const;
  // `log_each` false: the caller logs one line for many calls (a batch).
  CallOutcome call_audited(std::string_view name, nlohmann::json args, const Caller& caller,
                           const std::optional<OrgId>& org, const audit::Origin& origin,
                           bool log_each = true) const;
  http::Response rest_run(const http::Request& req, std::string_view name, const std::optional<OrgId>& org) const;
  http::Response rest_call(const http::Request& req, std::string_view name, const OrgId& org) const;
  std::vector<nlohmann::json> listed_tools(const Caller& caller, const std::optional<OrgId>& org) const;
  http::Response workspace_rest(const http::Request& req, std::string_view tail, const OrgId& org) const;

  // MCP over HTTP.
  http::Response mcp(const http::Request& req, const std::optional<OrgId>& org) const;
  std::optional<nlohmann::json> message(const nlohmann::json& msg, const Caller& caller,
                                        const std::optional<OrgId>& org, const audit::Origin& origin,
                                        bool log_each = true) const;
  http::Response post(const nlohmann::json& batch, const Caller& caller, const std::optional<OrgId>& org,
                      const audit::Origin& origin) const;
  // Throws RpcFault for a parameter fault or an unknown method.
  nlohmann::json dispatch(const std::string& method, const nlohmann::json& params, const Caller& caller,
                          const std::optional<OrgId>& org, const audit::Origin& origin, bool log_each = true) const;

  http::Response events(const http::Request& req) const;
  // Websocket sessions: terminals and SSH, on org-pinned paths.
  http::Response terminal(const http::Request& req, const OrgId& org) const;
  http::Response ssh(const http::Request& req, const OrgId& org) const;
  http::Response session(const http::Request& req, Caller caller, const OrgId& org, nlohmann::json arguments,
                         std::string_view key, Opener opener, SessionKind kind) const;
};


// "/mcp", or "/orgs/<org>/mcp" with a non-empty org without "/".
bool is_mcp_path(std::string_view path);

// Whether an Origin value names this machine's loopback.
bool origin_is_local(std::string_view origin);

// The MCP answer of a call: text content, structured content, isError.
nlohmann::json tool_result(const CallResult& r);

namespace ambient {
// Nothing when the request may use credentials a browser sends by itself;
// else why not.
std::optional<std::string_view> ambient_ok(const http::Request& req);
std::optional<std::string> origin_authority(std::string_view origin);
}  // namespace ambient

namespace origin {
audit::Origin origin(const http::Request& req, const Caller& caller, bool mcp);
}  // namespace origin

}  // namespace kyv_server::server::mcp

namespace kyv_server::server::mcp {

// What a listener's endpoint takes besides the listener itself.
struct ListenerSettings {
  ToolPolicy policy;
  Hooks hooks;
};

// The assembly's seam: each listener's endpoint built from the registry,
// the health callback, the listener's validator and route tables, and the
// policy and hooks the daemon gives that listener.
server::Endpoints endpoints(std::shared_ptr<const Registry> registry, HealthFn health,
                            std::function<ListenerSettings(const server::Listener&)> settings);

}  // namespace kyv_server::server::mcp
