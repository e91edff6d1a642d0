#include "kyv_daemon/stack_views.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>

#include "kyv_core/ingress/manager.h"
#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::tools {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using nlohmann::json;

const rec::Table<EventsArgs>& EventsArgs::table() {
  static const rec::Table<EventsArgs> t("EventsArgs", {rec::field("since", &EventsArgs::since).describe("The last seq seen: only later events (default 0: from the oldest kept)."),
                                                      rec::field("limit", &EventsArgs::limit).range(1, 1000).describe("At most this many (default 200)."),
                                                      rec::field("wait", &EventsArgs::wait).range(0, 30).describe("Seconds to hold the call until an event arrives (default 0)."),
                                                      rec::field("org", &EventsArgs::org)});
  return t;
}

namespace {

constexpr std::uint64_t kDefaultLimit = 200;
constexpr std::uint64_t kMaxLimit = 1000;
constexpr std::uint64_t kMaxWait = 30;
constexpr std::chrono::milliseconds kWaitSlice{250};

std::atomic<std::shared_ptr<const kyv_server::server::listen::Shutdown>> event_waits_stop;

bool event_waits_stopping() {
  const auto s = event_waits_stop.load();
  return s && s->is_set();
}

// Whether the caller may see a sandbox of that incus project: an org's
// project when the org is visible, the "default" project only for the
// local user and superadmins.
bool project_visible(const Caller& caller, const OrgSet& orgs, const std::string& project) {
  if (project == "default") return caller.get<Caller::Local>() || caller.get<Caller::Superadmin>();
  if (!project.starts_with("kyv-")) return false;
  std::string_view org = std::string_view(project).substr(4);
  if (!kyv_core::org::OrgId::valid(org)) return false;
  return orgs.every || orgs.contains(kyv_core::org::OrgId::parse(org));
}

// The host as a tenant sees it: its load (CPU and memory) only. Its name,
// addresses, pools, disks and uptime are the platform's.
constexpr std::array<std::string_view, 9> kTenantHost = {
    "cpu_cores", "cpu_history", "cpu_pct", "cpus", "load1", "load15", "load5", "mem_total", "mem_used",
};

bool sees_host(const Caller& caller) {
  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) return true;
  const auto* p = caller.get<Caller::Principal>();
  return p && p->principal && p->principal->platform_admin;
}

json host_for(const Caller& caller, json host) {
  if (sees_host(caller) || !host.is_object()) return host;
  json kept = json::object();
  for (std::string_view key : kTenantHost) {
    if (auto it = host.find(key); it != host.end()) kept[std::string(key)] = *it;
  }
  return kept;
}

bool org_visible(const OrgSet& orgs, const std::string& org) {
  if (orgs.every) return true;
  return std::any_of(orgs.orgs.begin(), orgs.orgs.end(), [&](const OrgId& o) { return o.str() == org; });
}

}  // namespace

void overview_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(r, kOverview,
      {"Overview",
          "Everything a dashboard shows in one call: the host's CPU and memory (with history), every stack in "
          "detail (as stack_status), the sandboxes (status, IP, CPU, memory), and the latest event number for the "
          "events tool. Every org the caller sees, or only `org` when it is given.",
       Hints::read()},
          [d](OrgArgs a, const Caller& caller) {
            kyv_core::stack::controller::Snapshot snap;
            if (d->controller) snap = d->controller->snapshot();
            OrgSet orgs = read_orgs(caller, a.org);
            json stacks = json::array();
            json sandboxes = json::array();
            std::uint64_t seq = 0;
            if (d->controller) {
              for (const auto& s : d->controller->list()) {
                if (org_visible(orgs, s.org)) stacks.push_back(s.to_json());
              }
              seq = d->controller->events(std::numeric_limits<std::uint64_t>::max(), 0).first;
            }
            const bool every_instance = caller.get<Caller::Local>() || caller.get<Caller::Superadmin>() ||
                                        caller.get<Caller::Principal>() || d->policy.any_instance;
            for (const auto& [key, sample] : snap.instances) {
              if (!project_visible(caller, orgs, sample.project)) continue;
              if (sample.labels.contains("kyv.stack")) continue;
              if (!every_instance && !sample.labels.contains("kyv.owner")) continue;
              sandboxes.push_back(sample.to_json());
            }
            return json{{"events_seq", seq},
                        {"host", host_for(caller, snap.host.to_json())},
                        {"kyv", KYV_VERSION},
                        {"sampled_at", snap.sampled_at},
                        {"sandboxes", sandboxes},
                        {"stacks", stacks}};
          });
}

