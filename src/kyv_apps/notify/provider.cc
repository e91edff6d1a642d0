#include "kyv_apps/notify/provider.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record/message.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::notify::provider {

namespace record = kyv_core::record;
namespace net = kyv_core::net;
using kyv_core::text::quote;

const record::Table<Webhook>& Webhook::table() {
  static const record::Table<Webhook> t(
      "Webhook", {record::field("url_secret", &Webhook::url_secret).require(),
                  record::field("signing_secret", &Webhook::signing_secret)});
  return t;
}
const record::Table<Slack>& Slack::table() {
  static const record::Table<Slack> t("Slack", {record::field("url_secret", &Slack::url_secret).require()});
  return t;
}
const record::Table<Discord>& Discord::table() {
  static const record::Table<Discord> t("Discord", {record::field("url_secret", &Discord::url_secret).require()});
  return t;
}
const record::Table<Telegram>& Telegram::table() {
  static const record::Table<Telegram> t(
      "Telegram", {record::field("token_secret", &Telegram::token_secret).require(),
                   record::field("chat_id", &Telegram::chat_id).require()});
  return t;
}
const record::Table<Email>& Email::table() {
  static const record::Table<Email> t(
      "Email", {record::field("host", &Email::host).require(), record::field("port", &Email::port),
                record::field("tls", &Email::tls,
                              [](const record::Node& n, record::Reader& r) {
                                // Null stands for an absent member, as for the other optional ones.
                                if (r.is_null(n)) return smtp::SmtpTls::Starttls;
                                return record::Codec<smtp::SmtpTls>::read(n, r);
                              }),
                record::field("username", &Email::username),
                record::field("password_secret", &Email::password_secret),
                record::field("from", &Email::from).require(), record::field("to", &Email::to).require().keep_empty()});
  return t;
}

std::string_view Provider::type() const {
  static constexpr std::string_view kNames[] = {"webhook", "slack", "discord", "telegram", "email"};
  return kNames[kind.index()];
}

std::vector<std::string> Provider::secrets() const {
  std::vector<std::string> out;
  if (const auto* w = std::get_if<Webhook>(&kind)) {
    out.push_back(w->url_secret);
    if (w->signing_secret) out.push_back(*w->signing_secret);
  } else if (const auto* s = std::get_if<Slack>(&kind)) {
    out.push_back(s->url_secret);
  } else if (const auto* d = std::get_if<Discord>(&kind)) {
    out.push_back(d->url_secret);
  } else if (const auto* t = std::get_if<Telegram>(&kind)) {
    out.push_back(t->token_secret);
  } else if (const auto* e = std::get_if<Email>(&kind)) {
    if (e->password_secret) out.push_back(*e->password_secret);
  }
  return out;
}

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool chat_id_ok(std::string_view id) {
  if (!id.empty() && id.front() == '@') {
    auto name = id.substr(1);
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
  }
  if (!id.empty() && id.front() == '-') id.remove_prefix(1);
  return digits(id);
}

bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> Provider::validate() const {
  for (const auto& name : secrets()) {
    try {
      kyv_core::secrets::validate_name(name);
    } catch (const kyv_core::error::Error& e) {
      return e.message();
    }
  }
  if (const auto* t = std::get_if<Telegram>(&kind)) {
    if (!chat_id_ok(t->chat_id)) {
      return fmt::format("chat_id {}: a numeric chat id or an @channel name", quote(t->chat_id));
    }
  }
  if (const auto* e = std::get_if<Email>(&kind)) {
    bool host_ok = !e->host.empty() && std::all_of(e->host.begin(), e->host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':';
    });
    if (!host_ok) return fmt::format("host {} is not a host name", quote(e->host));
    if (e->port && *e->port == 0) return "port 0";
    if (auto c = smtp::check_address(e->from); !c) return c.error().message;
    if (e->to.empty() || e->to.size() > 20) return "email needs 1 to 20 recipients in `to`";
    for (const auto& t : e->to) {
      if (auto c = smtp::check_address(t); !c) return c.error().message;
    }
    if (e->username.has_value() != e->password_secret.has_value()) {
      return "email: username and password_secret go together";
    }
    if (e->username && has_control(*e->username)) return "email: a control character in username";
  }
  return std::nullopt;
}

