// One listener's request handler: health, tool listing and calls over REST
// and MCP, the event stream, the OpenAPI document, the listener's own
// routes, the org-pinned forms and the public routes, in a fixed order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_server/audit.h"
#include "kyv_server/server.h"
#include "kyv_server/server/access.h"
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

struct Endpoint {
  std::shared_ptr<const Registry> registry;
  ToolPolicy policy;
  std::shared_ptr<access::AccessValidator> access;
  HealthFn health;
  Route public_routes;
  Route routes;
  Hooks hooks;

  http::Response handle(const http::Request& req) const;

  AuthOutcome authenticate(const http::Request& req) const;
  static AuthOutcome refuse_ambient(const Hook<void(const Audited&)>& audit, const http::Request& req,
                                    std::string_view description, Caller caller);

  Admission admit(std::string_view name, nlohmann::json args, const Caller& caller,
                  const std::optional<OrgId>& org) const;
  CallOutcome call_audited(std::string_view name, nlohmann::json args, const Caller& caller,
                           const std::optional<OrgId>& org, const audit::Origin& origin) const;
  http::Response rest_run(const http::Request& req, std::string_view name, const std::optional<OrgId>& org) const;
  http::Response rest_call(const http::Request& req, std::string_view name, const OrgId& org) const;
  std::vector<nlohmann::json> listed_tools(const Caller& caller, const std::optional<OrgId>& org) const;
  http::Response workspace_rest(const http::Request& req, std::string_view tail, const OrgId& org) const;

  // MCP over HTTP.
  http::Response mcp(const http::Request& req, const std::optional<OrgId>& org) const;
  std::optional<nlohmann::json> message(const nlohmann::json& msg, const Caller& caller,
                                        const std::optional<OrgId>& org, const audit::Origin& origin) const;
  http::Response post(const nlohmann::json& batch, const Caller& caller, const std::optional<OrgId>& org,
                      const audit::Origin& origin) const;
  // Throws RpcFault for a parameter fault or an unknown method.
  nlohmann::json dispatch(const std::string& method, const nlohmann::json& params, const Caller& caller,
                          const std::optional<OrgId>& org, const audit::Origin& origin) const;

  // Terminals and SSH: 404 until they are served.
  http::Response events(const http::Request& req) const;
  http::Response terminal(const http::Request& req, const OrgId& org) const;
  http::Response ssh(const http::Request& req, const OrgId& org) const;
};

// The value of the first query parameter of that name, undecoded.
std::optional<std::string> query_param(const http::Request& req, std::string_view name);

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
