// The preview route: a request whose Host names a preview label is
// answered here, before any other route of the listener; every other
// request passes through at the cost of a few string comparisons.
#include <fmt/format.h>

#include "kyv_core/net.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/forwarder.h"
#include "kyv_daemon/workspaces/preview.h"
#include "kyv_server/auth/store.h"

namespace kyv_daemon::daemon::workspaces::preview {

namespace http = kyv_server::server::http;

namespace {

constexpr std::string_view kLinkGone =
    "This preview link was used already or has expired. Open the port again from the workspace's Ports tab.";
constexpr std::string_view kNeedLink = "Open this preview from the workspace's Ports tab in kyv: it needs a link from there.";
constexpr std::string_view kUnpublished = "This port is no longer published.";
constexpr std::string_view kNoAccess = "You no longer have access to this workspace.";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two characters read as one unsigned number in base 16: a leading "+" is
// allowed ("%+f" is 0x0f).
std::optional<char> hex_byte(char a, char b) {
  if (a == '+') {
    int lo = hex_digit(b);
    if (lo < 0) return std::nullopt;
    return static_cast<char>(lo);
  }
  int hi = hex_digit(a), lo = hex_digit(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<char>(hi * 16 + lo);
}

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      auto b = hex_byte(s[i + 1], s[i + 2]);
      if (!b) return std::nullopt;
      out += *b;
      i += 2;
    } else {
      out += s[i];
    }
  }
  if (!kyv_core::text::is_utf8(out)) return std::nullopt;
  return out;
}

bool next_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("#%&+,-./:=?_~").find(c) != std::string_view::npos;
}

// Only a path on this same origin, in characters that need no escaping in
// the Refresh header.
std::string safe_next(const std::optional<std::string>& next) {
  if (!next || next->empty() || !next->starts_with('/') || next->starts_with("//")) return "/";
  for (char c : *next)
    if (!next_char(c)) return "/";
  return *next;
}

bool valid_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() < '0' || l.front() > '9') return false;
  for (char c : l)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

// The holder may still open the workspaces of the target's org: a user
// that exists, is not disabled and is a platform admin or a member above
// viewer. Text holders (the local caller, a superadmin) need no lookup.
bool still_allowed(const Daemon& d, const Holder& holder, const std::string& org) {
  const auto* id = std::get_if<std::int64_t>(&holder);
  if (!id) return true;
  if (!d.auth) return false;
  try {
    auto user = d.auth->user(*id);
    if (user.disabled) return false;
    if (user.platform_admin) return true;
    for (const auto& m : d.auth->memberships(*id)) {
      if (m.org.str() == org && m.role > kyv_server::auth::Role::Viewer) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

http::Response redeem(Previews& previews, const http::Request& req, const std::string& label, std::uint64_t now) {
  auto token = query_param(req.query, "token");
  if (!token) return page(403, kLinkGone);
  // Taken out first: the link is used up whatever follows.
  auto grant = previews.take_link(*token);
  if (!grant || now >= grant->expires || grant->label != label) return page(403, kLinkGone);
  const std::string cookie = previews.open_session(*grant, now);
  const std::string next = safe_next(query_param(req.query, "next"));
  auto proto = req.header("x-forwarded-proto");
  const bool secure = proto && kyv_core::text::to_lower_ascii(*proto) == "https";
  return page(200, "Opening the preview...")
      .header("Refresh", fmt::format("0;url={}", next))
      .header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}{}", kCookie, cookie,
                                        kSessionSecs, secure ? "; Secure" : ""));
}

