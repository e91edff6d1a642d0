#include "kyv_daemon/audit_stream.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/org.h"
#include "kyv_daemon/audit.h"
#include "kyv_daemon/audit_tools.h"
#include "kyv_server/auth/http.h"
#include "kyv_server/history.h"
#include "kyv_server/server/mcp/caller.h"

namespace kyv_daemon::daemon::audit {

namespace {

namespace http = kyv_server::server::http;
namespace mcp = kyv_server::server::mcp;
using kyv_core::error::Error;
using kyv_server::audit::AuditLog;
using kyv_server::audit::Visibility;
using kyv_server::auth::AuthStore;
using kyv_server::auth::Principal;
using kyv_server::auth::PrincipalKind;
using nlohmann::json;

constexpr std::int64_t kBatch = 200;

// Open streams per account and in all; a ticket gives its place back.
class Counts {
 public:
  explicit Counts(const StreamOptions& o) : per_account_(o.per_account), total_(o.total) {}
  using Ticket = std::shared_ptr<void>;
  Ticket take(const std::string& account) {
    std::lock_guard lock(mu_);
    std::size_t& n = open_[account];
    if (n >= per_account_ || all_ >= total_) {
      if (n == 0) open_.erase(account);
      return nullptr;
    }
    ++n;
    ++all_;
    return Ticket(static_cast<void*>(this), [this, account](void*) {
      std::lock_guard lock(mu_);
      --all_;
      auto it = open_.find(account);
      if (it != open_.end() && --it->second == 0) open_.erase(it);
    });
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::size_t> open_;
  std::size_t all_ = 0;
  std::size_t per_account_;
  std::size_t total_;
};

// The account a stream counts against: the token for a bearer token, the
// user for a session.
std::string account_of(const Principal& p) {
  if (const auto* t = p.kind.get<PrincipalKind::ApiToken>()) return fmt::format("token {}", t->id);
  if (const auto* w = p.kind.get<PrincipalKind::Workspace>()) return fmt::format("workspace {}/{}", w->org.str(), w->name);
  if (const auto* a = p.kind.get<PrincipalKind::Agent>()) return fmt::format("agent {}", a->label);
  return fmt::format("user {}", p.user.id);
}

mcp::Caller caller_of(Principal p) {
  return mcp::Caller{mcp::Caller::Principal{std::make_shared<const Principal>(std::move(p))}};
}

// One decimal integer, an optional sign allowed.
std::optional<std::int64_t> integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> start_text(const http::Request& req) {
  if (auto h = req.header("last-event-id")) return std::string(*h);
  return param(req, "after");
}

std::int64_t head_or_zero(const std::function<std::int64_t()>& read) {
  try {
    return read();
  } catch (const Error&) {
    return 0;
  }
}

// The narrower of two org lists (none: every org).
std::optional<std::vector<std::string>> narrow(const std::optional<std::vector<std::string>>& was,
                                               const std::optional<std::vector<std::string>>& now) {
  if (!was) return now;
  if (!now) return was;
  std::vector<std::string> out;
  for (const auto& o : *was)
    if (std::find(now->begin(), now->end(), o) != now->end()) out.push_back(o);
  return out;
}

// Whether a list that covered something now covers nothing.
bool lost_all(const std::optional<std::vector<std::string>>& was, const std::optional<std::vector<std::string>>& now) {
  return now && now->empty() && !(was && was->empty());
}

std::string compact(const nlohmann::ordered_json& j) {
  try {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

void log_line(const std::string& text) { std::fputs(fmt::format("kyv serve: {}\n", text).c_str(), stderr); }

std::error_code read_failure(const Error& e) {
  log_line(fmt::format("event stream: {}", e.message()));
  return std::make_error_code(std::errc::io_error);
}

// Sleeps on the log's change counter until it moves past `seen` or the
// keep-alive period passes, looking at the stop flag every quarter second.
std::uint64_t wait_for_change(const AuditLog& log, std::uint64_t seen, std::chrono::milliseconds keepalive,
                              const std::function<bool()>& stopping) {
  if (!stopping) return log.wait_change(seen, keepalive);
  const auto end = std::chrono::steady_clock::now() + keepalive;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    const auto now = log.wait_change(seen, std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(250)));
    if (now != seen || stopping() || std::chrono::steady_clock::now() >= end) return now;
  }
}

// What every wake of a stream needs to read its caller's rights again: the
// request's headers as they came, and the `org` it asked for.
struct Rights {
  std::shared_ptr<AuthStore> store;
  http::Request kept;
  std::optional<std::string> org;

