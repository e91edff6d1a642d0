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

template <bool Create>
const rec::Table<MonitorArgs<Create>>& MonitorArgs<Create>::table() {
  using A = MonitorArgs<Create>;
  static const rec::Table<A> t("MonitorArgs", [] {
    auto type = rec::field("type", &A::type, OrNull<std::string>{})
                    .words({"http", "tcp", "app", "service"})
                    .describe("http (a URL), tcp (host and port), app (an app by name: its served domain's public URL, "
                              "else its own endpoint; it follows the app), or service (a compose stack's service by "
                              "stack and service, followed the same way)");
    if (Create) type.required = true;
    return std::vector<rec::Field<A>>{
        rec::field("name", &A::name).require().nonempty().describe("[a-z0-9-], a letter first, at most 63."),
        rec::field("org", &A::org), std::move(type),
        rec::field("url", &A::url, OrNull<std::string>{}).describe("http: the URL (http:// or https://)."),
        rec::field("host", &A::host, OrNull<std::string>{}).describe("tcp: a host name or address."),
        rec::field("port", &A::port, OrNull<std::uint16_t>{}).range(1, 65535).describe("tcp: the port."),
        rec::field("app", &A::app, OrNull<std::string>{}).describe("app: the app's name."),
        rec::field("stack", &A::stack, OrNull<std::string>{}).describe("service: the compose stack's name."),
        rec::field("service", &A::service, OrNull<std::string>{}).describe("service: the stack's service."),
        rec::field("domain", &A::domain, OrNull<std::string>{})
            .describe("app, service: which of its domains (default: the first one served)."),
        rec::field("path", &A::path, OrNull<std::string>{})
            .describe("app, service: the path to request (default: the path the service's healthcheck requests over "
                      "HTTP, else the domain's path)."),
        rec::field("method", &A::method, OrNull<std::string>{}).words({"GET", "HEAD"}).describe("Default GET."),
        rec::field("expected_status", &A::expected_status, OrNull<std::string>{})
            .describe("Codes that count as up: 200-399 (default), 200,204, 200-299,301."),
        rec::field("keyword", &A::keyword, OrNull<std::string>{})
            .describe("The body (its first 256 KiB) must contain this."),
        rec::field("keyword_absent", &A::keyword_absent, OrNull<std::string>{})
            .describe("The body must not contain this."),
        rec::field("follow_redirects", &A::follow_redirects, OrNull<bool>{})
            .describe("Follow up to 5 redirects (default false: a 3xx is judged as is)."),
        rec::field("headers", &A::headers, OrNull<std::vector<kyv_apps::monitor::Header>>{})
            .schema_with(rec::Json{{"type", "array"}, {"items", {{"type", "object"}}}})
            .describe("Request headers: [{\"name\": \"Accept\", \"value\": \"text/html\"}, {\"name\": "
                      "\"CF-Access-Client-Secret\", \"secret\": \"CF_SECRET\"}]; a secret is an org secret's name, "
                      "read at check time."),
        rec::field("interval", &A::interval, OrNull<std::uint64_t>{})
            .range(30, 86400)
            .describe("Seconds between checks (default 60)."),
        rec::field("timeout", &A::timeout, OrNull<std::uint64_t>{})
            .range(1, 60)
            .describe("Seconds a check may take (default 10, under the interval)."),
        rec::field("failure_threshold", &A::failure_threshold, OrNull<std::uint32_t>{})
            .range(1, 10)
            .describe("Failed checks in a row that make it down (default 2)."),
        rec::field("recovery_threshold", &A::recovery_threshold, OrNull<std::uint32_t>{})
            .range(1, 10)
            .describe("Successful checks in a row that make it up again (default 2)."),
        rec::field("cert_expiry_days", &A::cert_expiry_days, OrNull<std::uint32_t>{})
            .range(0, 365)
            .describe("monitor.cert_expiring this many days before an HTTPS certificate expires (default 14, 0 "
                      "never)."),
        rec::field("paused", &A::paused, OrNull<bool>{})
            .describe("true: no checks run until monitor_resume (default false).")};
  }());
  return t;
}

