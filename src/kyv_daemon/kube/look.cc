#include "kyv_daemon/kube/look.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/preview.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspace.h"
#include "kyv_server/history.h"

namespace kyv_daemon::daemon::kube::look {

namespace rec = kyv_core::record;
namespace ctl = kyv_core::stack::controller;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

json cpu_json(std::optional<float> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return static_cast<double>(*v);
}

template <class T>
json opt(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

bool project_of_org(const std::string& project, const OrgId& org) {
  if (project.size() < 4 || !project.starts_with("kyv-")) return false;
  std::string_view rest = std::string_view(project).substr(4);
  return OrgId::valid(rest) && rest == org.str();
}

kyv_core::sandbox::SandboxInfo info_of_labels(const std::map<std::string, std::string>& labels) {
  kyv_core::sandbox::SandboxInfo info;
  for (const auto& [k, v] : labels) info.config["user." + k] = v;
  return info;
}

constexpr const char* kKinds[] = {"app", "database", "stack", "tunnel", "workspace", "build", "sandbox"};

}  // namespace

std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

json Rows::row(const std::string& name, const std::string& status, const std::map<std::string, std::string>& labels,
               const kyv_core::metrics::InstanceSample* sample) const {
  const Replica* rep = nullptr;
  if (auto it = replicas.find(name); it != replicas.end()) rep = &it->second;
  const AppInfo* app = nullptr;
  bool preview = false;
  if (rep) {
    for (const auto& a : apps) {
      if (a.name != rep->service) continue;
      std::string stack;
      try {
        stack = kyv_apps::app::stack_name(a.project, a.environment);
      } catch (const Error&) {
        continue;
      }
      if (stack == rep->stack) {
        app = &a;
        break;
      }
      if (rep->stack.starts_with(a.project + "-") && kyv_apps::app::preview::is_pr_suffix(rep->stack)) {
        app = &a;
        preview = true;
        break;
      }
    }
  }
  std::string kind = kyv_daemon::workspace::kind_of(labels);
  if (kind == "replica") {
    if (rep && rep->stack == "kyv-tunnel") kind = "tunnel";
    else if (!app) kind = "stack";
    else if (app->database) kind = "database";
    else kind = "app";
  }
  json r = json::object();
  r["name"] = name;
  r["org"] = org.str();
  r["kind"] = kind;
  r["type"] = sample ? json(sample->kind) : json(nullptr);
  r["app"] = app ? json(app->name) : json(nullptr);
  r["project"] = app ? json(app->project) : json(nullptr);
  r["environment"] = app ? json(app->environment) : json(nullptr);
  r["preview"] = preview ? json(true) : json(nullptr);
  r["stack"] = rep ? json(rep->stack) : json(nullptr);
  r["service"] = rep ? json(rep->service) : json(nullptr);
  r["slot"] = rep ? json(rep->status.slot) : json(nullptr);
  r["revision"] = rep ? json(rep->status.rev) : json(nullptr);
  r["status"] = status;
  r["health"] = rep ? rep->status.health : std::string("none");
  r["in_rotation"] = rep ? json(rep->status.in_rotation) : json(nullptr);
  if (rep && rep->status.ip) r["ip"] = *rep->status.ip;
  else if (sample && sample->ip) r["ip"] = *sample->ip;
  else r["ip"] = nullptr;
  r["restarts"] = rep ? json(rep->status.restarts) : json(nullptr);
  const std::string created = sample ? sample->created_at : std::string();
  r["created_at"] = created;
  if (auto ms = kyv_server::history::rfc3339_ms(created)) {
    const std::int64_t secs = *ms / 1000;
    const std::int64_t n = static_cast<std::int64_t>(now);
    r["age_s"] = secs >= n ? 0 : n - secs;
  } else {
    r["age_s"] = nullptr;
  }
  if (rep && rep->status.cpu_pct) r["cpu_pct"] = cpu_json(rep->status.cpu_pct);
  else r["cpu_pct"] = sample ? cpu_json(sample->cpu_pct) : json(nullptr);
  if (rep && rep->status.mem_bytes) r["mem_bytes"] = *rep->status.mem_bytes;
  else r["mem_bytes"] = sample ? opt(sample->mem_bytes) : json(nullptr);
  r["image"] = sample ? json(sample->image) : json(nullptr);
  auto owner = labels.find("kyv.owner");
  r["owner"] = owner != labels.end() ? json(owner->second) : json(nullptr);
  auto exp = labels.find("kyv.expires_at");
  r["expires_at"] = exp != labels.end() ? opt(unsigned_decimal(exp->second)) : json(nullptr);
  return r;
}

void sort_rows(std::vector<json>& rows) {
  auto key = [](const json& r) {
    auto text = [&](const char* k, const char* none) {
      auto it = r.find(k);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string(none);
    };
    std::uint64_t slot = 0;
    if (auto it = r.find("slot"); it != r.end() && it->is_number_unsigned()) slot = it->get<std::uint64_t>();
    return std::make_tuple(text("stack", "~"), text("service", ""), slot, text("name", ""));
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
}

std::vector<json> rows_from(const Daemon& d, const Caller& caller, const OrgId& org,
                            const std::map<std::string, kyv_core::metrics::InstanceSample>& samples,
                            const std::vector<ctl::StackStatus>& stacks, std::uint64_t now) {
  Rows rs;
  rs.org = org;
  try {
    rs.apps = d.apps->list(org);
  } catch (const Error&) {
    rs.apps.clear();
  }
  for (const auto& st : stacks) {
    if (st.org != org.str()) continue;
    for (const auto& svc : st.services) {
      for (const auto& inst : svc.instances) rs.replicas[inst.name] = Replica{inst, st.name, svc.service};
    }
  }
  rs.now = now;
  std::vector<json> out;
  std::set<std::string> seen;
  for (const auto& [key, s] : samples) {
    if (!project_of_org(s.project, org)) continue;
    seen.insert(s.name);
    if (!d.reachable(caller, info_of_labels(s.labels))) continue;
    out.push_back(rs.row(s.name, s.status, s.labels, &s));
  }
  for (const auto& [name, rep] : rs.replicas) {
    if (seen.contains(name)) continue;
    out.push_back(rs.row(name, rep.status.status, {{"kyv.stack", ""}}, nullptr));
  }
  sort_rows(out);
  return out;
}

std::vector<json> rows(const Daemon& d, const Caller& caller, const OrgId& org,
                       const kyv_core::client::Client* incus) {
  std::map<std::string, kyv_core::metrics::InstanceSample> samples;
  std::vector<ctl::StackStatus> stacks;
  if (d.controller) {
    samples = d.controller->snapshot().instances;
    stacks = d.controller->list();
  }
  // What the sampler has not seen yet (an instance made since its last
  // pass) comes from incusd itself.
  if (incus) {
    std::set<std::string> sampled;
    for (const auto& [_, s] : samples) {
      if (project_of_org(s.project, org)) sampled.insert(s.name);
    }
    try {
      const auto listing = incus->get("/1.0/instances?recursion=1");
      kyv_core::metrics::Sampler fresh;
      for (auto& s : fresh.instances(listing, std::chrono::steady_clock::now())) {
        if (sampled.contains(s.name)) continue;
        s.project = org.project();
        const std::string key = s.project + "/" + s.name;
        samples.emplace(key, std::move(s));
      }
    } catch (const Error&) {
      // the snapshot alone, as when incusd is not asked
    }
  }
  return rows_from(d, caller, org, samples, stacks, now_secs());
}

namespace {

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool holds(const json& row, const char* key, const std::optional<std::string>& want) {
  if (!want) return true;
  auto it = row.find(key);
  return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == *want;
}

}  // namespace

const rec::Table<ListArgs>& ListArgs::table() {
  static const rec::Table<ListArgs> t(
      "ListArgs",
      {rec::field("org", &ListArgs::org), rec::field("app", &ListArgs::app).describe("Only this app's replicas."),
       rec::field("stack", &ListArgs::stack).describe("Only this stack's instances."),
       rec::field("service", &ListArgs::service).describe("Only the instances of this compose service."),
       rec::field("kind", &ListArgs::kind)
           .words({"app", "database", "stack", "tunnel", "workspace", "build", "sandbox"})
           .describe("Only the instances of this kind."),
       rec::field("status", &ListArgs::status).describe("Running, Stopped, ...")});
  return t;
}

const rec::Table<GetArgs>& GetArgs::table() {
  static const rec::Table<GetArgs> t(
      "GetArgs", {rec::field("org", &GetArgs::org),
                  rec::field("name", &GetArgs::name).require().nonempty().describe(kInstanceName),
                  rec::field("history", &GetArgs::history).range(1, 200).describe("History rows to return (default 25).")});
  return t;
}

const rec::Table<LogsArgs>& LogsArgs::table() {
  static const rec::Table<LogsArgs> t(
      "LogsArgs", {rec::field("name", &LogsArgs::name).require().nonempty().describe(kAppName),
                   rec::field("org", &LogsArgs::org),
                   rec::field("replica", &LogsArgs::replica).minimum(1).describe("One replica's slot."),
                   rec::field("tail", &LogsArgs::tail).range(1, 5000).describe("Lines per replica (default 200)."),
                   rec::field("since", &LogsArgs::since).describe("A duration back from now (10m, 2h) or an RFC 3339 time.")});
  return t;
}

const rec::Table<TopArgs>& TopArgs::table() {
  static const rec::Table<TopArgs> t("TopArgs", {rec::field("name", &TopArgs::name).require().nonempty().describe(kAppName),
                                                 rec::field("org", &TopArgs::org),
                                                 rec::field("history", &TopArgs::history).describe("Add each replica's recent CPU samples (default false).")});
  return t;
}

const rec::Table<EventsArgs>& EventsArgs::table() {
  static const rec::Table<EventsArgs> t(
      "EventsArgs", {rec::field("name", &EventsArgs::name).require().nonempty().describe(kAppName), rec::field("org", &EventsArgs::org),
                     rec::field("since", &EventsArgs::since).describe("The last seq seen: only later events (default: from the oldest kept)."),
                     rec::field("limit", &EventsArgs::limit).range(1, 1000).describe("At most this many, the latest (default 100)."),
                     rec::field("stack_wide", &EventsArgs::stack_wide).describe("Add the events of the app's whole stack (default false).")});
  return t;
}

json instance_list(const DaemonRef& d, const ListArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  const auto client = d->oc(org.str());
  if (a.kind && std::find(std::begin(kKinds), std::end(kKinds), *a.kind) == std::end(kKinds)) {
    throw Error::invalid(fmt::format("kind is one of {}", fmt::join(kKinds, ", ")));
  }
  json kept = json::array();
  for (auto& r : rows(*d, caller, org, &client)) {
    if (!holds(r, "app", a.app) || !holds(r, "stack", a.stack) || !holds(r, "service", a.service) ||
        !holds(r, "kind", a.kind)) {
      continue;
    }
    if (a.status) {
      auto it = r.find("status");
      if (it == r.end() || !it->is_string() || !equal_ascii_case(it->get_ref<const std::string&>(), *a.status)) continue;
    }
    kept.push_back(std::move(r));
  }
  const std::size_t count = kept.size();
  return json{{"org", org.str()}, {"count", count}, {"instances", std::move(kept)}};
}

json instance_get(const DaemonRef& d, const GetArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  const auto client = d->oc(org.str());
  auto [sandbox, info] = d->reach(caller, client, a.name);
  json out;
  auto find = [&](std::vector<json> all) {
    for (auto& r : all) {
      auto it = r.find("name");
      if (it != r.end() && *it == json(a.name)) {
        out = std::move(r);
        return;
      }
    }
  };
  find(rows(*d, caller, org));
  // Made since the sampler's last pass: incusd has its row.
  if (out.is_null()) find(rows(*d, caller, org, &client));
  if (out.is_null()) out = json{{"name", a.name}, {"org", org.str()}};

  const auto labels = labels_of(info);
  std::set<std::string> env_names;
  json volumes = json::array();
  json ports = nullptr;
  json domains = json::array();
  std::vector<std::string> managed;
  auto stack = stack_label(labels);
  auto service = labels.find("kyv.service");
  if (stack && service != labels.end() && d->controller) {
    const std::string key = kyv_core::stack::qualified(org, *stack);
    try {
      auto def = d->controller->definition(key);
      const auto& spec = def.service(service->second);
      for (const auto& [k, v] : spec.environment.vars) env_names.insert(k);
      for (const auto& [k, v] : spec.environment.env_secrets) env_names.insert(k);
      for (const auto& [k, v] : spec.environment.file_secrets) env_names.insert(k + "_FILE");
      volumes = rec::to_json_value(spec.volumes);
      ports = rec::to_json_value(spec.ports);
      for (const auto& s : spec.secrets) {
        const std::string& text = s.target ? *s.target : s.source;
        managed.push_back(!text.empty() && text.front() == '/' ? text : fmt::format("/run/secrets/{}", text));
      }
      for (const auto& [var, secret] : spec.environment.file_secrets) managed.push_back("/run/secrets/" + secret);
      out["image"] = def.instance_image(service->second, spec.image);
      out["resources"] = json{{"cpus", opt(spec.cpus)}, {"memory", opt(spec.mem_limit)}};
      try {
        auto app = d->apps->get(org, service->second);
        for (const auto& f : app.files) managed.push_back(f.path);
      } catch (const Error&) {
        // no app of that name
      }
    } catch (const Error&) {
      // the stack or its service is gone
    }
    try {
      auto st = d->controller->status(key);
      for (const auto& svc : st.services) {
        if (svc.service != service->second) continue;
        const auto rot = out.find("in_rotation");
        const bool routed = rot != out.end() && rot->is_boolean() && rot->get<bool>();
        for (auto dom : svc.domains) {
          if (dom.is_object()) dom["routed_to_this"] = routed;
          domains.push_back(std::move(dom));
        }
        json published = json::array();
        for (const auto& p : svc.ports)
          published.push_back(json{{"listen", p.listen}, {"target", p.target}, {"backends", p.backends}});
        out["published_ports"] = std::move(published);
        for (const auto& inst : svc.instances) {
          if (inst.name != a.name) continue;
          out["last_probe"] = inst.last_probe;
          json hist = json::array();
          for (float f : inst.cpu_history) hist.push_back(cpu_json(f));
          out["cpu_history"] = std::move(hist);
          out["disk_bytes"] = opt(inst.disk_bytes);
          break;
        }
        break;
      }
    } catch (const Error&) {
      // not running
    }
  }
  for (const auto& [k, v] : info.config) {
    if (k.starts_with("environment.")) env_names.insert(k.substr(12));
  }
  json shown = json::object();
  for (const auto& [k, v] : labels) {
    if (!k.starts_with("kyv.create-token")) shown[k] = v;
  }
  json limits = json::object();
  for (const auto& [k, v] : info.config) {
    if (k.starts_with("limits.")) limits[k.substr(7)] = v;
  }
  json devices = json::array();
  for (const auto& [name, props] : info.devices) {
    json dev = {{"name", name}};
    for (const char* p : {"type", "path", "source", "pool", "listen", "connect", "size", "readonly"}) {
      if (auto it = props.find(p); it != props.end()) dev[p] = it->second;
    }
    devices.push_back(std::move(dev));
  }
  out["labels"] = std::move(shown);
  out["config_limits"] = std::move(limits);
  out["env_names"] = env_names;
  out["volumes"] = std::move(volumes);
  out["ports"] = std::move(ports);
  out["devices"] = std::move(devices);
  out["domains"] = std::move(domains);
  out["managed_files"] = managed;
  out["profiles"] = info.profiles;
  out["instance_type"] = info.type;

  std::uint64_t limit = a.history.value_or(25);
  limit = std::clamp<std::uint64_t>(limit, 1, 200);
  if (!d->audit) {
    out["history"] = json::array();
  } else {
    try {
      kyv_server::history::HistoryQuery q;
      q.org = org.str();
      q.object = a.name;
      q.exact = true;
      q.source = "controller,incus,marker";
      q.limit = limit;
      auto page = d->audit->timeline(q, std::vector<std::string>{org.str()},
                                     kyv_server::audit::Visibility::only({org.str()}));
      json items = json::array();
      for (const auto& item : page.items) items.push_back(json(item.to_json()));
      out["history"] = std::move(items);
    } catch (const Error& e) {
      out["history"] = json{{"error", e.message()}};
    }
  }
  return out;
}

json app_logs(const DaemonRef& d, const LogsArgs& a, const Caller&) {
  const OrgId org = arg_org(a.org);
  auto svc = app_service(*d, org, a.name);
  if (a.replica) {
    bool found = false;
    for (const auto& i : svc.service.instances) found = found || i.slot == *a.replica;
    if (!found) throw Error::not_found(fmt::format("replica {} of {}", *a.replica, a.name));
  }
  std::optional<std::int64_t> cutoff;
  if (a.since) cutoff = since_cutoff(*a.since);
  std::uint64_t tail = a.tail.value_or(200);
  tail = std::clamp<std::uint64_t>(tail, 1, 5000);
  auto logs = d->controller->logs(svc.stack, a.name, a.replica, cutoff ? 5000 : tail);
  const bool applied = window_logs(logs, cutoff, tail);
  json replicas = json::object();
  for (const auto& i : svc.service.instances) replicas[i.name] = i.slot;
  json out = {{"app", a.name}, {"logs", logs}, {"replicas", std::move(replicas)}};
  if (auto failed = d->controller->last_failure(svc.stack, a.name, false)) {
    out["last_failed_attempt"] = json(failed->to_json());
  }
  if (!applied) {
    out["note"] =
        "since could not be applied to every replica: an OCI image's console log has no timestamps, so all of its "
        "tail is shown";
  }
  return out;
}

json app_top(const DaemonRef& d, const TopArgs& a, const Caller&) {
  const OrgId org = arg_org(a.org);
  auto svc = app_service(*d, org, a.name);
  auto snap = d->controller->snapshot();
  json replicas = json::array();
  float cpu_total = 0;
  std::uint64_t mem_total = 0;
  const std::string project = fmt::format("kyv-{}", org.str());
  for (const auto& i : svc.service.instances) {
    const kyv_core::metrics::InstanceSample* sample = nullptr;
    if (auto it = snap.instances.find(project + "/" + i.name); it != snap.instances.end()) sample = &it->second;
    json r = {{"cpu_pct", cpu_json(i.cpu_pct)},
              {"disk_bytes", opt(i.disk_bytes)},
              {"health", i.health},
              {"in_rotation", i.in_rotation},
              {"instance", i.name},
              {"mem_bytes", opt(i.mem_bytes)},
              {"net_rx_bytes", sample ? opt(sample->net_rx_bytes) : json(nullptr)},
              {"net_tx_bytes", sample ? opt(sample->net_tx_bytes) : json(nullptr)},
              {"replica", i.slot},
              {"status", i.status}};
    if (a.history) {
      json hist = json::array();
      for (float f : i.cpu_history) hist.push_back(cpu_json(f));
      r["cpu_history"] = std::move(hist);
    }
    cpu_total += i.cpu_pct.value_or(0.0f);
    mem_total += i.mem_bytes.value_or(0);
    replicas.push_back(std::move(r));
  }
  json limits = nullptr;
  if (svc.app.resources) limits = json{{"cpus", opt(svc.app.resources->cpus)}, {"memory", opt(svc.app.resources->memory)}};
  const std::size_t count = svc.service.instances.size();
  return json{{"app", a.name},
              {"limits", std::move(limits)},
              {"replicas", std::move(replicas)},
              {"sampled_at", snap.sampled_at},
              {"total", {{"cpu_pct", cpu_json(cpu_total)}, {"mem_bytes", mem_total}, {"replicas", count}}}};
}

json app_events(const DaemonRef& d, const EventsArgs& a, const Caller&) {
  const OrgId org = arg_org(a.org);
  auto app = d->apps->get(org, a.name);
  const std::string stack = kyv_core::stack::qualified(org, kyv_apps::app::stack_name(app.project, app.environment));
  std::uint64_t limit = std::clamp<std::uint64_t>(a.limit.value_or(100), 1, 1000);
  if (!d->controller) return json{{"app", a.name}, {"events", json::array()}, {"seq", 0}};
  // A `since` from before a restart of the daemon lies above the new
  // counter; resume_from maps it back.
  auto [seq, events] = d->controller->events(d->controller->resume_from(a.since), 1000);
  std::vector<const ctl::Event*> kept;
  for (const auto& e : events) {
    if (e.stack != stack) continue;
    if (e.service == a.name || (a.stack_wide && e.service.empty())) kept.push_back(&e);
  }
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(limit));
  json list = json::array();
  for (const auto* e : kept) list.push_back(json(e->to_json()));
  return json{{"app", a.name}, {"events", std::move(list)}, {"seq", seq}};
}

void register_tools(kyv_server::server::mcp::Registry& r, const DaemonRef& d, const tools::Ann&) {
  add(r, d, kInstanceList, "List instances",
      "Every instance kyv manages in the org, one row each (kubectl get pods): kind (app replica `app`, `database`, "
      "a compose service's `stack`, `tunnel`, `workspace`, `sandbox`, `build`), the owning app or stack and service, "
      "replica slot, revision, status, health (healthy, unhealthy, starting, none) and whether it is in rotation "
      "(receiving traffic), IP, restarts, age, CPU and memory now. Filter by app, stack, service, kind or status. "
      "instance_get describes one.",
      &instance_list);
  add(r, d, kInstanceGet, "Describe an instance",
      "One instance in full (kubectl describe pod): everything instance_list shows plus image and revision, resource "
      "limits, the names of its environment variables (never values), volumes and devices, ports, the domains its "
      "service serves and whether traffic reaches this replica, the last health probe, the files kyv delivers into "
      "it, labels, and its recent history (controller events, incus lifecycle events, restarts).",
      &instance_get);
  add(r, d, kAppLogs, "An app's logs",
      "Recent output of an app's replicas, by app name (kubectl logs deploy/NAME): all replicas, or one with "
      "`replica`. `tail` lines (default 200, at most 5000); `since` keeps lines newer than a duration like 10m or an "
      "RFC 3339 time (for system images; an OCI image's console log has no timestamps). A replaced replica's logs go "
      "with it, so there is no `previous`, except that a replica that failed to come up (a crash loop) leaves its "
      "last output as `last_failed_attempt` while the app is not converged; app_events and history_query say what "
      "happened.",
      &app_logs);
  add(r, d, kAppTop, "An app's resource use",
      "Per replica CPU (percent of one core), memory, disk and network counters now, and the totals, next to the "
      "app's limits (kubectl top pods). history=true adds each replica's recent CPU samples; metrics_query has the "
      "long history.",
      &app_top);
  add(r, d, kAppEvents, "An app's events",
      "The events about one app (kubectl get events --for): deploys, rollouts, health changes, restarts, newest "
      "last. `since` is the last seq you saw; stack_wide=true adds the events of its whole stack.",
      &app_events);
}

}  // namespace kyv_daemon::daemon::kube::look
