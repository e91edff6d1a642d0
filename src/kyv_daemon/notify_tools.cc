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

struct ChannelArgs {
  std::optional<std::string> org;
  std::string name;
  std::optional<Provider> provider;
  std::optional<std::vector<Rule>> rules;
  std::optional<bool> enabled;
  static const rec::Table<ChannelArgs>& create_table() {
    static const rec::Table<ChannelArgs> t(
        "ChannelArgs", {rec::field("org", &ChannelArgs::org), rec::field("name", &ChannelArgs::name).require(),
                        rec::field("provider", &ChannelArgs::provider).require(),
                        rec::field("rules", &ChannelArgs::rules), rec::field("enabled", &ChannelArgs::enabled)});
    return t;
  }
  static const rec::Table<ChannelArgs>& update_table() {
    static const rec::Table<ChannelArgs> t(
        "ChannelArgs", {rec::field("org", &ChannelArgs::org), rec::field("name", &ChannelArgs::name).require(),
                        rec::field("provider", &ChannelArgs::provider), rec::field("rules", &ChannelArgs::rules),
                        rec::field("enabled", &ChannelArgs::enabled)});
    return t;
  }
};

ChannelArgs read_with(const rec::Table<ChannelArgs>& table, const json& args) {
  rec::Reader r(rec::Road::JsonTree);
  try {
    try {
      return table.read(rec::json::from_value(args), r);
    } catch (const rec::Failure& f) {
      throw rec::to_error(f, rec::Road::JsonTree);
    }
  } catch (const Error& e) {
    if (const auto* j = e.get<kyv_core::error::Json>()) throw Error::invalid("bad arguments: " + j->error.description);
    throw Error::invalid("bad arguments: " + e.message());
  }
}

