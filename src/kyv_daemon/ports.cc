#include "kyv_daemon/ports.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "kyv_core/error.h"
#include "kyv_core/ingress/extra.h"
#include "kyv_core/ingress/manager.h"
#include "kyv_core/org/info.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"
#include "kyv_server/servers.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_daemon/workspaces/preview.h"
#include "kyv_daemon/workspaces/rules.h"

namespace kyv_daemon::daemon::workspaces::ports {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;
using nlohmann::json;
namespace extra = kyv_core::ingress::extra;

namespace {

constexpr std::string_view kPreviewOnly = "kyv's preview only";

// The caller's right to the org's workspaces, then the port when one is
// asked for.
void check(const Caller& caller, const OrgId& org, std::string_view what, std::optional<std::uint16_t> port) {
  workspaces::require(caller, org, kyv_server::auth::Role::Member, what);
  if (port && *port == 0) throw Error::invalid("port is required: 1-65535");
}

struct Host {
  std::string name;
  bool is_auto = false;
};

// The ingress hostname the `host` argument names; none for a port that is
// only previewed.
std::optional<Host> host_for(const Daemon& d, const OrgId& org, const std::string& workspace, std::uint16_t port,
                             const std::optional<std::string>& host) {
  if (!host || kyv_core::text::trim(*host).empty()) return std::nullopt;
  if (!d.ingress) {
    throw Error::invalid(
        "this server runs no ingress (kyv serve --ingress-http/--ingress-https/--ingress-tunnels): publish the port "
        "without a host and preview it through kyv");
  }
  std::string text(kyv_core::text::trim(*host));
  if (text == "default") {
    auto info = kyv_core::org::get(d.client, org);
    if (info.domains.empty()) {
      throw Error::invalid(
          "host default needs the org's domains (kyv org create --allow-domain); give a hostname, or auto");
    }
    std::string_view first = info.domains.front();
    if (first.starts_with("*.")) first.remove_prefix(2);
    text = fmt::format("{}-{}.{}", port, workspace, first);
  }
  auto route = extra::workspace_route(org, workspace, port, text, d.ingress->config().public_ip);
  d.ingress->check_extra(route);
  return Host{route.host, route.is_auto};
}

json stored(const workspace::PublishedPort& p) {
  json j = kyv_core::record::to_json_value(p);
  if (!j.contains("host")) j["host"] = nullptr;
  return j;
}

// The holder of a preview link: only a person, the local caller or a
// superadmin opens a browser.
preview::Holder holder_of(const Caller& caller) {
  if (caller.get<Caller::Local>()) return std::string("local");
  if (const auto* p = caller.get<Caller::Principal>()) {
    if (p->principal && !p->principal->kind.get<kyv_server::auth::PrincipalKind::Workspace>()) {
      return p->principal->user.id;
    }
  }
  if (caller.get<Caller::Superadmin>()) {
    if (auto source = caller.superadmin_source()) return *source;
  }
  throw Error::forbidden("a preview opens in a person's browser: sign in to kyv to open one");
}

}  // namespace

std::optional<kyv_core::net::IpAddr> workspace_address(const kyv_core::stack::controller::Snapshot& snap, const OrgId& org,
                                                const std::string& workspace,
                                                const std::optional<std::string>& subnet) {
  auto it = snap.instances.find(fmt::format("kyv-{}/{}", org.str(), workspace));
  if (it == snap.instances.end() || !it->second.ip || !subnet) return std::nullopt;
  auto ip = kyv_core::net::parse_ip(*it->second.ip);
  if (!ip || !std::holds_alternative<kyv_core::net::Ipv4Addr>(*ip)) return std::nullopt;
  if (!kyv_core::stack::controller::instances::in_subnet(*it->second.ip, *subnet)) return std::nullopt;
  return ip;
}

json view_port(const Daemon& d, const OrgId& org, const std::string& workspace, const workspace::PublishedPort& p) {
  json j = stored(p);
  j["preview_host"] = preview::label(org.str(), workspace, p.port);
  if (!p.host) return j;
  kyv_core::ingress::domain::Route route;
  try {
    route = extra::workspace_route(org, workspace, p.port, *p.host, std::nullopt);
  } catch (const Error&) {
    return j;
  }
  if (!d.ingress) return j;
  auto statuses = d.ingress->extra_status(route);
  j["url"] = nullptr;
  json domain = json::array();
  for (const auto& s : statuses) {
    if (s.url && j["url"].is_null()) j["url"] = *s.url;
    domain.push_back(s.serialize());
  }
  j["domain"] = std::move(domain);
  return j;
}

json list(const Daemon& d, const OrgId& org, const workspace::Workspace& w) {
  json ports = json::array();
  for (const auto& p : w.ports) ports.push_back(view_port(d, org, w.name, p));
  return json{{"org", org.str()},
              {"name", w.name},
              {"ports", std::move(ports)},
              {"ingress", d.ingress != nullptr},
              {"preview_domain", d.workspaces->previews().base().has_value()}};
}

json port_list(const Daemon& d, const WorkspaceArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  check(caller, org, "listing a workspace's ports", std::nullopt);
  const auto& store = d.workspaces->store();
  std::string name = workspaces::resolve_name(store, org, a.name);
  auto w = store.get(org, name);
  if (!w) throw Error::not_found_message(fmt::format("org {} has no workspace {}", org.str(), name));
  return list(d, org, *w);
}

json port_add(const Daemon& d, const PortAddArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  check(caller, org, "publishing a workspace port", a.port);
  const std::uint16_t port = a.port;
  auto& ws = *d.workspaces;
  std::string name = workspaces::resolve_name(ws.store(), org, a.name);
  std::lock_guard lock(ws.record_lock());
  auto w = workspaces::load(ws.store(), org, name);
  const std::string label = preview::label(org.str(), name, port);
  if (auto t = ws.previews().target(label); t && (t->org != org.str() || t->workspace != name)) {
    throw Error::invalid(fmt::format("preview host {} is taken by another workspace; pick another port", label));
  }
  auto host = host_for(d, org, name, port, a.host);
  const bool known = std::any_of(w.ports.begin(), w.ports.end(), [&](const auto& p) { return p.port == port; });
  if (!known && w.ports.size() >= kMaxPorts) {
    throw Error::invalid(fmt::format("a workspace publishes at most {} ports", kMaxPorts));
  }
  std::erase_if(w.ports, [&](const auto& p) { return p.port == port; });
  const std::string who = workspaces::creator(caller);
  workspace::PublishedPort entry;
  entry.port = port;
  if (host) entry.host = host->name;
  entry.auto_host = host && host->is_auto;
  entry.added_by = who;
  entry.added_at = kyv_core::stack::now_secs();
  w.ports.push_back(entry);
  std::stable_sort(w.ports.begin(), w.ports.end(), [](const auto& x, const auto& y) { return x.port < y.port; });
  ws.store().put(org, w);
  const std::string shown = host ? host->name : std::string(kPreviewOnly);
  ws.record(org, "workspace.port.added", name, who,
            fmt::format("workspace {}: port {} published ({}) by {}", name, port, shown, who),
            json{{"port", port}, {"host", host ? json(host->name) : json(nullptr)}});
  sync(d);
  return json{{"port", view_port(d, org, name, entry)},
              {"message", fmt::format("port {} of {} published ({})", port, name, shown)}};
}

json port_remove(const Daemon& d, const PortArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  check(caller, org, "unpublishing a workspace port", a.port);
  const std::uint16_t port = a.port;
  auto& ws = *d.workspaces;
  std::string name = workspaces::resolve_name(ws.store(), org, a.name);
  std::lock_guard lock(ws.record_lock());
  auto w = workspaces::load(ws.store(), org, name);
  if (std::erase_if(w.ports, [&](const auto& p) { return p.port == port; }) == 0) {
    throw Error::not_found_message(fmt::format("workspace {} does not publish port {}", name, port));
  }
  ws.store().put(org, w);
  const std::string who = workspaces::creator(caller);
  ws.record(org, "workspace.port.removed", name, who,
            fmt::format("workspace {}: port {} unpublished by {}", name, port, who), json{{"port", port}});
  sync(d);
  return json{{"ok", true}, {"message", fmt::format("port {} of {} unpublished", port, name)}};
}

json port_open(const Daemon& d, const PortOpenArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  check(caller, org, "opening a workspace port", a.port);
  const std::uint16_t port = a.port;
  auto holder = holder_of(caller);
  auto& ws = *d.workspaces;
  std::string name = workspaces::resolve_name(ws.store(), org, a.name);
  auto w = workspaces::load(ws.store(), org, name);
  if (std::none_of(w.ports.begin(), w.ports.end(), [&](const auto& p) { return p.port == port; })) {
    throw Error::not_found_message(
        fmt::format("workspace {} does not publish port {}: workspace_port_add first", name, port));
  }
  auto base = preview::base_for(ws.previews().base(), a.origin);
  const std::string label = preview::label(org.str(), name, port);
  if (!ws.previews().target(label)) sync(d);
  std::string token = ws.previews().mint(label, std::move(holder), kyv_core::stack::now_secs());
  std::string origin = base.url(label);
  return json{{"url", fmt::format("{}{}?token={}", origin, "/__kyv_preview", token)},
              {"origin", origin},
              {"expires_in", preview::kLinkSecs}};
}

void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  static const std::string add_description = fmt::format(
      "Publish a port of the workspace (a dev server). Every published port can be previewed through kyv "
      "(workspace_port_open). With `host` it is also served through the org's ingress like an app's domain, under "
      "the same allowlist, claims, certificates and Cloudflare Tunnel: a hostname, `default` (<port>-<workspace>.<the "
      "org's first domain>) or `auto` (a generated {} name). A host is public unless something like Cloudflare Access "
      "guards it. Publishing a port again replaces its host. Org members and above.",
      kyv_core::ingress::domain::kWildcardDns);
  const Hints change = Hints::write();
  add_workspace_tool(r, d, kWorkspacePortList,
                     {"List the workspace's ports",
                      "The ports the workspace publishes: each with its preview host, and its ingress hostname, URL "
                      "and state when it has one. Org members and above.",
                      Hints::read()},
                     port_list);
  add_workspace_tool(r, d, kWorkspacePortAdd, {"Publish a workspace port", add_description, change}, port_add);
  add_workspace_tool(r, d, kWorkspacePortRemove,
                     {"Unpublish a workspace port",
                      "Stop publishing a port: its ingress route and its previews end at once. Org members and above.",
                      change},
                     port_remove);
  add_workspace_tool(r, d, kWorkspacePortOpen,
                     {"Open a workspace port's preview",
                      "A one-time link (good for 60 seconds) that opens a published port's preview in the caller's "
                      "browser, on the preview's own origin behind kyv's sign-in. Needs kyv serve --preview-domain, or "
                      "`origin` naming a loopback kyv URL (the previews are then <port>-<workspace>-<org>.localhost). "
                      "Org members and above.",
                      change},
                     port_open);
}

