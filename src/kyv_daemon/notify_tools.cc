#include "kyv_daemon/notify_tools.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/record.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::notify {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
using kyv_apps::notify::Channel;
using kyv_apps::notify::Delivery;
using kyv_apps::notify::Notifier;
using kyv_apps::notify::Provider;
using kyv_apps::notify::Rule;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

json delivery_json(const Delivery& d) { return rec::to_json_value(d); }

const char* const kProviderText =
    "Where messages go, by `type`: {\"type\": \"webhook\", \"url_secret\": NAME, \"signing_secret\": NAME?} (JSON "
    "POST; with a signing secret, X-Kyv-Signature: sha256=HMAC of the body), {\"type\": \"slack\", \"url_secret\": "
    "NAME} (an incoming-webhook URL), {\"type\": \"discord\", \"url_secret\": NAME}, {\"type\": \"telegram\", "
    "\"token_secret\": NAME, \"chat_id\": \"-100...\"}, {\"type\": \"email\", \"host\", \"port\"?, \"tls\": "
    "\"starttls\"|\"tls\"|\"none\", \"username\"?, \"password_secret\"?, \"from\", \"to\": [..]}. Every URL, token "
    "and password is an org secret, named here (secret_create first), never a value.";

const char* const kRulesText =
    "Which events: a list of {\"events\": [glob, ...] (deploy.*, health.*, backup.*, job.*, cert.*, *.failed, *), "
    "\"projects\"?: [..], \"apps\"?: [..], \"stacks\"?: [..]}; any rule matching sends. Default: [{\"events\": "
    "[\"*\"]}].";

}  // namespace

template <bool Create>
const rec::Table<ChannelArgs<Create>>& ChannelArgs<Create>::table() {
  using A = ChannelArgs<Create>;
  static const rec::Table<A> t("ChannelArgs", [] {
    auto name = rec::field("name", &A::name).require().nonempty();
    name.description = Create ? "[a-z0-9-], starting with a letter, at most 40." : kChannelName;
    auto provider =
        rec::field("provider", &A::provider).schema_with(rec::Json{{"type", "object"}}).describe(kProviderText);
    if (Create) provider.required = true;
    auto enabled = rec::field("enabled", &A::enabled);
    enabled.description = Create ? "Default true. false: the channel is kept but sends nothing."
                                  : "false: the channel sends nothing until enabled again.";
    return std::vector<rec::Field<A>>{
        rec::field("org", &A::org), std::move(name), std::move(provider),
        rec::field("rules", &A::rules)
            .schema_with(rec::Json{{"type", "array"}, {"items", {{"type", "object"}}}})
            .describe(kRulesText),
        std::move(enabled)};
  }());
  return t;
}

template struct ChannelArgs<true>;
template struct ChannelArgs<false>;

const rec::Table<DeliveriesArgs>& DeliveriesArgs::table() {
  static const rec::Table<DeliveriesArgs> t(
      "DeliveriesArgs", {rec::field("name", &DeliveriesArgs::name).require().nonempty().describe(kChannelName),
                         rec::field("org", &DeliveriesArgs::org),
                         rec::field("limit", &DeliveriesArgs::limit).range(1, 50).describe("At most this many, newest first (default 50).")});
  return t;
}

const rec::Table<NotifySettingsArgs>& NotifySettingsArgs::table() {
  static const rec::Table<NotifySettingsArgs> t(
      "NotifySettingsArgs", {rec::field("allow_private_targets", &NotifySettingsArgs::allow_private_targets)
                                 .describe("Let channels reach loopback, private, link-local and CGNAT addresses (default false)."),
                             rec::field("org", &NotifySettingsArgs::org)});
  return t;
}