template <bool Create>
json MonitorArgs<Create>::fields(bool with_name) const {
  json out = rec::to_json_value(*this);
  out.erase("org");
  if (!with_name) out.erase("name");
  return out;
}

template struct MonitorArgs<true>;
template struct MonitorArgs<false>;

const rec::Table<MonitorChecksArgs>& MonitorChecksArgs::table() {
  static const rec::Table<MonitorChecksArgs> t(
      "MonitorChecksArgs", {rec::field("name", &MonitorChecksArgs::name).require().nonempty().describe(kMonitorName),
                            rec::field("org", &MonitorChecksArgs::org),
                            rec::field("range", &MonitorChecksArgs::range)
                                .words({"1h", "24h", "7d", "30d", "90d"})
                                .describe("The span of history summed up, back from now (default 24h)."),
                            rec::field("limit", &MonitorChecksArgs::limit).range(1, 500).describe("How many of the newest raw checks come with it (default 100).")});
  return t;
}

const rec::Table<MonitorSettingsArgs>& MonitorSettingsArgs::table() {
  using A = MonitorSettingsArgs;
  static const rec::Table<A> t(
      "MonitorSettingsArgs",
      {rec::field("org", &A::org), rec::field("auto_monitors", &A::auto_monitors)
           .describe("Give every app and stack service with a served domain its own monitor (default true)."),
       rec::field("exclude_apps", &A::exclude_apps, OrNull<std::vector<std::string>>{})
           .describe("Names of apps that get no automatic monitor."),
       rec::field("exclude_services", &A::exclude_services, OrNull<std::vector<std::string>>{})
           .describe("<stack>/<service> names.")});
  return t;
}