  std::optional<mcp::Caller> caller() const {
    auto p = store->principal_from_request(kept);
    if (!p) return std::nullopt;
    return caller_of(std::move(*p));
  }
};

struct AuditState {
  std::shared_ptr<AuditLog> log;
  Rights rights;
  Visibility vis;
  std::int64_t cursor = 0;
  std::uint64_t seen = 0;
  std::chrono::milliseconds keepalive;
  std::function<bool()> stopping;

  // False when the caller may no longer read this stream; else `vis` is
  // what it may read now, never more than at the start.
  bool refresh() {
    auto c = rights.caller();
    if (!c) return false;
    std::optional<std::vector<std::string>> now;
    try {
      now = visibility(*c, rights.org).orgs;
    } catch (const Error&) {
      return false;
    }
    auto next = narrow(vis.orgs, now);
    if (lost_all(vis.orgs, next)) return false;
    vis.orgs = std::move(next);
    return true;
  }

  std::error_code run(http::Sink& sink) {
    for (;;) {
      if (stopping && stopping()) return {};
      if (!refresh()) {
        log_line("closed an audit stream: its credentials no longer allow it");
        return {};
      }
      std::vector<kyv_server::audit::Entry> entries;
      try {
        kyv_server::audit::Query q;
        q.org = rights.org;
        q.after = cursor;
        q.limit = kBatch;
        entries = log->list(q, vis);
      } catch (const Error& e) {
        return read_failure(e);
      }
      std::string out;
      for (const auto& e : entries) {
        out += fmt::format("id: {}\nevent: audit\ndata: {}\n\n", e.id, compact(e.to_json()));
        cursor = e.id;
      }
      if (entries.empty()) out = ": keepalive\n\n";
      if (auto ec = sink.write_all(out)) return ec;
      if (auto ec = sink.flush()) return ec;
      if (entries.size() < static_cast<std::size_t>(kBatch)) seen = wait_for_change(*log, seen, keepalive, stopping);
    }
  }
};

struct HistoryState {
  std::shared_ptr<AuditLog> log;
  Rights rights;
  std::optional<std::vector<std::string>> orgs;
  std::optional<Visibility> audit_vis;
  std::int64_t audit_cursor = 0;
  std::int64_t history_cursor = 0;
  std::uint64_t seen = 0;
  std::chrono::milliseconds keepalive;
  std::function<bool()> stopping;

  bool refresh() {
    auto c = rights.caller();
    if (!c) return false;
    std::optional<std::vector<std::string>> now;
    try {
      now = history_visibility(*c, rights.org);
    } catch (const Error&) {
      return false;
    }
    auto next = narrow(orgs, now);
    if (lost_all(orgs, next)) return false;
    orgs = std::move(next);
    if (audit_vis) {
      std::optional<Visibility> a;
      try {
        a = visibility(*c, rights.org);
      } catch (const Error&) {
      }
      if (a) {
        auto n = narrow(audit_vis->orgs, a->orgs);
        a = lost_all(audit_vis->orgs, n) ? std::nullopt : std::optional<Visibility>(Visibility{std::move(n)});
      }
      audit_vis = std::move(a);
    }
    return true;
  }

