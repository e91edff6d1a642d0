// The one road of every tool call (REST and MCP): find, apply the policy,
// authorize, route or run, log, audit. And the REST surface on top of it.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/caller_watch.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/rpc.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/mcp/errors.h"

namespace kyv_server::server::mcp {

namespace {

void log_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

Admission Endpoint::admit(std::string_view name, nlohmann::json args, const Caller& caller,
                          const std::optional<OrgId>& org) const {
  const Tool* tool = registry->find(name);
  // A tool the policy hides gives the same outcome as one that does not exist, and the authorize
  // hook is not asked about either.
  if (!tool || !policy.permits(tool->name)) return NotFound{};
  if (!hooks.authorize) return Admitted{tool, std::move(args)};
  try {
    // The call runs with the arguments the hook returns, not with those the client sent. Only an
    // Error counts as a refusal here.
    return Admitted{tool, (*hooks.authorize)(caller, *tool, std::move(args), org)};
  } catch (const Error& e) {
    return Refused{e};
  }
}

CallOutcome Endpoint::call_audited(std::string_view name, nlohmann::json args, const Caller& caller,
                                   const std::optional<OrgId>& org, const audit::Origin& origin,
                                   bool log_each) const {
  std::optional<nlohmann::json> recorded;
  if (hooks.audit) {
    // Copied before the arguments are moved into admit. It is set whenever the audit hook is,
    // which lets the later records dereference it under that one check.
    recorded = args;
    // Without the authorize hook the pinned org is applied below as well;
    // the record shows the org the call acts in either way.
    if (recorded->is_object() && org) (*recorded)["org"] = org->str();
  }
  // Without an authorize hook nothing else keeps a pinned call in its org.
  if (org && !hooks.authorize && args.is_object()) {
    auto it = args.find("org");
    if (it != args.end() && !(it->is_string() && it->get<std::string>() == org->str())) {
      std::string other = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false,
                                                                               nlohmann::json::error_handler_t::replace);
      Error e = Error::forbidden(fmt::format("this endpoint acts in org {}, not {}", org->str(), other));
      const Tool* tool = registry->find(name);
      // The tool is looked up before the refusal is reported, so a wrong org on a hidden or
      // unknown tool answers as unknown, with no log line and no audit record.
      if (!tool || !policy.permits(tool->name)) return std::nullopt;
      if (log_each) log_line(fmt::format("kyv serve: {} called {}: refused: {}\n", caller.text(), name, e.message()));
      if (hooks.audit) (*hooks.audit)(Audited{caller, name, *recorded, origin, tool, &e});
      return std::unexpected(std::move(e));
    }
    args["org"] = org->str();
  }

  Admission a = admit(name, std::move(args), caller, org);
  if (std::holds_alternative<NotFound>(a)) return std::nullopt;
  if (auto* r = std::get_if<Refused>(&a)) {
    if (log_each) {
      log_line(fmt::format("kyv serve: {} called {}: refused: {}\n", caller.text(), name, r->error.message()));
    }
    if (hooks.audit) {
      (*hooks.audit)(Audited{caller, name, *recorded, origin, registry->find(name), &r->error});
    }
    return std::unexpected(std::move(r->error));
  }
  auto& admitted = std::get<Admitted>(a);
  // From here the record shows the arguments as authorized. The copy must be made now, because the
  // handler call below moves them away.
  if (hooks.audit) recorded = admitted.arguments;
  // A call that cannot be recorded as begun does not run: a kill while it
  // runs must leave its row behind.
  std::optional<std::int64_t> started;
  if (hooks.accepted) {
    try {
      started = (*hooks.accepted)(Audited{caller, name, admitted.arguments, origin, admitted.tool, nullptr});
    } catch (const Error& e) {
      if (log_each) log_line(fmt::format("kyv serve: {} called {}: refused: {}\n", caller.text(), name, e.message()));
      return std::unexpected(e);
    }
  }