std::expected<net::Target, SendError> checked_url(const Provider& p, std::string_view url) {
  auto t = net::parse_url(url);
  if (!t) return std::unexpected(SendError{fmt::format("{} URL: {}", p.type(), t.error()), false});
  const std::vector<std::string_view>* hosts = nullptr;
  std::string_view prefix;
  if (std::holds_alternative<Slack>(p.kind)) {
    hosts = &kSlackHosts;
    prefix = "/services/";
  } else if (std::holds_alternative<Discord>(p.kind)) {
    hosts = &kDiscordHosts;
    prefix = "/api/webhooks/";
  }
  if (hosts) {
    bool ok = t->tls && t->port == 443 && std::find(hosts->begin(), hosts->end(), t->host) != hosts->end() &&
              t->path.starts_with(prefix);
    if (!ok) {
      return std::unexpected(SendError{
          fmt::format("a {} URL must be https://{}{}...; this one is for {}", p.type(), hosts->front(), prefix,
                      t->host),
          false});
    }
  }
  return *t;
}

std::string Message::subject() const {
  std::string s = org + "/" + stack;
  if (!service.empty()) s += "/" + service;
  return s;
}

std::string Message::body() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["org"] = org;
  j["kind"] = kind;
  j["level"] = level;
  j["stack"] = stack;
  if (!service.empty()) j["service"] = service;
  if (project) j["project"] = *project;
  if (instance) j["instance"] = *instance;
  j["message"] = message;
  if (details) j["details"] = nlohmann::ordered_json::parse(details->dump());
  j["at"] = at;
  j["seq"] = seq;
  j["test"] = test;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string header_line(const Message& m) {
  return fmt::format("[kyv]{} {} {}", m.test ? " test:" : "", m.kind, m.subject());
}

std::string detail_lines(const Message& m) {
  std::string out;
  if (!m.details || !m.details->is_object()) return out;
  const auto& d = *m.details;
  if (auto it = d.find("latency_ms"); it != d.end() && it->is_number_integer() &&
                                      (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
    out += fmt::format("\nlatency: {} ms", it->dump());
  }
  if (auto it = d.find("via"); it != d.end() && it->is_string() && it->get<std::string>() != "public") {
    out += "\nchecked: ";
    out += it->get_ref<const std::string&>();
  }
  if (auto it = d.find("link"); it != d.end() && it->is_string()) {
    out += '\n';
    out += it->get_ref<const std::string&>();
  }
  return out;
}

std::string text(const Message& m) {
  std::string out = header_line(m) + "\n" + m.message;
  if (m.project) out += "\nproject: " + *m.project;
  if (m.instance) out += "\ninstance: " + *m.instance;
  out += detail_lines(m);
  return out;
}

std::string cap(std::string_view s, std::size_t max) {
  // Code point starts: bytes that are not continuation bytes.
  std::size_t count = 0;
  for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (count <= max) return std::string(s);
  std::size_t keep = max == 0 ? 0 : max - 1, seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == keep) break;
      ++seen;
    }
  }
  return std::string(s.substr(0, i)) + (max == 0 ? "" : "\u2026");
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) break;
      ++seen;
    }
  }
  return std::string(s.substr(0, i));
}

std::string slack_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

