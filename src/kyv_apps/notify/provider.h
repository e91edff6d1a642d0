// Where and how a notification channel sends: the five provider kinds, their
// checks, the message a notification carries, its text, and the exact HTTP
// request of each kind that speaks HTTP. A provider holds the names of org
// secrets, never their values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/notify/smtp.h"
#include "kyv_core/net.h"
#include "kyv_core/record.h"

namespace kyv_apps::notify::provider {

using kyv_core::net::SendError;

struct Webhook {
  std::string url_secret;
  std::optional<std::string> signing_secret;
  bool operator==(const Webhook&) const = default;
  static const kyv_core::record::Table<Webhook>& table();
};
struct Slack {
  std::string url_secret;
  bool operator==(const Slack&) const = default;
  static const kyv_core::record::Table<Slack>& table();
};
struct Discord {
  std::string url_secret;
  bool operator==(const Discord&) const = default;
  static const kyv_core::record::Table<Discord>& table();
};
struct Telegram {
  std::string token_secret;
  std::string chat_id;
  bool operator==(const Telegram&) const = default;
  static const kyv_core::record::Table<Telegram>& table();
};
struct Email {
  std::string host;
  std::optional<std::uint16_t> port;
  smtp::SmtpTls tls = smtp::SmtpTls::Starttls;
  std::optional<std::string> username;
  std::optional<std::string> password_secret;
  std::string from;
  std::vector<std::string> to;
  bool operator==(const Email&) const = default;
  static const kyv_core::record::Table<Email>& table();
};

struct Provider {
  std::variant<Webhook, Slack, Discord, Telegram, Email> kind;
  bool operator==(const Provider&) const = default;

  // "webhook", "slack", "discord", "telegram" or "email".
  std::string_view type() const;
  // The org secrets the provider needs, in order.
  std::vector<std::string> secrets() const;
  // The first problem, or nothing. Reads no secret.
  std::optional<std::string> validate() const;
};

// The allowed chat hosts; the first of each is the one messages name.
inline const std::vector<std::string_view> kSlackHosts = {"hooks.slack.com"};
inline const std::vector<std::string_view> kDiscordHosts = {"discord.com", "discordapp.com", "ptb.discord.com",
                                                            "canary.discord.com"};
inline constexpr std::string_view kTelegramOrigin = "https://api.telegram.org";

// The target of a URL secret's value, held to the kind's service.
std::expected<kyv_core::net::Target, SendError> checked_url(const Provider& p, std::string_view url);

struct Message {
  std::string id;
  std::string org;
  std::string kind;
  std::string level;
  std::string stack;
  std::string service;
  std::optional<std::string> project;
  std::optional<std::string> instance;
  std::string message;
  std::optional<nlohmann::json> details;
  std::uint64_t at = 0;
  std::uint64_t seq = 0;
  bool test = false;

  // ORG/STACK, then /SERVICE when there is one.
  std::string subject() const;
  // The webhook body: members in declared order, empty ones left out.
  std::string body() const;
};

// "[kyv]{ test:} KIND SUBJECT".
std::string header_line(const Message& m);
std::string text(const Message& m);
std::string detail_lines(const Message& m);
// At most `max` characters (code points); a cut one ends in "…".
std::string cap(std::string_view s, std::size_t max);
// The first n characters (code points), uncut otherwise.
std::string first_chars(std::string_view s, std::size_t n);
std::string slack_escape(std::string_view s);

using SecretFn = std::function<std::expected<std::string, SendError>(const std::string& name)>;

// The request of one delivery; secrets are resolved in the kind's order.
std::expected<kyv_core::net::Request, SendError> request(const Provider& p, const Message& m,
                                                         const SecretFn& secret);

}  // namespace kyv_apps::notify::provider

namespace kyv_core::record {

// An object tagged by "type", the kind's members beside it.
template <>
struct Codec<kyv_apps::notify::provider::Provider> {
  static kyv_apps::notify::provider::Provider read(const Node& n, Reader& r);
  static Node write(const kyv_apps::notify::provider::Provider& v);
  static Json schema(Schema&) { return Json{{"type", "object"}}; }
};

}  // namespace kyv_core::record