namespace {

Monitor read_monitor(json value) {
  try {
    return rec::from_json_value<Monitor>(value);
  } catch (const Error& e) {
    if (const auto* j = e.get<kyv_core::error::Json>()) throw Error::invalid("bad arguments: " + j->error.description);
    throw Error::invalid("bad arguments: " + e.message());
  }
}

// A list of texts, refused with `message` when null.
std::vector<std::string> string_list(const json& v, const char* message) {
  if (!v.is_array()) throw Error::invalid(message);
  return v.get<std::vector<std::string>>();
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
  const Hints write = Hints::write().open();

  add_tool(r, kMonitorCreate,
           {"Create an uptime monitor",
            "Watch something users reach: an HTTP(S) URL (status range, keyword present or absent, headers from "
            "secrets, certificate expiry), a TCP port, or an app or a compose stack's service by reference (its "
            "served domain, or its own endpoint). Checked every interval from this daemon; a new monitor is pending "
            "(failures before its first success are not downtime) until its first success; failure_threshold "
            "failures in a row then make it down (monitor.down to notification channels), recovery_threshold "
            "successes up again (monitor.up, with the downtime). URLs a member types are held to the platform's "
            "address policy.",
            write},
           [m](MonitorCreateArgs a, const Caller&) {
             auto org = arg_org(a.org);
             auto created = m->create(org, read_monitor(a.fields(true)));
             return m->summary(org, created);
           });

  add_tool(r, kMonitorList,
           {"List uptime monitors",
            "The org's monitors with status (up, down, pending, paused; `never_up` when pending 30 min with only "
            "failures), last check, uptime over 24h/7d/30d, latency p50/p95 (24h), 24 hourly uptime bars and the "
            "last 30 latencies; `down` (how many are down), the org's recent incidents, and its settings "
            "(auto_monitors, exclude_apps, exclude_services).",
            Hints::read()},
           [m](OrgArgs a, const Caller&) { return m->overview(arg_org(a.org)); });

  add_tool(r, kMonitorGet,
           {"Get an uptime monitor", "One monitor as monitor_list shows it, with its last 20 incidents and checks.",
            Hints::read()},
           [m](MonitorNamed a, const Caller&) { return m->detail(arg_org(a.org), a.name); });

  add_tool(r, kMonitorUpdate,
           {"Update an uptime monitor",
            "Change a monitor's fields (others are kept; null puts one back to its default). The name and the auto "
            "flag (an app's or stack service's own) cannot change. Its check counts start afresh.",
            write},
           [m](MonitorUpdateArgs a, const Caller&) {
             auto org = arg_org(a.org);
             auto updated = m->update(org, a.name, a.fields(false));
             return m->summary(org, updated);
           });

  add_tool(r, kMonitorDelete,
           {"Delete an uptime monitor",
            "Remove a monitor and its history. Deleting an app's own monitor (app-<name>) adds the app to the org's "
            "exclude_apps, a stack service's (stack-<stack>-<service>) adds <stack>/<service> to exclude_services, "
            "so it does not come back.",
            Hints::destructive()},
           [m](MonitorNamed a, const Caller&) {
             auto removed = m->remove(arg_org(a.org), a.name);
             json out = json::object();
             out["excluded_app"] = removed.auto_ && removed.app ? json(*removed.app) : json(nullptr);
             out["excluded_service"] = removed.auto_ && removed.stack && removed.service
                                           ? json(fmt::format("{}/{}", *removed.stack, *removed.service))
                                           : json(nullptr);
             out["ok"] = true;
             return out;
           });

  for (bool paused : {true, false}) {
    add_tool(r, paused ? kMonitorPause : kMonitorResume,
             {paused ? "Pause an uptime monitor" : "Resume an uptime monitor",
              paused ? "Stop checking a monitor (its history stays)."
                     : "Check a paused monitor again, from the next second.",
              write},
             [m, paused](MonitorNamed a, const Caller&) {
               auto org = arg_org(a.org);
               auto updated = m->set_paused(org, a.name, paused);
               return m->summary(org, updated);
             });
  }

  add_tool(r, kMonitorChecks,
           {"Uptime monitor history",
            "A monitor's history over a range (1h, 24h default, 7d, 30d, 90d): buckets of [at, checks, ok, uptime %, "
            "p50, p95 ms], the uptime over the range, and the newest raw checks (limit, default 100, at most 500). "
            "Raw checks are kept 7 days, hourly rollups 90.",
            Hints::read()},
           [m](MonitorChecksArgs a, const Caller&) {
             return m->history(arg_org(a.org), a.name, a.range.value_or("24h"), a.limit.value_or(100));
           });

  add_tool(r, kMonitorSettings,
           {"Uptime monitor settings",
            "The org's monitoring settings: auto_monitors (every app and compose stack service with a served domain "
            "gets its own monitor, app-<name> or stack-<stack>-<service>; default true), exclude_apps (apps that do "
            "not) and exclude_services (stack services that do not, as <stack>/<service>). Pass a field to change "
            "it; returns the settings.",
            write},
           [m](MonitorSettingsArgs a, const Caller&) {
             auto org = arg_org(a.org);
             Settings s = m->settings(org);
             bool changed = false;
             if (a.auto_monitors) {
               s.auto_monitors = *a.auto_monitors;
               changed = true;
             }
             if (a.exclude_apps) {
               s.exclude_apps = string_list(*a.exclude_apps, "exclude_apps: a list of app names");
               changed = true;
             }
             if (a.exclude_services) {
               s.exclude_services = string_list(*a.exclude_services, "exclude_services: a list of <stack>/<service> names");
               changed = true;
             }
             if (changed) {
               m->set_settings(org, s);
               m->sync_auto(org);
             }
             return rec::to_json_value(s);
           });
}

}  // namespace kyv_daemon::daemon::monitors
