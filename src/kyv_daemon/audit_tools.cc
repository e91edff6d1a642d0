#include "kyv_daemon/audit_tools.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org.h"

namespace kyv_daemon::daemon::audit {

namespace {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::audit::AuditLog;
using kyv_server::audit::Visibility;
using kyv_server::auth::Role;
using nlohmann::json;

const kyv_server::auth::Principal* principal_of(const mcp::Caller& caller) {
  const auto* p = caller.get<mcp::Caller::Principal>();
  return p && p->principal ? p->principal.get() : nullptr;
}

bool sees_everything(const mcp::Caller& caller) {
  if (caller.get<mcp::Caller::Local>() || caller.get<mcp::Caller::Superadmin>()) return true;
  const auto* p = principal_of(caller);
  return p && p->platform_admin;
}

std::uint64_t effective_limit(const std::optional<std::uint64_t>& limit) {
  if (!limit) return 100;
  if (*limit == 0) return 1;
  return std::min<std::uint64_t>(*limit, 1000);
}

}  // namespace

const rec::Table<AuditListArgs>& AuditListArgs::table() {
  using A = AuditListArgs;
  static const rec::Table<A> t(
      "AuditListArgs",
      {rec::field("org", &A::org), rec::field("platform", &A::platform)
                                       .describe("Only platform-level entries (platform admins)."),
       rec::field("actor", &A::actor).describe("Glob on who: a name or an email."),
       rec::field("user_id", &A::user_id).describe("Only the entries of this user's id."),
       rec::field("token_id", &A::token_id).describe("Only the entries made with this API token's id."),
       rec::field("action", &A::action).describe("Glob on the action: secret_*, auth.*."),
       rec::field("target", &A::target).describe("Glob on what was acted on."),
       rec::field("outcome", &A::outcome).describe("ok, error, or an error code."),
       rec::field("surface", &A::surface)
           .words({"mcp", "rest", "cli", "web", "webhook"})
           .describe("Only the entries that came in this way."),
       rec::field("since", &A::since).describe("Unix milliseconds, inclusive."),
       rec::field("until", &A::until).describe("Unix milliseconds, exclusive."),
       rec::field("before", &A::before).describe("Entries older than this id."),
       rec::field("after", &A::after).describe("Entries newer than this id, oldest first."),
       rec::field("limit", &A::limit).range(1, 1000).describe("Default 100.")});
  return t;
}

kyv_server::audit::Query AuditListArgs::query() const {
  kyv_server::audit::Query q;
  q.org = org;
  q.platform = platform;
  q.actor = actor;
  q.user_id = user_id;
  q.token_id = token_id;
  q.action = action;
  q.target = target;
  q.outcome = outcome;
  q.surface = surface;
  q.since = since;
  q.until = until;
  q.before = before;
  q.after = after;
  q.limit = limit;
  return q;
}

const rec::Table<HistoryQueryArgs>& HistoryQueryArgs::table() {
  using A = HistoryQueryArgs;
  static const rec::Table<A> t(
      "HistoryQueryArgs",
      {rec::field("org", &A::org),
       rec::field("platform", &A::platform).describe("Only host-level rows (platform admins)."),
       rec::field("object", &A::object)
           .describe("Everything about this instance, image, volume, stack, app or service: a substring of its name."),
       rec::field("exact", &A::exact).describe("Match `object` whole, not as a substring (default false)."),
       rec::field("kind", &A::kind).describe("Glob on the kind or audit action: instance-*, deploy.*, secret_*."),
       rec::field("source", &A::source).describe("audit, controller, incus, marker; comma-separated. Default all."),
       rec::field("actor", &A::actor).describe("Glob on who."),
       rec::field("since", &A::since).describe("Unix milliseconds, inclusive."),
       rec::field("until", &A::until).describe("Unix milliseconds, exclusive."),
       rec::field("before", &A::before).describe("The `next` of the previous page."),
       rec::field("limit", &A::limit).range(1, 1000).describe("At most this many rows (default 100)."),
       rec::field("ascending", &A::ascending).describe("Oldest first (default false: newest first)."),
       rec::field("correlate", &A::correlate)
           .describe("Link incus instance events to the audit row that likely caused them (default false).")});
  return t;
}

kyv_server::history::HistoryQuery HistoryQueryArgs::query() const {
  kyv_server::history::HistoryQuery q;
  q.org = org;
  q.platform = platform;
  q.object = object;
  q.exact = exact;
  q.kind = kind;
  q.source = source;
  q.actor = actor;
  q.since = since;
  q.until = until;
  q.before = before;
  q.limit = limit;
  q.ascending = ascending;
  q.correlate = correlate;
  return q;
}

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
  add_tool(r, kAuditList,
           {"Audit log",
            "Who did what: audit log entries, newest first (or oldest first after `after`, for tailing). Org owners "
            "and admins see their org's entries; platform admins see every org and platform-level entries (sign-ins, "
            "users, org changes). Filters: actor (glob on name or email), action (glob: `secret_*`, `auth.*`), target "
            "(glob), outcome (`ok`, `error`, or a code), surface, since/until (unix ms). Page with `before` = the "
            "last id you got.",
            Hints::read()},
           [log](AuditListArgs a, const mcp::Caller& caller) {
             auto q = a.query();
             const Visibility vis = visibility(caller, q.org);
             if (q.platform && vis.orgs) throw Error::forbidden("platform-level entries are for platform admins");
             const std::uint64_t limit = effective_limit(q.limit);
             q.limit = limit;
             const auto entries = log->list(q, vis);
             json list = json::array();
             for (const auto& e : entries) list.push_back(json(e.to_json()));
             json next = nullptr;
             if (!q.after && !entries.empty() && entries.size() == limit) next = entries.back().id;
             return json{{"entries", std::move(list)}, {"next_before", std::move(next)}, {"head", log->head()}};
           });
  add_tool(r, kAuditVerify,
           {"Verify the audit log",
            "Walk the audit log's hash chain: ok, how many rows, the head (id and hash: keep a copy elsewhere to pin "
            "the log), and the first row that does not check out. Platform admins.",
            Hints::read()},
           [log](OrgArgs, const mcp::Caller&) {
             const auto a = log->verify();
             const auto h = log->history_verify();
             return json{{"ok", a.ok && h.ok},
                         {"audit", json(a.to_json())},
                         {"history", json(h.to_json())}};
           });
}