std::string name_of(const json& args) {
  if (args.is_object()) {
    auto it = args.find("name");
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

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

json channel_json(const Channel& c) { return rec::to_json_value(c); }

void register_tools(mcp::Registry& r, const Notifier& n, std::optional<kyv_core::metrics_history::History> metrics,
                    std::shared_ptr<const AppsPort> apps, kyv_core::clock::Clock& clock) {
  const json read = {{"readOnlyHint", true}, {"openWorldHint", false}};
  const json change = {{"destructiveHint", false}, {"openWorldHint", false}};
  const json remove = {{"destructiveHint", true}, {"openWorldHint", false}};
  const json reach = {{"destructiveHint", false}, {"openWorldHint", true}};
  const json provider_prop = {{"type", "object"}, {"description", kProviderText}};
  const json rules_prop = {{"type", "array"}, {"items", {{"type", "object"}}}, {"description", kRulesText}};
  const json name_only = {{"name", {{"type", "string"}}}};

  auto add = [&](mcp::Tool t) {
    std::string name = t.name;
    std::size_t before = r.tools.size();
    r.register_tool(std::move(t));
    if (r.tools.size() == before) throw Error::invalid(fmt::format("tool {} was refused", name));
  };

  add(mcp::Tool::make(
          "notification_channel_create",
          "Add a notification channel to the org: a destination (webhook, Slack, Discord, Telegram, email) and rules "
          "choosing which events it hears about. Only the org's own events reach it. Its secrets must exist.",
          obj({{"name", {{"type", "string"}, {"description", "[a-z0-9-], starting with a letter, at most 40."}}},
               {"provider", provider_prop},
               {"rules", rules_prop},
               {"enabled", {{"type", "boolean"}, {"description", "Default true."}}}},
              {"name", "provider"}),
          [n](json args, const Caller&) {
            auto org = arg_org(args);
            ChannelArgs a = read_with(ChannelArgs::create_table(), args);
            if (!a.provider) {
              throw Error::invalid("bad arguments: invalid type: null, expected internally tagged enum Provider");
            }
            Channel c;
            c.name = a.name;
            c.provider = std::move(*a.provider);
            c.rules = a.rules ? std::move(*a.rules) : std::vector<Rule>{Rule{}};
            c.enabled = a.enabled.value_or(true);
            return channel_json(n.create(org, std::move(c)));
          })
          .with_title("Create a notification channel")
          .with_annotations(change));

  add(mcp::Tool::make("notification_channel_list",
                      "The org's notification channels: provider (secret names, never values), rules, enabled, and "
                      "each one's last delivery.",
                      obj(json::object(), {}),
                      [n](json args, const Caller&) {
                        auto org = arg_org(args);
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
                      })
          .with_title("List notification channels")
          .with_annotations(read));

  add(mcp::Tool::make("notification_channel_get", "One notification channel.", obj(name_only, {"name"}),
                      [n](json args, const Caller&) {
                        auto org = arg_org(args);
                        return channel_json(n.get(org, name_of(args)));
                      })
          .with_title("Get a notification channel")
          .with_annotations(read));

  add(mcp::Tool::make("notification_channel_update",
                      "Change a notification channel: its provider, its rules (the list is replaced), or enabled. "
                      "Fields left out are kept.",
                      obj({{"name", {{"type", "string"}}},
                           {"provider", provider_prop},
                           {"rules", rules_prop},
                           {"enabled", {{"type", "boolean"}}}},
                          {"name"}),
                      [n](json args, const Caller&) {
                        auto org = arg_org(args);
                        ChannelArgs a = read_with(ChannelArgs::update_table(), args);
                        return channel_json(n.update(org, a.name, std::move(a.provider), std::move(a.rules),
                                                     a.enabled));
                      })
          .with_title("Update a notification channel")
          .with_annotations(change));

  add(mcp::Tool::make("notification_channel_delete",
                      "Remove a notification channel and its delivery log (its secrets stay).",
                      obj(name_only, {"name"}),
                      [n](json args, const Caller&) {
                        auto org = arg_org(args);
                        n.remove(org, name_of(args));
                        return json{{"ok", true}};
                      })
          .with_title("Delete a notification channel")
          .with_annotations(remove));

  add(mcp::Tool::make("notification_test",
                      "Send a test message to a channel now (once, no retries) and report the outcome: status sent or "
                      "failed, the HTTP status, the error. It is logged with the channel's deliveries.",
                      obj(name_only, {"name"}),
                      [n](json args, const Caller& caller) {
                        auto org = arg_org(args);
                        return delivery_json(n.test(org, name_of(args), caller_name(caller)));
                      })
          .with_title("Test a notification channel")
          .with_annotations(reach));

  add(mcp::Tool::make(
          "notification_deliveries",
          "A channel's recent deliveries, newest first (the last 50): event kind and number, status (queued, "
          "retrying, sent, failed, dropped, skipped), attempts, HTTP status, error.",
          obj({{"name", {{"type", "string"}}}, {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}}}},
              {"name"}),
          [n](json args, const Caller&) {
            auto org = arg_org(args);
            std::size_t limit = 50;
            if (args.is_object()) {
              auto it = args.find("limit");
              if (it != args.end() && it->is_number_unsigned()) limit = it->get<std::uint64_t>();
            }
            auto all = n.deliveries(org, name_of(args));
            json out = json::array();
            for (std::size_t i = 0; i < all.size() && i < limit; ++i) out.push_back(delivery_json(all[i]));
            return json{{"deliveries", std::move(out)}};
          })
          .with_title("Notification deliveries")
          .with_annotations(read));

  add(mcp::Tool::make(
          "notification_settings",
          "Server-wide notification settings (platform admins). allow_private_targets lets channels reach loopback, "
          "private (RFC 1918, ULA), link-local and CGNAT addresses, which are refused by default so a channel cannot "
          "reach into the host's network. Pass a field to change it; returns the settings.",
          obj({{"allow_private_targets", {{"type", "boolean"}}}}, {}),
          [n](json args, const Caller& caller) {
            if (args.is_object()) {
              auto it = args.find("allow_private_targets");
              if (it != args.end() && it->is_boolean()) {
                bool v = it->get<bool>();
                n.set_settings(v);
                std::string l = fmt::format("kyv serve: notify: private targets {} by {}\n",
                                            v ? "allowed" : "refused", caller_name(caller));
                std::fwrite(l.data(), 1, l.size(), stderr);
                std::fflush(stderr);
              }
            }
            return json{{"allow_private_targets", n.settings()}};
          })
          .with_title("Notification settings")
          .with_annotations(change));
  if (metrics) add(metrics_query_tool(std::move(*metrics), apps ? apps : AppsPort::none(), clock));
}

