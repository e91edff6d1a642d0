#include "kyv/notify.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/data.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "kyv_daemon/notify_tools.h"

namespace kyv::notify {

using args::Arg;
using args::Command;
using kyv::data::kCall;
using kyv::data::s;
using kyv::data::with_org;
using kyv_core::error::Error;
using nlohmann::json;
namespace tools = kyv_daemon::daemon::notify;

namespace {

args::ParseError usage(args::ErrorKind kind, const std::string& message) {
  return args::usage_error(Cli::command(), kind, message);
}

std::optional<std::string> bool_value(std::string_view v) {
  if (v == "true" || v == "false") return std::nullopt;
  return fmt::format("invalid value '{}': expected true or false", v);
}

Command& rule_args(Command& c) {
  c.arg(Arg::option("events").list().delimiter(',').help(
      "Event kinds, globs, comma-separated: deploy.*,health.*,*.failed (default: every kind)"));
  c.arg(Arg::option("projects").long_name("app-project").list().help(
      "Only this app project's events (repeatable). (`--project` is the incus project everywhere.)"));
  c.arg(Arg::option("apps").long_name("app").list().help("Only this app's events (repeatable)"));
  c.arg(Arg::option("stacks").long_name("stack").list().help("Only this stack's events (repeatable)"));
  return c;
}

RuleArgs read_rules(const args::Matches& m) {
  return {m.list("events"), m.list("projects"), m.list("apps"), m.list("stacks")};
}

constexpr const char* kDestinations[] = {"webhook", "slack", "discord", "telegram", "smtp_host"};

json texts(const std::vector<std::string>& v) { return json(v); }

std::string joined_texts(const json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += ',';
    out += e.get<std::string>();
  }
  return out;
}

// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace

json RuleArgs::rule() const {
  return {{"events", events.empty() ? json::array({"*"}) : texts(events)},
          {"projects", texts(projects)},
          {"apps", texts(apps)},
          {"stacks", texts(stacks)}};
}

Command notify_command() {
  Command c("notify",
            "Notification channels of an org on the `kyv serve` daemon: webhook, Slack, Discord, Telegram, email "
            "(docs/guides/notifications.md)");
  c.subcommand_required();
  Command create("create", "Add a channel. One destination flag, plus filters (one rule)");
  create.arg(Arg::positional("name").required());
  auto dest = [&](const char* id, const char* value_name, const char* help) {
    Arg a = Arg::option(id).value_name(value_name).help(help);
    std::string long_name(id);
    std::replace(long_name.begin(), long_name.end(), '_', '-');
    a.long_name(long_name);
    for (const char* other : kDestinations) {
      if (std::string(other) != id) a.conflicts_with(other);
    }
    create.arg(std::move(a));
  };
  dest("webhook", "URL_SECRET", "A JSON POST to the URL held in this secret");
  dest("slack", "URL_SECRET", "A Slack incoming webhook URL held in this secret");
  dest("discord", "URL_SECRET", "A Discord webhook URL held in this secret");
  dest("telegram", "TOKEN_SECRET", "A Telegram bot token held in this secret (with --chat-id)");
  dest("smtp_host", "HOST", "Mail through this SMTP server (with --from and --to)");
  create.arg(Arg::option("signing_secret")
                 .long_name("signing-secret")
                 .value_name("SECRET")
                 .requires_arg("webhook")
                 .help("Webhook: sign bodies with the key in this secret (X-Kyv-Signature)"));
  create.arg(Arg::option("chat_id").long_name("chat-id").requires_arg("telegram"));
  create.arg(Arg::option("smtp_port").long_name("smtp-port")
                 .value_parser(args::whole<std::uint16_t>()).requires_arg("smtp_host"));
  create.arg(Arg::option("smtp_tls").long_name("smtp-tls").requires_arg("smtp_host").help("starttls (default), tls or none"));
  create.arg(Arg::option("smtp_user")
                 .long_name("smtp-user")
                 .requires_arg("smtp_host")
                 .requires_arg("smtp_password_secret"));
  create.arg(Arg::option("smtp_password_secret")
                 .long_name("smtp-password-secret")
                 .value_name("SECRET")
                 .requires_arg("smtp_user"));
  create.arg(Arg::option("from").requires_arg("smtp_host"));
  create.arg(Arg::option("to").list().requires_arg("smtp_host").help("A recipient (repeatable)"));
  rule_args(create);
  create.arg(Arg::flag("disabled").help("Create it disabled"));
  c.subcommand(std::move(create));
  c.subcommand(Command("ls", "List the org's channels with their last delivery").hidden_alias("list").arg(Arg::flag("json")));
  c.subcommand(Command("show", "One channel, as JSON")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("json").help("Accepted so scripts can pass --json everywhere; the output is always JSON")));
  Command update("update", "Change a channel: any rule flag replaces its rules with one rule");
  update.arg(Arg::positional("name").required());
  rule_args(update);
  update.arg(Arg::flag("enable").conflicts_with("disable"));
  update.arg(Arg::flag("disable"));
  c.subcommand(std::move(update));
  c.subcommand(Command("rm", "Remove a channel").hidden_alias("remove").arg(Arg::positional("name").required()));
  c.subcommand(Command("test", "Send a test message now and print the outcome").arg(Arg::positional("name").required()));
  c.subcommand(Command("deliveries", "A channel's recent deliveries, newest first")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::option("limit").short_name('n').default_value("20")
                            .value_parser(args::whole<std::uint32_t>()))
                   .arg(Arg::flag("json")));
  c.subcommand(Command("settings",
                       "Server-wide settings (platform admins): whether channels may reach loopback and private "
                       "addresses")
                   .arg(Arg::option("allow_private_targets")
                            .long_name("allow-private-targets")
                            .value_name("BOOL")
                            .value_parser(bool_value)));
  return c;
}

