#include "kyv_daemon/webhook_route.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace kyv_daemon::daemon::apps {

namespace {

namespace http = kyv_server::server::http;

constexpr std::string_view kPrefix = "/api/v1/webhooks/";
constexpr auto kLogEvery = std::chrono::seconds(30);

// Anyone can post bad deliveries: one line per org and app per period,
// the next line counting those held back.
class RefusalLog {
 public:
  explicit RefusalLog(WebhookRouteOptions o) : options_(std::move(o)) {}
  void refused(const std::string& org, const std::string& app, const http::Peer& peer) {
    kyv_core::clock::Clock& clock = options_.clock ? *options_.clock : kyv_core::clock::system();
    const auto now = clock.now();
    std::string line;
    {
      std::lock_guard lock(mu_);
      auto& slot = seen_[{org, app}];
      if (slot.written && now - slot.last < kLogEvery) {
        ++slot.held;
        return;
      }
      line = fmt::format("kyv serve: webhook {}/{}: refused a request from {}", org, app, http::peer_text(peer));
      if (slot.held > 0) line += fmt::format(" ({} more since)", slot.held);
      slot = Slot{true, now, 0};
      if (seen_.size() > 10000) seen_.clear();  // bounded against made-up names
    }
    if (options_.log) {
      options_.log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }

 private:
  struct Slot {
    bool written = false;
    kyv_core::clock::TimePoint last{};
    std::uint64_t held = 0;
  };
  WebhookRouteOptions options_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Slot> seen_;
};

std::optional<std::string> token_of(const std::optional<std::string>& query) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("token=")) return std::string(piece.substr(6));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

kyv_server::server::Route webhook_routes(WebhookHandler handler, WebhookRouteOptions options) {
  auto log = std::make_shared<RefusalLog>(std::move(options));
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [handler = std::move(handler), log](const http::Request& req) -> std::optional<http::Response> {
        if (!req.path.starts_with(kPrefix)) return std::nullopt;
        std::string_view rest = std::string_view(req.path).substr(kPrefix.size());
        std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string org(rest.substr(0, slash));
        const std::string app(rest.substr(slash + 1));
        if (app.find('/') != std::string::npos) return http::Response::text(404, "not found");
        if (req.method != "POST") {
          http::Response r = http::Response::text(405, "method not allowed");
          r.headers.emplace_back("Allow", "POST");
          return r;
        }
        kyv_apps::app::webhook::Headers headers = [&req](std::string_view name) -> std::optional<std::string> {
          auto v = req.header(name);
          if (!v) return std::nullopt;
          return std::string(*v);
        };
        auto [status, value] = handler(org, app, headers, token_of(req.query), req.body);
        if (status == 401) log->refused(org, app, req.peer);
        http::Response r = http::Response::json(status, value);
        r.headers.emplace_back("Cache-Control", "no-store");
        return r;
      });
}

}  // namespace kyv_daemon::daemon::apps