std::string compact(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

SendError refuse(std::string m) { return SendError{std::move(m), false}; }

bool token_ok(std::string_view t) {
  auto colon = t.find(':');
  if (colon == std::string_view::npos || !digits(t.substr(0, colon))) return false;
  auto rest = t.substr(colon + 1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

}  // namespace

std::expected<net::Request, SendError> request(const Provider& p, const Message& m, const SecretFn& secret) {
  net::Request req;
  req.headers.emplace_back("Content-Type", "application/json");
  auto url_of = [&](const std::string& name) -> std::expected<std::string, SendError> {
    auto v = secret(name);
    if (!v) return v;
    if (auto t = checked_url(p, *v); !t) return std::unexpected(t.error());
    return v;
  };
  if (const auto* w = std::get_if<Webhook>(&p.kind)) {
    auto url = url_of(w->url_secret);
    if (!url) return std::unexpected(url.error());
    req.url = *url;
    req.body = m.body();
    req.headers.emplace_back("X-Kyv-Event", m.kind);
    req.headers.emplace_back("X-Kyv-Delivery", m.id);
    if (w->signing_secret) {
      auto key = secret(*w->signing_secret);
      if (!key) return std::unexpected(key.error());
      req.headers.emplace_back("X-Kyv-Signature", "sha256=" + net::hmac_sha256_hex(*key, req.body));
    }
    return req;
  }
  if (const auto* s = std::get_if<Slack>(&p.kind)) {
    auto url = url_of(s->url_secret);
    if (!url) return std::unexpected(url.error());
    req.url = *url;
    std::string t = text(m);
    auto nl = t.find('\n');
    std::string head = t.substr(0, nl);
    std::string rest = nl == std::string::npos ? std::string() : t.substr(nl + 1);
    nlohmann::ordered_json b;
    b["text"] = cap(fmt::format("*{}*\n{}", slack_escape(head), slack_escape(rest)), 3000);
    req.body = compact(b);
    return req;
  }
  if (const auto* d = std::get_if<Discord>(&p.kind)) {
    auto url = url_of(d->url_secret);
    if (!url) return std::unexpected(url.error());
    req.url = *url;
    nlohmann::ordered_json b;
    b["allowed_mentions"] = {{"parse", nlohmann::ordered_json::array()}};
    b["content"] = cap(text(m), 2000);
    req.body = compact(b);
    return req;
  }
  if (const auto* t = std::get_if<Telegram>(&p.kind)) {
    auto token = secret(t->token_secret);
    if (!token) return std::unexpected(token.error());
    if (!token_ok(*token)) return std::unexpected(refuse("the Telegram bot token is malformed (want 123456:ABC-...)"));
    req.url = fmt::format("{}/bot{}/sendMessage", kTelegramOrigin, *token);
    nlohmann::ordered_json b;
    b["chat_id"] = t->chat_id;
    b["disable_web_page_preview"] = true;
    b["text"] = cap(text(m), 4096);
    req.body = compact(b);
    return req;
  }
  return std::unexpected(refuse("email is not sent over HTTP"));
}

}  // namespace kyv_apps::notify::provider

namespace kyv_core::record {

using namespace kyv_apps::notify::provider;

namespace {

template <class K>
Provider read_kind(const Node& rest, Reader& r) {
  return Provider{K::table().read(rest, r)};
}

}  // namespace

Provider Codec<Provider>::read(const Node& n, Reader& r) {
  if (!n.is_map()) r.invalid_type(n, "internally tagged enum Provider");
  static const std::vector<std::string_view> kTypes = {"webhook", "slack", "discord", "telegram", "email"};
  const Node* type = nullptr;
  Node rest = Node::map();
  for (const auto& e : n.entries) {
    if (e.key.is_string() && e.key.text == "type") {
      if (type) r.fail(e.key, message::duplicate_field("type"));
      type = &e.value;
    } else {
      rest.entries.push_back(e);
    }
  }
  if (!type) r.fail(n, message::missing_field("type"));
  if (!type->is_string()) r.invalid_type(*type, "variant identifier");
  const std::string& t = type->text;
  if (t == "webhook") return read_kind<Webhook>(rest, r);
  if (t == "slack") return read_kind<Slack>(rest, r);
  if (t == "discord") return read_kind<Discord>(rest, r);
  if (t == "telegram") return read_kind<Telegram>(rest, r);
  if (t == "email") return read_kind<Email>(rest, r);
  r.fail(*type, message::unknown_variant(t, kTypes));
}

Node Codec<Provider>::write(const Provider& v) {
  Node out = Node::map();
  out.add("type", Node::string(std::string(v.type())));
  Node inner = std::visit([](const auto& k) { return std::decay_t<decltype(k)>::table().write(k); }, v.kind);
  for (auto& e : inner.entries) out.entries.push_back(std::move(e));
  return out;
}

}  // namespace kyv_core::record