NotifyCmd read(const args::Matches& top) {
  const auto [s, m] = subcommand(top);
  if (s == "create") {
    Dest d;
    d.webhook = m.get("webhook");
    d.slack = m.get("slack");
    d.discord = m.get("discord");
    d.telegram = m.get("telegram");
    d.smtp_host = m.get("smtp_host");
    if (!d.webhook && !d.slack && !d.discord && !d.telegram && !d.smtp_host) {
      throw usage(args::ErrorKind::MissingRequired,
                  "the following required arguments were not provided:\n  "
                  "<--webhook <URL_SECRET>|--slack <URL_SECRET>|--discord <URL_SECRET>|--telegram <TOKEN_SECRET>|"
                  "--smtp-host <HOST>>");
    }
    d.signing_secret = m.get("signing_secret");
    d.chat_id = m.get("chat_id");
    d.smtp_port = args::number<std::uint16_t>(m.get("smtp_port"));
    d.smtp_tls = m.get("smtp_tls");
    d.smtp_user = m.get("smtp_user");
    d.smtp_password_secret = m.get("smtp_password_secret");
    d.from = m.get("from");
    d.to = m.list("to");
    return Create{required_value(m, "name"), std::move(d), read_rules(m), m.flag("disabled")};
  }
  if (s == "ls") return Ls{m.flag("json")};
  if (s == "show") return Show{required_value(m, "name"), m.flag("json")};
  if (s == "update") return Update{required_value(m, "name"), read_rules(m), m.flag("enable"), m.flag("disable")};
  if (s == "rm") return Rm{required_value(m, "name")};
  if (s == "test") return Test{required_value(m, "name")};
  if (s == "deliveries") {
    return Deliveries{required_value(m, "name"), *args::number<std::uint32_t>(m.get("limit").value_or("20")),
                      m.flag("json")};
  }
  if (s == "settings") {
    std::optional<bool> allow;
    if (auto v = m.get("allow_private_targets")) allow = *v == "true";
    return Settings{allow};
  }
  throw usage(args::ErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", s));
}

json provider(const Dest& d) {
  if (d.webhook) {
    json p = {{"type", "webhook"}, {"url_secret", *d.webhook}};
    if (d.signing_secret) p["signing_secret"] = *d.signing_secret;
    return p;
  }
  if (d.slack) return {{"type", "slack"}, {"url_secret", *d.slack}};
  if (d.discord) return {{"type", "discord"}, {"url_secret", *d.discord}};
  if (d.telegram) {
    if (!d.chat_id) throw Error::invalid("--telegram needs --chat-id");
    return {{"type", "telegram"}, {"token_secret", *d.telegram}, {"chat_id", *d.chat_id}};
  }
  if (d.smtp_host) {
    if (!d.from) throw Error::invalid("--smtp-host needs --from");
    if (d.to.empty()) throw Error::invalid("--smtp-host needs --to");
    json p = {{"type", "email"}, {"host", *d.smtp_host}, {"from", *d.from}, {"to", d.to},
              {"tls", d.smtp_tls.value_or("starttls")}};
    if (d.smtp_port) p["port"] = *d.smtp_port;
    if (d.smtp_user && d.smtp_password_secret) {
      p["username"] = *d.smtp_user;
      p["password_secret"] = *d.smtp_password_secret;
    }
    return p;
  }
  throw Error::invalid("give one destination");
}

std::string describe(const json& p) {
  const json& type = member(p, "type");
  if (!type.is_string()) return "";
  const std::string t = type.get<std::string>();
  auto text = [&](const char* key) { return member(p, key).is_string() ? member(p, key).get<std::string>() : std::string(); };
  if (t == "webhook" || t == "slack" || t == "discord") return t + " $" + text("url_secret");
  if (t == "telegram") return "telegram chat " + text("chat_id");
  if (t == "email") return "email " + joined_texts(member(p, "to")) + " via " + text("host");
  return t;
}

std::string events_of(const json& channel) {
  std::string out;
  for (const auto& summary : data::rule_summaries(member(channel, "rules"))) {
    if (!out.empty()) out += "; ";
    out += summary;
  }
  return out;
}

json create_args(const Create& c) {
  return {{"name", c.name}, {"provider", provider(c.dest)}, {"rules", json::array({c.rules.rule()})},
          {"enabled", !c.disabled}};
}

json update_args(const Update& c) {
  json args = {{"name", c.name}};
  if (c.rules.given()) args["rules"] = json::array({c.rules.rule()});
  if (c.enable || c.disable) args["enabled"] = c.enable;
  return args;
}

int notify(const std::optional<std::string>& org, const NotifyCmd& cmd, const apps::Call& call) {
  auto ask = [&]<class A>(Tool<A> tool, A args) {
    args.org = org;
    return call_via(call, tool, args, kCall);
  };
  // A channel's provider and rules are built as JSON, which the daemon
  // reads as the notifier's own records (read by the tools' record in the
  // tests).
  auto ask_json = [&](auto tool, json args) { return call_json_via(call, tool, with_org(org, std::move(args)), kCall); };
  if (const auto* c = std::get_if<Create>(&cmd)) {
    json ch = ask_json(tools::kNotificationChannelCreate, create_args(*c));
    note(fmt::format("created channel {}: {} for {} (`kyv notify test {}` sends a test)", c->name,
                     describe(member(ch, "provider")), events_of(ch), c->name));
    return 0;
  }
  if (const auto* c = std::get_if<Ls>(&cmd)) {
    json answer = ask(tools::kNotificationChannelList, {});
    if (c->json) {
      print_json(answer);
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"NAME", "ENABLED", "DESTINATION", "EVENTS", "LAST"}};
    for (const auto& ch : list_of(answer, "channels")) {
      const json& last = member(ch, "last_delivery");
      rows.push_back({s(member(ch, "name")), member(ch, "enabled").dump(), describe(member(ch, "provider")),
                      events_of(ch),
                      last.is_null() ? std::string("-")
                                     : fmt::format("{} {}", s(member(last, "kind")), s(member(last, "status")))});
    }
    table(rows);
    return 0;
  }
  if (const auto* c = std::get_if<Show>(&cmd)) {
    print_json(ask(tools::kNotificationChannelGet, {.name = c->name}));
    return 0;
  }
  if (const auto* c = std::get_if<Update>(&cmd)) {
    json ch = ask_json(tools::kNotificationChannelUpdate, update_args(*c));
    note(fmt::format("updated channel {}: {} for {}{}", c->name, describe(member(ch, "provider")), events_of(ch),
                     member(ch, "enabled") == false ? " (disabled)" : ""));
    return 0;
  }
  if (const auto* c = std::get_if<Rm>(&cmd)) {
    ask(tools::kNotificationChannelDelete, {.name = c->name});
    note(fmt::format("removed channel {}", c->name));
    return 0;
  }
  if (const auto* c = std::get_if<Test>(&cmd)) {
    json d = ask(tools::kNotificationTest, {.name = c->name});
    const std::string status = member(d, "status").is_string() ? member(d, "status").get<std::string>() : std::string();
    std::string http;
    if (auto code = unsigned_of(member(d, "http_status"))) http = fmt::format(" (HTTP {})", *code);
    if (member(d, "error").is_string()) {
      note(fmt::format("{}: {}{}: {}", c->name, status, http, member(d, "error").get<std::string>()));
    } else {
      note(fmt::format("{}: {}{}", c->name, status, http));
    }
    return status == "sent" ? 0 : 1;
  }
  if (const auto* c = std::get_if<Deliveries>(&cmd)) {
    const std::uint32_t limit = std::clamp<std::uint32_t>(c->limit, 1, 50);
    json answer = ask(tools::kNotificationDeliveries, {.name = c->name, .limit = limit});
    if (c->json) {
      print_json(answer);
      return 0;
    }
    std::vector<std::vector<std::string>> rows{{"ID", "KIND", "STATUS", "TRIES", "HTTP", "ERROR / SUMMARY"}};
    for (const auto& d : list_of(answer, "deliveries")) {
      std::string text;
      if (member(d, "error").is_string()) {
        text = member(d, "error").get<std::string>();
      } else if (member(d, "summary").is_string()) {
        text = member(d, "summary").get<std::string>();
      }
      auto code = unsigned_of(member(d, "http_status"));
      rows.push_back({s(member(d, "id")), s(member(d, "kind")), s(member(d, "status")), member(d, "attempts").dump(),
                      code ? std::to_string(*code) : std::string("-"), first_chars(text, 100)});
    }
    table(rows);
    return 0;
  }
  const auto& st = std::get<Settings>(cmd);
  print_json(ask(tools::kNotificationSettings, {.allow_private_targets = st.allow_private_targets}));
  return 0;
}

}  // namespace kyv::notify