void register_history(mcp::Registry& r, std::shared_ptr<AuditLog> log) {
  add_tool(r, kHistoryQuery,
           {"History",
            "What happened, merged into one timeline: the stack controller's events (deploys, rollouts, health, "
            "restarts), incus lifecycle events in every project including changes made outside kyv "
            "(instance-created/deleted, image-alias-deleted, ...) with who requested them, audit rows (tool calls, "
            "sign-ins), and markers for when kyv was not watching (serve.started, serve.stopped, incus.gap). Newest "
            "first, or oldest first with ascending=true; page with `before` = the `next` you got. `object` finds "
            "everything about an instance, image, volume, stack, app or service (substring, or exact=true). "
            "correlate=true links incus instance events to the audit row that likely caused them (inferred, by time "
            "and name). Org members see their orgs; host-level rows (images, pools, other projects) are for platform "
            "admins; audit rows for org owners and admins.",
            Hints::read()},
           [log](HistoryQueryArgs a, const mcp::Caller& caller) {
             const auto q = a.query();
             const auto orgs = history_visibility(caller, q.org);
             if (q.platform && orgs) throw Error::forbidden("host-level history is for platform admins");
             std::optional<Visibility> audit_vis;
             try {
               audit_vis = visibility(caller, q.org);
             } catch (const Error& e) {
               if (e.code() != "forbidden") throw;
             }
             return json(log->timeline(q, orgs, audit_vis).to_json());
           });
}

}  // namespace kyv_daemon::daemon::audit
