#include "kyv_daemon/monitor_tools.h"

#include <fmt/format.h>

#include "kyv_apps/notify.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::monitors {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using kyv_apps::monitor::Monitor;
using kyv_apps::monitor::Settings;
using kyv_apps::monitor::service::Monitors;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

std::string name_of(const json& args) {
  if (args.is_object()) {
    auto it = args.find("name");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  throw Error::invalid("name (the monitor) is required");
}

json fields(const json& args, bool without_name) {
  json out = json::object();
  if (!args.is_object()) return out;
  for (const auto& [k, v] : args.items()) {
    if (k == "org" || (without_name && k == "name")) continue;
    out[k] = v;
  }
  return out;
}

Monitor read_monitor(json value) {
  try {
    return rec::from_json_value<Monitor>(value);
  } catch (const Error& e) {
    if (const auto* j = e.get<kyv_core::error::Json>()) throw Error::invalid("bad arguments: " + j->error.description);
    throw Error::invalid("bad arguments: " + e.message());
  }
}

std::vector<std::string> string_list(const json& v, const char* message) {
  if (!v.is_array()) throw Error::invalid(message);
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) throw Error::invalid(message);
    out.push_back(e.get<std::string>());
  }
  return out;
}

json int_prop(int min, int max, const char* description) {
  return {{"type", "integer"}, {"minimum", min}, {"maximum", max}, {"description", description}};
}

json str_prop(const char* description) { return {{"type", "string"}, {"description", description}}; }

json props() {
  return {
      {"name", str_prop("[a-z0-9-], a letter first, at most 63.")},
      {"type",
       {{"type", "string"},
        {"enum", {"http", "tcp", "app", "service"}},
        {"description",
         "http (a URL), tcp (host and port), app (an app by name: its served domain's public URL, else its own "
         "endpoint; it follows the app), or service (a compose stack's service by stack and service, followed the "
         "same way)"}}},
      {"url", str_prop("http: the URL (http:// or https://).")},
      {"host", str_prop("tcp: a host name or address.")},
      {"port", int_prop(1, 65535, "tcp: the port.")},
      {"app", str_prop("app: the app's name.")},
      {"stack", str_prop("service: the compose stack's name.")},
      {"service", str_prop("service: the stack's service.")},
      {"domain", str_prop("app, service: which of its domains (default: the first one served).")},
      {"path", str_prop("app, service: the path to request (default: the path the service's healthcheck requests "
                        "over HTTP, else the domain's path).")},
      {"method", {{"type", "string"}, {"enum", {"GET", "HEAD"}}, {"description", "Default GET."}}},
      {"expected_status", str_prop("Codes that count as up: 200-399 (default), 200,204, 200-299,301.")},
      {"keyword", str_prop("The body (its first 256 KiB) must contain this.")},
      {"keyword_absent", str_prop("The body must not contain this.")},
      {"follow_redirects",
       {{"type", "boolean"}, {"description", "Follow up to 5 redirects (default false: a 3xx is judged as is)."}}},
      {"headers",
       {{"type", "array"},
        {"items", {{"type", "object"}}},
        {"description",
         "Request headers: [{\"name\": \"Accept\", \"value\": \"text/html\"}, {\"name\": \"CF-Access-Client-Secret\", "
         "\"secret\": \"CF_SECRET\"}]; a secret is an org secret's name, read at check time."}}},
      {"interval", int_prop(30, 86400, "Seconds between checks (default 60).")},
      {"timeout", int_prop(1, 60, "Seconds a check may take (default 10, under the interval).")},
      {"failure_threshold", int_prop(1, 10, "Failed checks in a row that make it down (default 2).")},
      {"recovery_threshold", int_prop(1, 10, "Successful checks in a row that make it up again (default 2).")},
      {"cert_expiry_days",
       int_prop(0, 365,
                "monitor.cert_expiring this many days before an HTTPS certificate expires (default 14, 0 never).")},
      {"paused", {{"type", "boolean"}}},
  };
}

}  // namespace

