// `kyv notify`: an org's notification channels on the daemon, their rules,
// test messages and deliveries, and the server-wide settings. Secrets are
// passed by name only; the daemon reads their values when it sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"

namespace kyv::notify {

// The five destinations, one of which a new channel names.
struct DestOne {
  std::optional<std::string> webhook;
  std::optional<std::string> slack;
  std::optional<std::string> discord;
  std::optional<std::string> telegram;
  std::optional<std::string> smtp_host;
};
struct Dest : DestOne {
  std::optional<std::string> signing_secret;
  std::optional<std::string> chat_id;
  std::optional<std::uint16_t> smtp_port;
  std::optional<std::string> smtp_tls;
  std::optional<std::string> smtp_user;
  std::optional<std::string> smtp_password_secret;
  std::optional<std::string> from;
  std::vector<std::string> to;
};
struct RuleArgs {
  std::vector<std::string> events;
  std::vector<std::string> projects;
  std::vector<std::string> apps;
  std::vector<std::string> stacks;
  bool given() const { return !events.empty() || !projects.empty() || !apps.empty() || !stacks.empty(); }
  // {events (["*"] when none), projects, apps, stacks}.
  nlohmann::json rule() const;
};

struct Create {
  std::string name;
  Dest dest;
  RuleArgs rules;
  bool disabled = false;
};
struct Ls {
  bool json = false;
};
struct Show {
  std::string name;
  bool json = false;
};
struct Update {
  std::string name;
  RuleArgs rules;
  bool enable = false;
  bool disable = false;
};
struct Rm {
  std::string name;
};
struct Test {
  std::string name;
};
struct Deliveries {
  std::string name;
  std::uint32_t limit = 20;
  bool json = false;
};
struct Settings {
  std::optional<bool> allow_private_targets;
};
using NotifyCmd = std::variant<Create, Ls, Show, Update, Rm, Test, Deliveries, Settings>;

args::Command notify_command();
NotifyCmd read(const args::Matches& top);

// The provider object of a new channel; Invalid for a missing or
// incomplete destination.
nlohmann::json provider(const Dest& d);
// "webhook $SECRET", "telegram chat ID", "email TO via HOST", ...
std::string describe(const nlohmann::json& provider);
// The channel's rules, one summary each, joined by "; ".
std::string events_of(const nlohmann::json& channel);
// notification_channel_create's and notification_channel_update's
// arguments: the channel's name and each setting given.
nlohmann::json create_args(const Create& c);
nlohmann::json update_args(const Update& c);

int notify(const std::optional<std::string>& org, const NotifyCmd& cmd, const apps::Call& call = kyv::call_named);

}  // namespace kyv::notify
