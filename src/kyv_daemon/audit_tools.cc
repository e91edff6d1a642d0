#include "kyv_daemon/audit_tools.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org.h"

namespace kyv_daemon::daemon::audit {

namespace {

namespace mcp = kyv_server::server::mcp;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::audit::AuditLog;
using kyv_server::audit::Visibility;
using kyv_server::auth::Role;
using nlohmann::json;

const json kRead = {{"readOnlyHint", true}, {"openWorldHint", false}};

template <class F>
auto read_args(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("bad arguments: {}", e.message()));
  }
}

const kyv_server::auth::Principal* principal_of(const mcp::Caller& caller) {
  const auto* p = caller.get<mcp::Caller::Principal>();
  return p && p->principal ? p->principal.get() : nullptr;
}

bool sees_everything(const mcp::Caller& caller) {
  if (caller.get<mcp::Caller::Local>() || caller.get<mcp::Caller::Superadmin>()) return true;
  const auto* p = principal_of(caller);
  return p && p->platform_admin;
}

json prop(const char* type, const char* description = nullptr) {
  json p = {{"type", type}};
  if (description) p["description"] = description;
  return p;
}

std::uint64_t effective_limit(const std::optional<std::uint64_t>& limit) {
  if (!limit) return 100;
  if (*limit == 0) return 1;
  return std::min<std::uint64_t>(*limit, 1000);
}

}  // namespace

Visibility visibility(const mcp::Caller& caller, const std::optional<std::string>& org) {
  if (sees_everything(caller)) return Visibility::all();
  const auto* p = principal_of(caller);
  if (!p) throw Error::forbidden("sign in to read the audit log");
  auto admin = [](Role r) { return r == Role::Admin || r == Role::Owner; };
  if (org) {
    const OrgId id = OrgId::parse(*org);
    const auto role = p->role_in(id);
    if (role && admin(*role)) return Visibility::only({id.str()});
    throw Error::forbidden(fmt::format("org {}'s audit log is for its owners and admins", id.str()));
  }
  std::vector<std::string> orgs;
  for (const auto& [o, role] : p->memberships)
    if (admin(role)) orgs.push_back(o.str());
  if (orgs.empty()) throw Error::forbidden("the audit log is for org owners and admins");
  return Visibility::only(std::move(orgs));
}

std::optional<std::vector<std::string>> history_visibility(const mcp::Caller& caller,
                                                           const std::optional<std::string>& org) {
  if (sees_everything(caller)) return std::nullopt;
  const auto* p = principal_of(caller);
  if (!p) throw Error::forbidden("sign in to read the history");
  if (org) {
    const OrgId id = OrgId::parse(*org);
    if (p->role_in(id)) return std::vector<std::string>{id.str()};
    throw Error::forbidden(fmt::format("no access to org {}", id.str()));
  }
  std::vector<std::string> orgs;
  for (const auto& [o, role] : p->memberships) orgs.push_back(o.str());
  return orgs;
}

