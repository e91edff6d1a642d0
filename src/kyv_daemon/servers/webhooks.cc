#include "kyv_daemon/servers/webhooks.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/org.h"
#include "kyv_core/text.h"
#include "kyv_server/servers.h"

namespace kyv_daemon::daemon::servers {

namespace {

namespace http = kyv_server::server::http;
using kyv_core::error::Error;
using kyv_core::org::OrgId;

constexpr std::string_view kPrefix = "/api/v1/webhooks/";

// Framing and credentials stay here: the agent frames its own request, and
// neither the control plane's session cookie nor any bearer token is the
// server's to see.
constexpr std::array<std::string_view, 6> kDropped = {"host",           "connection",        "authorization",
                                                      "content-length", "transfer-encoding", "cookie"};

bool equal_lower(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool dropped(std::string_view name) {
  for (auto d : kDropped) {
    if (equal_lower(name, d)) return true;
  }
  return false;
}

std::optional<http::Response> forward(const kyv_server::servers::Servers& fleet, const http::Request& req,
                                      const std::string& org, const std::string& server) {
  kyv_server::servers::client::Headers headers;
  for (const auto& [name, value] : req.headers) {
    if (!dropped(name)) headers.emplace_back(name, value);
  }
  std::string path = req.path;
  if (req.query) path += "?" + *req.query;
  try {
    const auto client = fleet.client(server);
    const auto answer = client.request(req.method, path, headers, req.body, kWebhookLimit);
    http::Response r;
    r.status = answer.status;
    r.body = answer.body;
    for (const auto& [name, value] : answer.headers) {
      if (equal_lower(name, "content-type")) {
        r.add_header("Content-Type", value);
        break;
      }
    }
    r.add_header("Cache-Control", "no-store");
    return r;
  } catch (const Error& e) {
    std::fputs(fmt::format("kyv serve: webhook for {} on server {}: {}\n", org, server, e.message()).c_str(), stderr);
    return http::Response::json(
        502, nlohmann::json{{"error", "bad_gateway"}, {"message", fmt::format("server {} did not take the webhook", server)}});
  }
}

}  // namespace

kyv_server::server::Route forward_webhooks(kyv_server::server::Route inner,
                                           std::shared_ptr<const kyv_server::servers::Servers> fleet) {
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [inner = std::move(inner), fleet = std::move(fleet)](const http::Request& req) -> std::optional<http::Response> {
        if (!req.path.starts_with(kPrefix)) return std::nullopt;
        const std::string_view rest = std::string_view(req.path).substr(kPrefix.size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string org(rest.substr(0, slash));
        std::optional<std::string> server;
        if (fleet && OrgId::valid(org)) server = fleet->placement(OrgId::parse(org));
        if (!server) return inner ? (*inner)(req) : std::nullopt;
        return forward(*fleet, req, org, *server);
      });
}

}  // namespace kyv_daemon::daemon::servers