std::shared_ptr<Monitors> start(StartOptions options, std::shared_ptr<const kyv_apps::notify::Notifier> notifier) {
  kyv_apps::monitor::service::Options o;
  o.root = std::move(options.root);
  o.public_url = std::move(options.public_url);
  o.apps = options.apps;
  o.controller = options.controller;
  o.secrets = options.secrets;
  o.tls = options.tls;
  o.dialer = options.dialer;
  std::weak_ptr<const kyv_apps::notify::Notifier> weak = notifier;
  o.allow_private = [weak] {
    auto n = weak.lock();
    return n ? n->settings() : false;
  };
  auto m = std::make_shared<Monitors>(std::move(o));
  if (notifier) {
    std::weak_ptr<Monitors> wm = m;
    notifier->set_details(
        [wm](const kyv_core::org::OrgId& org, const kyv_apps::notify::Event& e) -> std::optional<json> {
          auto svc = wm.lock();
          if (!svc || !e.kind || e.kind->size() < 8 || !e.kind->starts_with("monitor.")) return std::nullopt;
          return svc->details(org, *e.kind, e.message);
        });
  }
  m->start();
  return m;
}

void register_tools(mcp::Registry& r, std::shared_ptr<Monitors> m) {
  const json read = {{"readOnlyHint", true}, {"openWorldHint", false}};
  const json write = {{"destructiveHint", false}, {"openWorldHint", true}};
  const json destructive = {{"destructiveHint", true}, {"openWorldHint", false}};
  const json name_only = {{"name", {{"type", "string"}}}};

  auto add = [&](mcp::Tool t) {
    std::string name = t.name;
    std::size_t before = r.tools.size();
    r.register_tool(std::move(t));
    if (r.tools.size() == before) throw Error::invalid(fmt::format("tool {} was refused", name));
  };

  add(mcp::Tool::make(
          "monitor_create",
          "Watch something users reach: an HTTP(S) URL (status range, keyword present or absent, headers from "
          "secrets, certificate expiry), a TCP port, or an app or a compose stack's service by reference (its served "
          "domain, or its own endpoint). Checked every interval from this daemon; a new monitor is pending (failures "
          "before its first success are not downtime) until its first success; failure_threshold failures in a row "
          "then make it down (monitor.down to notification channels), recovery_threshold successes up again "
          "(monitor.up, with the downtime). URLs a member types are held to the platform's address policy.",
          obj(props(), {"name", "type"}),
          [m](json args, const Caller&) {
            auto org = arg_org(args);
            auto f = fields(args, false);
            f.erase("auto");
            auto created = m->create(org, read_monitor(f));
            return m->summary(org, created);
          })
          .with_title("Create an uptime monitor")
          .with_annotations(write));

  add(mcp::Tool::make(
          "monitor_list",
          "The org's monitors with status (up, down, pending, paused; `never_up` when pending 30 min with only "
          "failures), last check, uptime over 24h/7d/30d, latency p50/p95 (24h), 24 hourly uptime bars and the last "
          "30 latencies; `down` (how many are down), the org's recent incidents, and its settings (auto_monitors, "
          "exclude_apps, exclude_services).",
          obj(json::object(), {}), [m](json args, const Caller&) { return m->overview(arg_org(args)); })
          .with_title("List uptime monitors")
          .with_annotations(read));

  add(mcp::Tool::make("monitor_get", "One monitor as monitor_list shows it, with its last 20 incidents and checks.",
                      obj(name_only, {"name"}),
                      [m](json args, const Caller&) {
                        auto org = arg_org(args);
                        return m->detail(org, name_of(args));
                      })
          .with_title("Get an uptime monitor")
          .with_annotations(read));

  add(mcp::Tool::make("monitor_update",
                      "Change a monitor's fields (others are kept; null puts one back to its default). The name and "
                      "the auto flag (an app's or stack service's own) cannot change. Its check counts start afresh.",
                      obj(props(), {"name"}),
                      [m](json args, const Caller&) {
                        auto org = arg_org(args);
                        auto name = name_of(args);
                        auto updated = m->update(org, name, fields(args, true));
                        return m->summary(org, updated);
                      })
          .with_title("Update an uptime monitor")
          .with_annotations(write));

  add(mcp::Tool::make(
          "monitor_delete",
          "Remove a monitor and its history. Deleting an app's own monitor (app-<name>) adds the app to the org's "
          "exclude_apps, a stack service's (stack-<stack>-<service>) adds <stack>/<service> to exclude_services, so "
          "it does not come back.",
          obj(name_only, {"name"}),
          [m](json args, const Caller&) {
            auto org = arg_org(args);
            auto removed = m->remove(org, name_of(args));
            json out = json::object();
            out["excluded_app"] = removed.auto_ && removed.app ? json(*removed.app) : json(nullptr);
            out["excluded_service"] = removed.auto_ && removed.stack && removed.service
                                          ? json(fmt::format("{}/{}", *removed.stack, *removed.service))
                                          : json(nullptr);
            out["ok"] = true;
            return out;
          })
          .with_title("Delete an uptime monitor")
          .with_annotations(destructive));

  for (bool paused : {true, false}) {
    add(mcp::Tool::make(paused ? "monitor_pause" : "monitor_resume",
                        paused ? "Stop checking a monitor (its history stays)."
                               : "Check a paused monitor again, from the next second.",
                        obj(name_only, {"name"}),
                        [m, paused](json args, const Caller&) {
                          auto org = arg_org(args);
                          auto updated = m->set_paused(org, name_of(args), paused);
                          return m->summary(org, updated);
                        })
            .with_title(paused ? "Pause an uptime monitor" : "Resume an uptime monitor")
            .with_annotations(write));
  }

  add(mcp::Tool::make(
          "monitor_checks",
          "A monitor's history over a range (1h, 24h default, 7d, 30d, 90d): buckets of [at, checks, ok, uptime %, "
          "p50, p95 ms], the uptime over the range, and the newest raw checks (limit, default 100, at most 500). Raw "
          "checks are kept 7 days, hourly rollups 90.",
          obj({{"name", {{"type", "string"}}},
               {"range", {{"type", "string"}, {"enum", {"1h", "24h", "7d", "30d", "90d"}}}},
               {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 500}}}},
              {"name"}),
          [m](json args, const Caller&) {
            auto org = arg_org(args);
            std::string range = "24h";
            std::uint64_t limit = 100;
            if (args.is_object()) {
              if (auto it = args.find("range"); it != args.end() && it->is_string()) range = it->get<std::string>();
              if (auto it = args.find("limit"); it != args.end() && it->is_number_integer() && !it->is_number_float()) {
                if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) limit = it->get<std::uint64_t>();
              }
            }
            return m->history(org, name_of(args), range, limit);
          })
          .with_title("Uptime monitor history")
          .with_annotations(read));

  add(mcp::Tool::make(
          "monitor_settings",
          "The org's monitoring settings: auto_monitors (every app and compose stack service with a served domain "
          "gets its own monitor, app-<name> or stack-<stack>-<service>; default true), exclude_apps (apps that do "
          "not) and exclude_services (stack services that do not, as <stack>/<service>). Pass a field to change it; "
          "returns the settings.",
          obj({{"auto_monitors", {{"type", "boolean"}}},
               {"exclude_apps", {{"type", "array"}, {"items", {{"type", "string"}}}}},
               {"exclude_services",
                {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "<stack>/<service> names."}}}},
              {}),
          [m](json args, const Caller&) {
            auto org = arg_org(args);
            Settings s = m->settings(org);
            bool changed = false;
            if (args.is_object()) {
              if (auto it = args.find("auto_monitors"); it != args.end() && it->is_boolean()) {
                s.auto_monitors = it->get<bool>();
                changed = true;
              }
              if (auto it = args.find("exclude_apps"); it != args.end()) {
                s.exclude_apps = string_list(*it, "exclude_apps: a list of app names");
                changed = true;
              }
              if (auto it = args.find("exclude_services"); it != args.end()) {
                s.exclude_services = string_list(*it, "exclude_services: a list of <stack>/<service> names");
                changed = true;
              }
            }
            if (changed) {
              m->set_settings(org, s);
              m->sync_auto(org);
            }
            return rec::to_json_value(s);
          })
          .with_title("Uptime monitor settings")
          .with_annotations(write));
}

}  // namespace kyv_daemon::daemon::monitors