namespace {

struct MetricsArgs {
  std::optional<std::string> org;
  std::string metric;
  std::optional<std::string> app, stack, service, instance, range;
  std::optional<std::uint64_t> from, to;
  std::uint64_t step = 0;
  std::optional<std::string> aggregate;
  static const rec::Table<MetricsArgs>& table() {
    static const rec::Table<MetricsArgs> t(
        "MetricsArgs",
        {rec::field("org", &MetricsArgs::org), rec::field("metric", &MetricsArgs::metric).require(),
         rec::field("app", &MetricsArgs::app), rec::field("stack", &MetricsArgs::stack),
         rec::field("service", &MetricsArgs::service), rec::field("instance", &MetricsArgs::instance),
         rec::field("range", &MetricsArgs::range), rec::field("from", &MetricsArgs::from),
         rec::field("to", &MetricsArgs::to), rec::field("step", &MetricsArgs::step),
         rec::field("aggregate", &MetricsArgs::aggregate)});
    return t;
  }
};

MetricsArgs read_metrics_args(const json& args) {
  rec::Reader r(rec::Road::JsonTree);
  try {
    try {
      return MetricsArgs::table().read(rec::json::from_value(args), r);
    } catch (const rec::Failure& f) {
      throw rec::to_error(f, rec::Road::JsonTree);
    }
  } catch (const Error& e) {
    if (const auto* j = e.get<kyv_core::error::Json>()) throw Error::invalid("bad arguments: " + j->error.description);
    throw Error::invalid("bad arguments: " + e.message());
  }
}

}  // namespace

mcp::Tool metrics_query_tool(kyv_core::metrics_history::History metrics, std::shared_ptr<const AppsPort> apps,
                             kyv_core::clock::Clock& clock) {
  const json str = {{"type", "string"}};
  auto described = [](const char* type, const char* text) {
    return json{{"type", type}, {"description", text}};
  };
  auto bound = [](const char* text) { return json{{"type", "integer"}, {"minimum", 0}, {"description", text}}; };
  json props = {
      {"metric", {{"type", "string"}, {"enum", {"cpu", "memory", "net_rx", "net_tx", "disk_read", "disk_write"}}}},
      {"app", described("string", "An app: its service in its project environment's stack.")},
      {"stack", str},
      {"service", str},
      {"instance", str},
      {"range", described("string", "How far back from `to`, e.g. 1h, 24h, 7d (default 1h).")},
      {"from", bound("Unix seconds; overrides range.")},
      {"to", bound("Unix seconds (default now).")},
      {"step", bound("Seconds per point (default: the tier's).")},
      {"aggregate", {{"type", "string"}, {"enum", {"sum", "avg", "max", "min"}}}},
  };
  return mcp::Tool::make(
             "metrics_query",
             "Metrics history of the org's instances for charts: cpu (percent of one core), memory (bytes), net_rx, "
             "net_tx, disk_read, disk_write (bytes per second). Choose an app, a stack (and service), or one "
             "instance. Kept 24 h at 10 s, 7 d at 1 min, 30 d at 10 min; `step` is widened to the tier that still "
             "holds `from`, and to at most 2000 points. With `aggregate` (sum, avg, max, min) the instances are "
             "combined bucket by bucket (a service's replicas); without, one series per instance. Points are [unix "
             "seconds, value].",
             obj(std::move(props), {"metric"}),
             [metrics, apps, &clock](json args, const Caller&) {
               const auto org = arg_org(args);
               MetricsArgs a = read_metrics_args(args);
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
             })
      .with_title("Query metrics history")
      .with_annotations(json{{"readOnlyHint", true}, {"openWorldHint", false}});
}

}  // namespace kyv_daemon::daemon::notify