const rec::Table<MetricsArgs>& MetricsArgs::table() {
  static const rec::Table<MetricsArgs> t(
      "MetricsArgs",
      {rec::field("org", &MetricsArgs::org),
       rec::field("metric", &MetricsArgs::metric)
           .require()
           .words({"cpu", "memory", "net_rx", "net_tx", "disk_read", "disk_write"})
           .describe("cpu in percent of one core, memory in bytes, the others in bytes per second."),
       rec::field("app", &MetricsArgs::app).describe("An app: its service in its project environment's stack."),
       rec::field("stack", &MetricsArgs::stack).describe("Or a stack: all its instances, or those of `service`."),
       rec::field("service", &MetricsArgs::service).describe("With stack: one compose service's replicas."),
       rec::field("instance", &MetricsArgs::instance).describe("Or one instance by name, from instance_list."),
       rec::field("range", &MetricsArgs::range).describe("How far back from `to`, e.g. 1h, 24h, 7d (default 1h)."),
       rec::field("from", &MetricsArgs::from).describe("Unix seconds; overrides range."),
       rec::field("to", &MetricsArgs::to).describe("Unix seconds (default now)."),
       rec::field("step", &MetricsArgs::step).describe("Seconds per point (default: the tier's)."),
       rec::field("aggregate", &MetricsArgs::aggregate)
           .words({"sum", "avg", "max", "min"})
           .describe("Combine the instances bucket by bucket into one series (default: one series per instance).")});
  return t;
}

json channel_json(const Channel& c) { return rec::to_json_value(c); }

void register_tools(mcp::Registry& r, const Notifier& n, std::optional<kyv_core::metrics_history::History> metrics,
                    std::shared_ptr<const AppsPort> apps, kyv_core::clock::Clock& clock) {
  add_tool(r, kNotificationChannelCreate,
           {"Create a notification channel",
            "Add a notification channel to the org: a destination (webhook, Slack, Discord, Telegram, email) and "
            "rules choosing which events it hears about. Only the org's own events reach it. Its secrets must exist.",
            Hints::write()},
           [n](ChannelCreateArgs a, const Caller&) {
             auto org = arg_org(a.org);
             if (!a.provider) {
               throw Error::invalid("bad arguments: invalid type: null, expected internally tagged enum Provider");
             }
             Channel c;
             c.name = a.name;
             c.provider = std::move(*a.provider);
             c.rules = a.rules ? std::move(*a.rules) : std::vector<Rule>{Rule{}};
             c.enabled = a.enabled.value_or(true);
             return channel_json(n.create(org, std::move(c)));
           });

  add_tool(r, kNotificationChannelList,
           {"List notification channels",
            "The org's notification channels: provider (secret names, never values), rules, enabled, and each one's "
            "last delivery.",
            Hints::read()},
           [n](OrgArgs a, const Caller&) {
             auto org = arg_org(a.org);
             json out = json::array();
             for (const auto& c : n.list(org)) {
               json j = channel_json(c);
               j["last_delivery"] = nullptr;
               try {
                 auto ds = n.deliveries(org, c.name);
                 if (!ds.empty()) j["last_delivery"] = delivery_json(ds.front());
               } catch (const Error&) {
                 // One channel's log never fails the listing.
               }
               out.push_back(std::move(j));
             }
             return json{{"channels", std::move(out)}};
           });

  add_tool(r, kNotificationChannelGet, {"Get a notification channel", "One notification channel.", Hints::read()},
           [n](ChannelNamed a, const Caller&) { return channel_json(n.get(arg_org(a.org), a.name)); });

  add_tool(r, kNotificationChannelUpdate,
           {"Update a notification channel",
            "Change a notification channel: its provider, its rules (the list is replaced), or enabled. Fields left "
            "out are kept.",
            Hints::write()},
           [n](ChannelUpdateArgs a, const Caller&) {
             return channel_json(
                 n.update(arg_org(a.org), a.name, std::move(a.provider), std::move(a.rules), a.enabled));
           });

  add_tool(r, kNotificationChannelDelete,
           {"Delete a notification channel", "Remove a notification channel and its delivery log (its secrets stay).",
            Hints::destructive()},
           [n](ChannelNamed a, const Caller&) {
             n.remove(arg_org(a.org), a.name);
             return json{{"ok", true}};
           });

  add_tool(r, kNotificationTest,
           {"Test a notification channel",
            "Send a test message to a channel now (once, no retries) and report the outcome: status sent or failed, "
            "the HTTP status, the error. It is logged with the channel's deliveries.",
            Hints::write().open()},
           [n](ChannelNamed a, const Caller& caller) {
             return delivery_json(n.test(arg_org(a.org), a.name, caller_name(caller)));
           });

  add_tool(r, kNotificationDeliveries,
           {"Notification deliveries",
            "A channel's recent deliveries, newest first (the last 50): event kind and number, status (queued, "
            "retrying, sent, failed, dropped, skipped), attempts, HTTP status, error.",
            Hints::read()},
           [n](DeliveriesArgs a, const Caller&) {
             const std::uint64_t limit = a.limit.value_or(50);
             auto all = n.deliveries(arg_org(a.org), a.name);
             json out = json::array();
             for (std::size_t i = 0; i < all.size() && i < limit; ++i) out.push_back(delivery_json(all[i]));
             return json{{"deliveries", std::move(out)}};
           });

  add_tool(r, kNotificationSettings,
           {"Notification settings",
            "Server-wide notification settings (platform admins). allow_private_targets lets channels reach "
            "loopback, private (RFC 1918, ULA), link-local and CGNAT addresses, which are refused by default so a "
            "channel cannot reach into the host's network. Pass a field to change it; returns the settings.",
            Hints::write()},
           [n](NotifySettingsArgs a, const Caller& caller) {
             if (a.allow_private_targets) {
               const bool v = *a.allow_private_targets;
               n.set_settings(v);
               std::string l = fmt::format("kyv serve: notify: private targets {} by {}\n", v ? "allowed" : "refused",
                                           caller_name(caller));
               std::fwrite(l.data(), 1, l.size(), stderr);
               std::fflush(stderr);
             }
             return json{{"allow_private_targets", n.settings()}};
           });
  if (metrics) metrics_query_tool(r, std::move(*metrics), apps ? apps : AppsPort::none(), clock);
}