  std::error_code run(http::Sink& sink) {
    for (;;) {
      if (stopping && stopping()) return {};
      if (!refresh()) {
        log_line("closed a history stream: its credentials no longer allow it");
        return {};
      }
      std::vector<kyv_server::history::Item> items;
      try {
        auto records = log->history_after(history_cursor, orgs, kBatch);
        if (!records.empty()) history_cursor = records.back().id;
        for (const auto& r : records) {
          if (rights.org && r.org != rights.org) continue;
          items.push_back(kyv_server::history::Item::from_record(r));
        }
        if (audit_vis) {
          kyv_server::audit::Query q;
          q.org = rights.org;
          q.after = audit_cursor;
          q.limit = kBatch;
          auto entries = log->list(q, *audit_vis);
          if (!entries.empty()) audit_cursor = entries.back().id;
          for (const auto& e : entries) items.push_back(kyv_server::history::Item::from_audit(e));
        }
      } catch (const Error& e) {
        return read_failure(e);
      }
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
      std::string out;
      for (const auto& item : items) {
        out += fmt::format("id: {}.{}\nevent: history\ndata: {}\n\n", audit_cursor, history_cursor,
                           compact(item.to_json()));
      }
      if (items.empty()) out = ": keepalive\n\n";
      if (auto ec = sink.write_all(out)) return ec;
      if (auto ec = sink.flush()) return ec;
      seen = wait_for_change(*log, seen, keepalive, stopping);
    }
  }
};

http::Response forbidden(const Error& e) {
  return http::Response::json(403, {{"error", "forbidden"}, {"message", e.message()}});
}

}  // namespace

std::optional<std::string> param(const http::Request& req, std::string_view name) {
  return http::query_param(req, name);
}

kyv_server::server::Route stream_route(std::shared_ptr<AuditLog> log, std::shared_ptr<AuthStore> store,
                                       StreamOptions options) {
  auto counts = std::make_shared<Counts>(options);
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [log = std::move(log), store = std::move(store), counts, keepalive = options.keepalive,
       stopping = options.stopping](const http::Request& req) -> std::optional<http::Response> {
        const bool audit = req.path == "/api/v1/audit/stream";
        if (!audit && req.path != "/api/v1/history/stream") return std::nullopt;
        if (req.method != "GET") return http::Response::text(405, "method not allowed").header("Allow", "GET");
        auto principal = store->principal_from_request(req);
        if (!principal) return http::Response::json(401, {{"error", "unauthenticated"}, {"message", "sign in first"}});
        const std::string account = account_of(*principal);
        const mcp::Caller caller = caller_of(std::move(*principal));

        Rights rights{store, req, param(req, "org")};
        rights.kept.body.clear();
        if (rights.org && rights.org->empty()) rights.org.reset();

        std::optional<Visibility> vis;
        std::optional<std::vector<std::string>> orgs;
        try {
          if (rights.org) rights.org = kyv_core::org::OrgId::parse(*rights.org).str();
          if (audit) {
            vis = visibility(caller, rights.org);
          } else {
            orgs = history_visibility(caller, rights.org);
            try {
              vis = visibility(caller, rights.org);
            } catch (const Error& e) {
              if (e.code() != "forbidden") throw;
            }
          }
        } catch (const Error& e) {
          return forbidden(e);
        }

        auto ticket = counts->take(account);
        if (!ticket) {
          return http::Response::json(429, {{"error", "busy"}, {"message", "too many open event streams; close one"}});
        }

        const auto start = start_text(req);
        if (audit) {
          AuditState s{log, std::move(rights), std::move(*vis), 0, 0, keepalive, stopping};
          const auto at = start ? integer(*start) : std::nullopt;
          s.cursor = at ? *at : head_or_zero([&] { return log->head(); });
          s.seen = log->generation();
          return http::Response::streamed(200, "text/event-stream",
                                          [s = std::move(s), ticket = std::move(ticket)](http::Sink& sink) mutable {
                                            return s.run(sink);
                                          });
        }
        HistoryState s{log, std::move(rights), std::move(orgs), std::move(vis), 0, 0, 0, keepalive, stopping};
        std::optional<std::int64_t> a, h;
        if (start) {
          const auto dot = start->find('.');
          if (dot != std::string::npos) {
            a = integer(std::string_view(*start).substr(0, dot));
            h = integer(std::string_view(*start).substr(dot + 1));
          }
        }
        if (a && h) {
          s.audit_cursor = *a;
          s.history_cursor = *h;
        } else {
          s.audit_cursor = head_or_zero([&] { return log->head(); });
          s.history_cursor = head_or_zero([&] { return log->history_head(); });
        }
        s.seen = log->generation();
        return http::Response::streamed(200, "text/event-stream",
                                        [s = std::move(s), ticket = std::move(ticket)](http::Sink& sink) mutable {
                                          return s.run(sink);
                                        });
      });
}

namespace {

namespace ka = kyv_server::audit;

constexpr std::string_view kWebhookPrefix = "/api/v1/webhooks/";

std::optional<std::string> first_header(const kyv_server::server::http::Request& req,
                                        std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (auto v = req.header(n)) return std::string(*v);
  }
  return std::nullopt;
}

std::string webhook_provider(const kyv_server::server::http::Request& req) {
  if (req.header("x-hub-signature-256")) return "github";
  if (req.header("x-gitea-signature") || req.header("x-forgejo-signature")) return "gitea";
  if (req.header("x-gitlab-token")) return "gitlab";
  return "token";
}

std::string webhook_outcome(std::uint16_t status, const json& body) {
  switch (status) {
    case 200: return body.is_object() && body.contains("ignored") ? "ignored" : "ok";
    case 202: return "ok";
    case 400: return "invalid";
    case 401: return "unauthorized";
    case 404: return "not_found";
    default: return "error";
  }
}

// Refused deliveries (401, 404) can come from anyone at line rate: at most
// one row per (org segment, app, client address, outcome) a second, the
// ones passed over counted into the next row of that key.
class RefusalLimit {
 public:
  explicit RefusalLimit(kyv_core::clock::Clock& clk) : clk_(&clk) {}