void register_tools(mcp::Registry& r, std::shared_ptr<AuditLog> log) {
  const json props = {
      {"org", prop("string", "One org's entries (an org admin's own when omitted).")},
      {"platform", prop("boolean", "Only platform-level entries (platform admins).")},
      {"actor", prop("string")},
      {"user_id", prop("integer")},
      {"token_id", prop("integer")},
      {"action", prop("string")},
      {"target", prop("string")},
      {"outcome", prop("string")},
      {"surface", {{"type", "string"}, {"enum", {"mcp", "rest", "cli", "web", "webhook"}}}},
      {"since", prop("integer", "Unix milliseconds, inclusive.")},
      {"until", prop("integer", "Unix milliseconds, exclusive.")},
      {"before", prop("integer", "Entries older than this id.")},
      {"after", prop("integer", "Entries newer than this id, oldest first.")},
      {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"description", "Default 100."}}},
  };
  r.register_tool(
      mcp::Tool::make(
          "audit_list",
          "Who did what: audit log entries, newest first (or oldest first after `after`, for tailing). Org owners "
          "and admins see their org's entries; platform admins see every org and platform-level entries (sign-ins, "
          "users, org changes). Filters: actor (glob on name or email), action (glob: `secret_*`, `auth.*`), target "
          "(glob), outcome (`ok`, `error`, or a code), surface, since/until (unix ms). Page with `before` = the last "
          "id you got.",
          json{{"type", "object"}, {"properties", props}, {"additionalProperties", false}},
          [log](json args, const mcp::Caller& caller) {
            auto q = read_args([&] { return kyv_server::audit::Query::from_json(args); });
            const Visibility vis = visibility(caller, q.org);
            if (q.platform && vis.orgs) throw Error::forbidden("platform-level entries are for platform admins");
            const std::uint64_t limit = effective_limit(q.limit);
            q.limit = limit;
            const auto entries = log->list(q, vis);
            json list = json::array();
            for (const auto& e : entries) list.push_back(json::parse(e.to_json().dump()));
            json next = nullptr;
            if (!q.after && !entries.empty() && entries.size() == limit) next = entries.back().id;
            return json{{"entries", std::move(list)}, {"next_before", std::move(next)}, {"head", log->head()}};
          })
          .with_title("Audit log")
          .with_annotations(kRead));
  r.register_tool(
      mcp::Tool::make("audit_verify",
                      "Walk the audit log's hash chain: ok, how many rows, the head (id and hash: keep a copy "
                      "elsewhere to pin the log), and the first row that does not check out. Platform admins.",
                      json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}},
                      [log](json, const mcp::Caller&) {
                        const auto a = log->verify();
                        const auto h = log->history_verify();
                        return json{{"ok", a.ok && h.ok},
                                    {"audit", json::parse(a.to_json().dump())},
                                    {"history", json::parse(h.to_json().dump())}};
                      })
          .with_title("Verify the audit log")
          .with_annotations(kRead));
}

void register_history(mcp::Registry& r, std::shared_ptr<AuditLog> log) {
  const json props = {
      {"org", prop("string")},
      {"platform", prop("boolean", "Only host-level rows (platform admins).")},
      {"object", prop("string")},
      {"exact", prop("boolean")},
      {"kind", prop("string", "Glob on the kind or audit action: instance-*, deploy.*, secret_*.")},
      {"source", prop("string", "audit, controller, incus, marker; comma-separated. Default all.")},
      {"actor", prop("string", "Glob on who.")},
      {"since", prop("integer", "Unix milliseconds, inclusive.")},
      {"until", prop("integer", "Unix milliseconds, exclusive.")},
      {"before", prop("string", "The `next` of the previous page.")},
      {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}},
      {"ascending", prop("boolean")},
      {"correlate", prop("boolean")},
  };
  r.register_tool(
      mcp::Tool::make(
          "history_query",
          "What happened, merged into one timeline: the stack controller's events (deploys, rollouts, health, "
          "restarts), incus lifecycle events in every project including changes made outside kyv "
          "(instance-created/deleted, image-alias-deleted, ...) with who requested them, audit rows (tool calls, "
          "sign-ins), and markers for when kyv was not watching (serve.started, serve.stopped, incus.gap). Newest "
          "first, or oldest first with ascending=true; page with `before` = the `next` you got. `object` finds "
          "everything about an instance, image, volume, stack, app or service (substring, or exact=true). "
          "correlate=true links incus instance events to the audit row that likely caused them (inferred, by time "
          "and name). Org members see their orgs; host-level rows (images, pools, other projects) are for platform "
          "admins; audit rows for org owners and admins.",
          json{{"type", "object"}, {"properties", props}, {"additionalProperties", false}},
          [log](json args, const mcp::Caller& caller) {
            const auto q = read_args([&] { return kyv_server::history::HistoryQuery::from_json(args); });
            const auto orgs = history_visibility(caller, q.org);
            if (q.platform && orgs) throw Error::forbidden("host-level history is for platform admins");
            std::optional<Visibility> audit_vis;
            try {
              audit_vis = visibility(caller, q.org);
            } catch (const Error& e) {
              if (e.code() != "forbidden") throw;
            }
            return json::parse(log->timeline(q, orgs, audit_vis).to_json().dump());
          })
          .with_title("History")
          .with_annotations(kRead));
}

}  // namespace kyv_daemon::daemon::audit