void sync(const Daemon& d) {
  kyv_core::stack::controller::Snapshot snap;
  if (d.controller) snap = d.controller->snapshot();
  std::vector<kyv_core::ingress::domain::ExtraRoute> routes;
  preview::Targets targets;
  const auto& store = d.workspaces->store();
  for (const auto& org : store.orgs()) {
    if (d.servers && d.servers->placement(org)) continue;
    std::vector<workspace::Workspace> records;
    try {
      records = store.list(org);
    } catch (const Error&) {
      continue;
    }
    if (records.empty()) continue;
    std::optional<std::string> subnet;
    try {
      subnet = kyv_core::org::get(d.client, org).subnet;
    } catch (const Error&) {
      subnet.reset();
    }
    for (const auto& w : records) {
      auto address = workspace_address(snap, org, w.name, subnet);
      for (const auto& p : w.ports) {
        if (p.host) {
          try {
            routes.push_back({extra::workspace_route(org, w.name, p.port, *p.host, std::nullopt), address});
          } catch (const Error&) {
            // A hostname the ingress now refuses loses only its route.
          }
        }
        targets[preview::label(org.str(), w.name, p.port)] = preview::Target{org.str(), w.name, p.port, address};
      }
    }
  }
  if (d.ingress) d.ingress->set_extras(std::move(routes));
  d.workspaces->previews().set_targets(std::move(targets));
}

void start(const std::shared_ptr<const Daemon>& d) {
  struct Runner {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::unique_ptr<OwnedThread> thread;
  };
  auto runner = std::make_shared<Runner>();
  std::weak_ptr<const Daemon> weak = d;
  runner->thread = std::make_unique<OwnedThread>("kyv-ws-ports", [runner_weak = std::weak_ptr<Runner>(runner), weak] {
    for (;;) {
      if (auto daemon = weak.lock()) {
        try {
          sync(*daemon);
        } catch (const std::exception&) {
          // A pass that fails leaves the tables as the last one left them.
        }
      }
      auto r = runner_weak.lock();
      if (!r) return;
      std::unique_lock lock(r->mu);
      if (r->cv.wait_for(lock, std::chrono::seconds(10), [&] { return r->stop; })) return;
    }
  });
  d->workspaces->at_shutdown([runner](std::chrono::milliseconds bound) {
    {
      std::lock_guard lock(runner->mu);
      runner->stop = true;
    }
    runner->cv.notify_all();
    runner->thread->join_for(bound);
  });
}

}  // namespace kyv_daemon::daemon::workspaces::ports
