#include "kyv_core/json_parse.h"
#include "kyv_server/server/terminal.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "kyv_server/server/websocket.h"

namespace kyv_server::server::terminal {

namespace text = kyv_core::text;
using nlohmann::json;

std::atomic<std::size_t> ACTIVE{0};
const SessionLimits TERMINALS{"too many terminals are open on this server; close one and try again",
                              16,
                              &ACTIVE,
                              std::chrono::seconds(1800),
                              std::chrono::seconds(28800),
                              4,
                              8,
                              "terminals"};

std::string caller_refusal(const SessionLimits& limits) {
  return fmt::format("too many {} are open for this caller; close one and try again", limits.noun);
}

std::string org_refusal(const SessionLimits& limits, std::string_view org) {
  return fmt::format("too many {} are open in org {}; close one and try again", limits.noun, org);
}

namespace {

constexpr auto kHeartbeat = std::chrono::milliseconds(15);
constexpr int kOutputsPerRound = 64;

bool name_ok(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The code points of valid UTF-8.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::expected<std::uint32_t, std::string> number(const http::Request& req, std::string_view name, std::uint32_t lowest,
                                                 std::uint32_t fallback) {
  auto v = param(req, name);
  if (!v) return fallback;
  auto bad = [&] { return std::unexpected(fmt::format("{}= must be {}-1000", name, lowest)); };
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return bad();
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFu) return bad();
  }
  if (n < lowest || n > 1000) return bad();
  return static_cast<std::uint32_t>(n);
}

// The first header's comma-separated tokens hold the word.
bool has_token(const http::Request& req, std::string_view header, std::string_view word) {
  auto v = req.header(header);
  if (!v) return false;
  std::string_view rest = *v;
  while (true) {
    std::size_t comma = rest.find(',');
    if (text::iequals_ascii(text::trim(rest.substr(0, comma)), word)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

void notice(websocket::ServerSocket& ws, std::string_view message) {
  control(ws, json{{"message", std::string(message)}, {"type", "error"}});
}

}  // namespace

std::optional<std::string> param(const http::Request& req, std::string_view name) { return http::query_param(req, name); }

std::optional<std::string> pct_decode(std::string_view s) {
  auto out = http::form_decode(s);
  if (!out || !text::is_utf8(*out)) return std::nullopt;
  return out;
}

std::string pct_encode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string TermRequest::query() const {
  std::string out = instance ? fmt::format("instance={}", *instance) : fmt::format("app={}", app);
  out += fmt::format("&cols={}&rows={}", cols, rows);
  if (slot) out += fmt::format("&slot={}", *slot);
  if (session) out += fmt::format("&session={}", pct_encode(*session));
  return out;
}

std::expected<TermRequest, std::string> term_request(const http::Request& req) {
  auto app = param(req, "app");
  auto instance = param(req, "instance");
  if (app && instance) return std::unexpected("give app= or instance=, not both");
  if (!app && !instance) return std::unexpected("app= (or instance=) is required");
  TermRequest t;
  if (instance) {
    if (!name_ok(*instance)) return std::unexpected("instance= is not an instance name");
    t.instance = *instance;
  } else {
    if (!name_ok(*app)) return std::unexpected("app= is not an app name");
    t.app = *app;
  }
  if (param(req, "slot")) {
    if (instance) return std::unexpected("slot= is for apps");
    auto slot = number(req, "slot", 1, 1);
    if (!slot) return std::unexpected(slot.error());
    t.slot = *slot;
  }
  if (auto session = param(req, "session")) {
    if (!instance) return std::unexpected("session= is for instances");
    auto decoded = pct_decode(*session);
    if (!decoded) return std::unexpected("session= is not a session name");
    auto cps = code_points(*decoded);
    bool control_char = std::any_of(cps.begin(), cps.end(), [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); });
    if (cps.empty() || cps.size() > 40 || control_char) return std::unexpected("session= is not a session name");
    t.session = std::move(*decoded);
  }
  auto cols = number(req, "cols", 2, 80);
  if (!cols) return std::unexpected(cols.error());
  auto rows = number(req, "rows", 2, 24);
  if (!rows) return std::unexpected(rows.error());
  t.cols = static_cast<std::uint16_t>(*cols);
  t.rows = static_cast<std::uint16_t>(*rows);
  return t;
}

std::optional<std::string> websocket_key(const http::Request& req) {
  if (req.method != "GET") return std::nullopt;
  if (!has_token(req, "Upgrade", "websocket") || !has_token(req, "Connection", "upgrade")) return std::nullopt;
  auto version = req.header("Sec-WebSocket-Version");
  if (!version || *version != "13") return std::nullopt;
  auto key = req.header("Sec-WebSocket-Key");
  if (!key) return std::nullopt;
  std::string_view k = text::trim(*key);
  if (k.size() != 24) return std::nullopt;
  return std::string(k);
}

bool origin_allowed(const http::Request& req) {
  auto origin = req.header("Origin");
  if (!origin) return req.header("Authorization").has_value();
  std::string_view rest = *origin;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.find('/') != std::string_view::npos) return false;
  auto host = req.header("Host");
  return host && text::iequals_ascii(rest, text::trim(*host));
}

http::Response upgrade_with(std::string_view key, const SessionLimits& limits, SessionFn session,
                            SessionHolder holder) {
  const SessionLimits* l = &limits;
  auto callback = [l, session = std::move(session), holder = std::move(holder)](http::Duplex& io) mutable {
    websocket::ServerSocket ws(io);
    // Held until the session ends, as the server's place is.
    caps::Ticket by_caller, by_org;
    if (holder.counts) {
      const std::string kind(l->noun);
      by_caller = holder.counts->take(fmt::format("{} of caller {}", kind, holder.caller), l->per_caller);
      if (!by_caller) return refuse(ws, caller_refusal(*l));
      by_org = holder.counts->take(fmt::format("{} of org {}", kind, holder.org), l->per_org);
      if (!by_org) return refuse(ws, org_refusal(*l, holder.org));
    }
    if (l->active->fetch_add(1, std::memory_order_acq_rel) >= l->max_open) {
      l->active->fetch_sub(1, std::memory_order_acq_rel);
      refuse(ws, l->refusal);
      return;
    }
    struct Out {
      std::atomic<std::size_t>* active;
      ~Out() { active->fetch_sub(1, std::memory_order_acq_rel); }
    } out{l->active};
    session(ws, io);
  };
  return http::Response::upgraded("websocket", std::move(callback)).header("Sec-WebSocket-Accept",
                                                                            websocket::accept_value(key));
}

void refuse(websocket::ServerSocket& ws, std::string_view message) {
  notice(ws, message);
  ws.send_close(1008, "refused");
  (void)ws.flush();
}

void control(websocket::ServerSocket& ws, const json& value) {
  ws.send_text(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

void bridge(websocket::ServerSocket& ws, http::Duplex& io, Pty& pty, std::chrono::seconds idle_limit,
            std::chrono::seconds time_limit, kyv_core::clock::Clock& clock) {
  (void)io.set_read_timeout(kHeartbeat);
  // A client that stops reading must stall its own frames, not this loop.
  (void)io.set_write_timeout(kHeartbeat);
  const auto start = clock.now();
  auto last_activity = start;
  // Since when the client has held the whole cap unread (meaningful while
  // `full` is set).
  bool full = false;
  kyv_core::clock::TimePoint full_since = start;
  // With both descriptors the loop sleeps until the client or the session
  // has something, so output goes on as soon as it is there; without them
  // it looks for output between reads of the client, each at most a
  // heartbeat long.
  const int wake = pty.wake_fd();
  const int sock = io.poll_fd();
  // The last round left output queued (its round's share or the cap).
  bool more_output = false;

  auto end_with = [&](std::string_view message, std::uint16_t code, std::string_view reason) {
    notice(ws, message);
    ws.send_close(code, reason);
    (void)ws.flush();
  };

  [&] {
    for (;;) {
      auto now = clock.now();
      if (now - start >= time_limit) return end_with("the session reached its time limit", 1000, "closed");
      if (now - last_activity >= idle_limit) return end_with("closed after being idle", 1000, "closed");
      if (full && now - full_since >= kStallLimit) {
        return end_with("the client stopped reading the session's output", 1000, "closed");
      }

      bool read_client = true;
      if (wake >= 0 && sock >= 0 && !ws.buffered()) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {wake, POLLIN, 0}};
        const int timeout = more_output && ws.pending() < kWriteCap ? 0 : static_cast<int>(kHeartbeat.count());
        const int n = ::poll(fds, 2, timeout);
        read_client = n > 0 && fds[0].revents != 0;
      }
      websocket::Incoming in = read_client ? ws.read() : websocket::Incoming{};
      switch (in.kind) {
        case websocket::Kind::Text: {
          last_activity = clock.now();
          json msg = kyv_core::json_parse::parse_or_discarded(in.data);
          if (msg.is_object() && msg.value("type", json()) == "resize") {
            auto dim = [&](const char* k) -> std::optional<std::uint16_t> {
              auto it = msg.find(k);
              if (it == msg.end() || !it->is_number_integer()) return std::nullopt;
              if (it->is_number_unsigned()) {
                return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 2, 1000));
              }
              auto v = it->get<std::int64_t>();
              if (v < 0) return std::nullopt;
              return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 2, 1000));
            };
            auto cols = dim("cols"), rows = dim("rows");
            if (cols && rows) pty.resize(*cols, *rows);
          }
          break;
        }
        case websocket::Kind::Binary:
          last_activity = clock.now();
          try {
            pty.input(in.data);
          } catch (const kyv_core::error::Error& e) {
            notice(ws, e.message());
            (void)ws.flush();
            return;
          }
          break;
        case websocket::Kind::Ping:
        case websocket::Kind::Pong:
        case websocket::Kind::TimedOut:
          break;
        case websocket::Kind::Close:
        case websocket::Kind::Failed:
          (void)ws.flush();
          return;
      }

      // Output waits while the client holds more than the cap unread.
      if (ws.pending() < kWriteCap) {
        full = false;
        if (wake >= 0) pty.clear_wake();
        more_output = true;
        for (int i = 0; i < kOutputsPerRound && ws.pending() < kWriteCap; ++i) {
          PtyOutput out = pty.output(std::chrono::milliseconds(0));
          if (auto* d = std::get_if<PtyData>(&out)) {
            last_activity = clock.now();
            ws.send_binary(d->bytes);
          } else if (auto* c = std::get_if<PtyControl>(&out)) {
            control(ws, c->value);
          } else if (std::holds_alternative<PtyIdle>(out)) {
            more_output = false;
            break;
          } else if (auto* x = std::get_if<PtyExited>(&out)) {
            control(ws, json{{"code", x->code ? json(*x->code) : json(nullptr)}, {"type", "exit"}});
            ws.send_close(1000, "exited");
            (void)ws.flush();
            return;
          } else if (auto* f = std::get_if<PtyFailed>(&out)) {
            end_with(f->message, 1011, "failed");
            return;
          }
        }
      }
      if (ws.pending() >= kWriteCap) {
        if (!full) {
          full = true;
          full_since = clock.now();
        }
      }

      auto ec = ws.flush();
      if (ec && ec != std::errc::timed_out) return;
    }
  }();

  pty.close();
  // The client's answer to the close frame may still come.
  auto drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < drain_until) {
    auto in = ws.read();
    if (in.kind == websocket::Kind::Failed || in.kind == websocket::Kind::Close) break;
    (void)ws.flush();
  }
}

}  // namespace kyv_server::server::terminal