  // None: pass this delivery over. Else the number passed over since the
  // key's last row.
  std::optional<std::uint64_t> admit(const std::string& org, const std::string& app, const std::string& ip,
                                     const std::string& outcome) {
    const auto now = clk_->now();
    std::lock_guard lock(mu_);
    if (seen_.size() >= kMaxKeys) prune(now);
    auto key = std::make_tuple(org, app, ip, outcome);
    auto it = seen_.find(key);
    if (it != seen_.end() && now - it->second.last < std::chrono::seconds(1)) {
      ++it->second.suppressed;
      return std::nullopt;
    }
    std::uint64_t passed = it == seen_.end() ? 0 : it->second.suppressed;
    seen_[key] = Seen{now, 0};
    return passed;
  }

 private:
  static constexpr std::size_t kMaxKeys = 4096;
  struct Seen {
    kyv_core::clock::TimePoint last;
    std::uint64_t suppressed = 0;
  };
  // Keys whose second has passed go first when nothing was passed over;
  // past the bound every key whose second has passed goes.
  void prune(kyv_core::clock::TimePoint now) {
    std::erase_if(seen_, [&](const auto& kv) {
      return now - kv.second.last >= std::chrono::seconds(1) && kv.second.suppressed == 0;
    });
    if (seen_.size() >= kMaxKeys) {
      std::erase_if(seen_, [&](const auto& kv) { return now - kv.second.last >= std::chrono::seconds(1); });
    }
  }

  kyv_core::clock::Clock* clk_;
  std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string, std::string>, Seen> seen_;
};

}  // namespace

kyv_server::server::Route audited_webhooks(kyv_server::server::Route inner, std::shared_ptr<ka::AuditLog> log,
                                           std::function<void(const std::string&)> log_line,
                                           kyv_core::clock::Clock& clk) {
  namespace http = kyv_server::server::http;
  auto limit = std::make_shared<RefusalLimit>(clk);
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [inner = std::move(inner), log = std::move(log), log_line = std::move(log_line),
       limit = std::move(limit)](const http::Request& req) -> std::optional<http::Response> {
        std::optional<http::Response> answer = (*inner)(req);
        if (!answer || req.method != "POST" || !req.path.starts_with(kWebhookPrefix)) return answer;
        std::string_view rest = std::string_view(req.path).substr(kWebhookPrefix.size());
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return answer;
        const std::string org(rest.substr(0, slash));
        const std::string app(rest.substr(slash + 1));
        const bool org_valid = kyv_core::org::OrgId::valid(org);
        if (answer->status == 404 && !org_valid) return answer;

        const json body = kyv_core::json_parse::parse_or_discarded(answer->body);
        const json value = body.is_discarded() ? json(nullptr) : body;
        json details = {{"org", org}, {"app", app}, {"status", answer->status}};
        if (auto ev = first_header(req, {"x-github-event", "x-gitea-event", "x-forgejo-event", "x-gitlab-event"})) {
          details["event"] = *ev;
        }
        if (value.is_object() && value.contains("deployment")) details["deployment"] = value["deployment"];

        ka::NewEntry row;
        row.actor = ka::Actor::webhook(webhook_provider(req));
        row.origin.surface = "webhook";
        row.origin.ip = kyv_server::auth::http::client_ip(req);
        if (auto ua = req.header("user-agent")) row.origin.user_agent = std::string(*ua);
        row.origin.request_id = first_header(req, {"x-github-delivery", "x-gitea-delivery", "x-gitlab-event-uuid"});
        if (org_valid) row.org = org;
        row.action = "webhook.deploy";
        row.target = app;
        row.details = safe_details(details);
        row.outcome = webhook_outcome(answer->status, value);
        if (answer->status == 401 || answer->status == 404) {
          auto passed = limit->admit(org, app, row.origin.ip.value_or(""), row.outcome);
          if (!passed) return answer;
          if (*passed > 0) row.details["suppressed"] = *passed;
        }
        try {
          if (!log) throw kyv_core::error::Error::invalid("no audit log");
          log->append(row);
        } catch (const kyv_core::error::Error& e) {
          const std::string line = fmt::format("kyv serve: {}", e.message());
          if (log_line) {
            log_line(line);
          } else {
            std::fprintf(stderr, "%s\n", line.c_str());
          }
        }
        return answer;
      });
}

}  // namespace kyv_daemon::daemon::audit