void events_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(r, kEvents,
      {"Events",
          "What happened, newest last: deploys, rollouts, health changes, restarts, failures. Pass the last `seq` "
          "you saw as `since` to get only newer ones; `wait` (seconds, at most 30) holds the call until one "
          "arrives. A `since` past the newest `seq` is from before the daemon restarted and starts over. Every org "
          "the caller sees, or only `org` when it is given.",
       Hints::read()},
          [d](EventsArgs in, const Caller& caller) {
            OrgSet orgs = read_orgs(caller, in.org);
            if (!d->controller) return json{{"events", json::array()}, {"seq", 0}};
            std::uint64_t from = d->controller->resume_from(in.since);
            std::uint64_t limit = std::min(in.limit.value_or(kDefaultLimit), kMaxLimit);
            std::uint64_t wait = std::min(in.wait, kMaxWait);
            // Held in short waits, so that a stopping daemon ends it at once.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
            std::pair<std::uint64_t, std::vector<kyv_core::stack::controller::Event>> got;
            for (;;) {
              const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now());
              got = d->controller->wait_events(from, static_cast<std::size_t>(limit),
                                               std::clamp(left, std::chrono::milliseconds(0), kWaitSlice));
              if (!got.second.empty() || left <= kWaitSlice || event_waits_stopping()) break;
            }
            auto& [seq, events] = got;
            json kept = json::array();
            for (const auto& e : events) {
              if (!event_visible(orgs, e.stack)) continue;
              json row = {{"at", e.at}, {"level", e.level}, {"message", e.message}, {"seq", e.seq}, {"stack", e.stack}};
              if (e.instance) row["instance"] = *e.instance;
              if (e.kind) row["kind"] = *e.kind;
              if (!e.service.empty()) row["service"] = e.service;
              kept.push_back(std::move(row));
            }
            return json{{"events", kept}, {"seq", seq}};
          });
}

void stop_event_waits_with(const kyv_server::server::listen::Shutdown& shutdown) {
  event_waits_stop.store(std::make_shared<const kyv_server::server::listen::Shutdown>(shutdown));
}

void server_status_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(r, kServerStatus,
      {"Server status",
          "kyv's version, incus' version, and the load balancer's routes with their backends and counters.",
       Hints::read()},
          [d](OrgArgs, const Caller&) {
            json server = d->client.get("/1.0");
            json incus = nullptr;
            if (server.is_object()) {
              auto env = server.find("environment");
              if (env != server.end() && env->is_object()) {
                auto v = env->find("server_version");
                if (v != env->end() && v->is_string()) incus = *v;
              }
            }
            json routes = json::array();
            if (d->controller) {
              for (const auto& route : d->controller->balancer().routes()) {
                json backends = json::array();
                for (const auto& b : route.backends) {
                  backends.push_back({{"active", b.active}, {"addr", b.addr.text()}, {"down", b.down}});
                }
                routes.push_back({{"accepted", route.accepted},
                                  {"backends", backends},
                                  {"failures", route.failures},
                                  {"listen", route.listen.text()},
                                  {"rejected", route.rejected},
                                  {"route", route.route}});
              }
            }
            return json{{"incus", incus}, {"kyv", KYV_VERSION}, {"routes", routes}, {"state_dir", d->state_dir.string()}};
          });
}

void ingress_status_tool(mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const Ann&) {
  add_tool(r, kIngressStatus,
      {"Ingress status",
          "The HTTP(S) edge: its listeners, CA and Caddy process; every routed domain with its URL, certificate "
          "state (issued, pending, failed, unsupported, cloudflare, none) and live upstreams; domain conflicts and "
          "refusals; and each Cloudflare-tunnel org's cloudflared and API sync. Shows the caller's orgs only, or "
          "only `org` when it is given.",
       Hints::read()},
          [d](OrgArgs a, const Caller& caller) {
            if (!d->ingress) {
              return json{{"enabled", false},
                          {"message",
                           "kyv serve runs without an ingress (--ingress-http, --ingress-https or "
                           "--ingress-tunnels)"}};
            }
            OrgSet orgs = read_orgs(caller, a.org);
            std::optional<std::vector<std::string>> readable;
            if (!orgs.every) {
              readable.emplace();
              for (const auto& o : orgs.orgs) readable->push_back(o.str());
            }
            return d->ingress->status(readable);
          });
}

}  // namespace kyv_daemon::daemon::tools