  std::optional<CallResult> result;
  // A result from the route hook, be it a value or an error, stands as the call's outcome: the
  // local handler is skipped, and so is the log line with its timing.
  if (hooks.route) result = (*hooks.route)(*admitted.tool, admitted.arguments, caller, origin);
  if (!result) {
    auto start = std::chrono::steady_clock::now();
    try {
      result = (*admitted.tool->handler)(std::move(admitted.arguments), caller);
    } catch (const Error& e) {
      // A thrown Error becomes the call's result, so it still reaches the log and the audit record
      // below like any other outcome.
      result = std::unexpected(e);
    } catch (...) {
      // A faulty handler costs its own request, never the daemon.
      result = std::unexpected(Error::protocol(fmt::format("tool {} panicked", admitted.tool->name)));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (ms < 0) ms = 0;
    if (!log_each) {
    } else if (*result) {
      log_line(fmt::format("kyv serve: {} called {}: ok in {}ms\n", caller.text(), admitted.tool->name, ms));
    } else {
      log_line(fmt::format("kyv serve: {} called {}: error in {}ms: {}\n", caller.text(), admitted.tool->name, ms,
                           result->error().message()));
    }
  }
  // Written once the outcome is known, for routed and local calls alike; the started id links it
  // to the row the acceptance hook wrote, if there was one.
  if (hooks.audit) {
    const Error* err = *result ? nullptr : &result->error();
    (*hooks.audit)(Audited{caller, name, *recorded, origin, admitted.tool, err, started});
  }
  return result;
}

http::Response Endpoint::rest_run(const http::Request& req, std::string_view name,
                                  const std::optional<OrgId>& org) const {
  AuthOutcome auth = authenticate(req);
  if (auto* refusal = std::get_if<http::Response>(&auth)) return std::move(*refusal);
  Caller caller = std::move(std::get<Caller>(auth));
  if (org) caller = std::move(caller).downscoped_to(*org);
  // Taken after the caller is narrowed to the pinned org and before the body is parsed, so a
  // caller at its cap costs no parsing. The place is given back when this function returns.
  auto place = call_place(caller);
  if (!place) return rest_error(429, "rate_limited", kTooManyCalls).header("Retry-After", "1");
  // The call's waits end once its client has gone.
  kyv_core::caller_watch::Scope watch(req.socket);

  nlohmann::json args = nlohmann::json::object();
  // An empty body means a call without arguments and is not a parse error; any other body has to
  // be a JSON object.
  if (!req.body.empty()) {
    try {
      args = kyv_core::json_parse::parse(req.body, kyv_core::json_parse::kRequestValues);
    } catch (const nlohmann::json::exception& e) {
      return rest_error(400, "invalid", fmt::format("bad JSON: {}", e.what()));
    }
    if (!args.is_object()) return rest_error(400, "invalid", "the body must be a JSON object");
  }
  audit::Origin o = origin::origin(req, caller, false);
  CallOutcome out = call_audited(name, std::move(args), caller, org, o);
  // The outcome has two layers: none is an unknown or hidden tool, 404; an error inside takes the
  // status of its code; a value is sent under "result" with 200.
  if (!out) return rest_error(404, "not_found", fmt::format("unknown tool: {}", name));
  if (!*out) return error_response(out->error());
  return http::Response::json(200, {{"result", std::move(**out)}});
}

http::Response Endpoint::rest_call(const http::Request& req, std::string_view name, const OrgId& org) const {
  // The method is tested here because rest_run does not look at it.
  if (req.method != "POST") return http::Response::text(405, "method not allowed").header("Allow", "POST");
  return rest_run(req, name, org);
}

std::vector<nlohmann::json> Endpoint::listed_tools(const Caller& caller, const std::optional<OrgId>& org) const {
  std::vector<nlohmann::json> out;
  // The policy is asked first, so the listing hook sees only tools it permits. The list keeps
  // registration order.
  for (const auto& t : registry->tools) {
    if (!policy.permits(t.name)) continue;
    if (hooks.tool_listed && !(*hooks.tool_listed)(caller, t.name, org)) continue;
    out.push_back(t.describe());
  }
  return out;
}

nlohmann::json tool_result(const CallResult& r) {
  if (r) {
    std::string text;
    try {
      // Indented by two spaces for reading, with invalid UTF-8 replaced. If writing still fails
      // the text stays empty, and the structured form carries the value.
      text = r->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
      text.clear();
    }
    // MCP wants an object as structured content, so any other value is wrapped: a result of 5
    // becomes {"result": 5}, while the text form stays a plain 5.
    nlohmann::json structured = r->is_object() ? *r : nlohmann::json{{"result", *r}};
    return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})},
            {"structuredContent", structured},
            {"isError", false}};
  }
  // A failure keeps the same three members: the text is the bare message, and the structured form
  // is the error's full JSON.
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", r.error().message()}}})},
          {"structuredContent", kyv_core::rpc::error_json(r.error())},
          {"isError", true}};
}

}  // namespace kyv_server::server::mcp