http::Response serve_session(const Daemon& d, const http::Request& req, const std::string& label, const Clock& clock) {
  Previews& previews = d.workspaces->previews();
  auto cookie = cookie_value(req);
  if (!cookie) return page(401, kNeedLink);
  auto found = previews.session(*cookie, label, clock());
  if (!found) return page(401, kNeedLink);
  auto target = previews.target(label);
  if (!target) return page(404, kUnpublished);
  if (found->confirm_due) {
    if (!still_allowed(d, found->holder, target->org)) {
      previews.end_session(*cookie);
      return page(403, kNoAccess);
    }
    previews.confirmed(*cookie, clock());
  }
  if (!target->address) return page(502, fmt::format("Workspace {} is not running.", target->workspace));
  // A websocket keeps a connection of the daemon for as long as it is
  // open: each holder and each org has a share of them.
  forwarder::RelayPlace place;
  if (forwarder::wants_websocket(req)) {
    const std::string holder = std::visit(
        [](const auto& h) {
          if constexpr (std::is_same_v<std::decay_t<decltype(h)>, std::int64_t>) {
            return fmt::format("user {}", h);
          } else {
            return std::string(h);
          }
        },
        found->holder);
    auto taken = forwarder::take_relay(holder, target->org);
    if (!taken) return page(429, taken.error()).header("Retry-After", "5");
    place = std::move(*taken);
  }
  auto answer = forwarder::forward(req, kyv_core::net::to_string(*target->address), target->port, std::move(place));
  if (!answer) {
    return page(502, fmt::format("Port {} of workspace {}: {}. Is the server running, listening on 0.0.0.0 (not "
                                 "127.0.0.1)?",
                                 target->port, target->workspace, answer.error()));
  }
  return std::move(*answer);
}

}  // namespace

std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view q = *query;
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = q.find('&', start);
    std::string_view piece = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return decode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

std::optional<std::string> cookie_value(const http::Request& req) {
  for (const auto& [n, v] : req.headers) {
    if (kyv_core::text::to_lower_ascii(n) != "cookie") continue;
    std::string_view value = v;
    std::size_t start = 0;
    for (;;) {
      std::size_t semi = value.find(';', start);
      std::string_view piece = kyv_core::text::trim(
          value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      if (auto eq = piece.find('='); eq != std::string_view::npos && piece.substr(0, eq) == kCookie) {
        return std::string(piece.substr(eq + 1));
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return std::nullopt;
}

http::Response page(std::uint16_t status, std::string_view message) {
  std::string escaped;
  escaped.reserve(message.size());
  for (char c : message) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  http::Response r;
  r.status = status;
  r.add_header("Content-Type", "text/html; charset=utf-8");
  r.add_header("Content-Security-Policy", "default-src 'none'");
  r.add_header("Referrer-Policy", "no-referrer");
  r.add_header("Cache-Control", "no-store");
  r.add_header("X-Frame-Options", "DENY");
  r.body = fmt::format("<!doctype html><title>kyv preview</title><p>{}</p>\n", escaped);
  return r;
}

std::optional<std::string> label_of(const http::Request& req, const std::optional<PreviewBase>& base) {
  auto raw = req.header("host");
  if (!raw) return std::nullopt;
  std::string host = kyv_core::text::to_lower_ascii(kyv_core::text::trim(*raw));
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    std::string_view after = std::string_view(host).substr(colon + 1);
    bool digits = after.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && (colon == 0 || host[colon - 1] != ']')) host.resize(colon);
  }
  std::string_view h = host;
  std::string_view label;
  if (base && h.size() > base->domain.size() + 1 && h.ends_with(base->domain) &&
      h[h.size() - base->domain.size() - 1] == '.') {
    label = h.substr(0, h.size() - base->domain.size() - 1);
  } else if (h.ends_with(".localhost")) {
    label = h.substr(0, h.size() - 10);
  } else {
    return std::nullopt;
  }
  if (!valid_label(label)) return std::nullopt;
  return std::string(label);
}

kyv_server::server::Route route(const std::shared_ptr<const Daemon>& d, Clock now) {
  if (!now) now = [] { return kyv_core::stack::now_secs(); };
  std::weak_ptr<const Daemon> weak = d;
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [weak, now = std::move(now)](const http::Request& req) -> std::optional<http::Response> {
        auto daemon = weak.lock();
        if (!daemon || !daemon->workspaces) return std::nullopt;
        Previews& previews = daemon->workspaces->previews();
        auto label = label_of(req, previews.base());
        if (!label) return std::nullopt;
        if (req.path == kRedeemPath) return redeem(previews, req, *label, now());
        return serve_session(*daemon, req, *label, now);
      });
}

}  // namespace kyv_daemon::daemon::workspaces::preview