void metrics_query_tool(mcp::Registry& r, kyv_core::metrics_history::History metrics,
                        std::shared_ptr<const AppsPort> apps, kyv_core::clock::Clock& clock) {
  add_tool(r, kMetricsQuery,
           {"Query metrics history",
            "Metrics history of the org's instances for charts: cpu (percent of one core), memory (bytes), net_rx, "
            "net_tx, disk_read, disk_write (bytes per second). Choose an app, a stack (and service), or one "
            "instance. Kept 24 h at 10 s, 7 d at 1 min, 30 d at 10 min; `step` is widened to the tier that still "
            "holds `from`, and to at most 2000 points. With `aggregate` (sum, avg, max, min) the instances are "
            "combined bucket by bucket (a service's replicas); without, one series per instance. Points are [unix "
            "seconds, value].",
            Hints::read()},
           [metrics, apps, &clock](MetricsArgs a, const Caller&) {
             const auto org = arg_org(a.org);
             kyv_core::metrics_history::Query q;
             q.metric = a.metric;
             q.stack = a.stack;
             q.service = a.service;
             q.instance = a.instance;
             q.aggregate = a.aggregate;
             q.step = a.step;
             if (a.app) {
               if (a.stack || a.service) throw Error::invalid("app, or stack and service, not both");
               const AppInfo app = apps->get(org, *a.app);
               q.stack = kyv_apps::app::stack_name(app.project, app.environment);
               q.service = app.name;
             }
             const long long now = clock.unix_seconds();
             q.to = a.to ? *a.to : static_cast<std::uint64_t>(now > 0 ? now : 0) + 1;
             if (a.from) {
               q.from = *a.from;
             } else if (a.range) {
               const auto d = kyv_core::flex::parse_duration(*a.range);
               if (!d) throw Error::invalid(fmt::format("range: {}", d.error()));
               q.from = d->secs > q.to ? 0 : q.to - d->secs;
             } else {
               q.from = q.to > 3600 ? q.to - 3600 : 0;
             }
             if (q.from >= q.to) throw Error::invalid("from must be before to");
             return metrics.query(org, q).to_json();
           });
}

}  // namespace kyv_daemon::daemon::notify
