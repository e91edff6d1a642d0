#include "kyv_core/json_parse.h"
#include "kyv_server/server/ssh/request.h"


#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/text.h"
#include "kyv_server/server/access.h"

namespace kyv_server::server::ssh {

std::atomic<std::size_t> ACTIVE{0};
const terminal::SessionLimits LIMITS{"too many SSH sessions are open on this server; close one and try again",
                                     64,
                                     &ACTIVE,
                                     std::chrono::seconds(7200),
                                     std::chrono::seconds(86400),
                                     16,
                                     32,
                                     "SSH sessions"};

namespace {

bool instance_ok(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool email_ok(const std::string& s) {
  if (s.empty() || s.size() > 254 || s.find('@') == std::string::npos || !kyv_core::text::is_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F is C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace

std::string SshRequest::query() const {
  std::string out = fmt::format("instance={}", instance);
  if (as) out += fmt::format("&as={}", encode(*as));
  return out;
}

std::string encode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '@') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string keys_header(const std::vector<std::string>& keys) {
  std::string raw = nlohmann::json(keys).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return kyv_core::text::base64_encode(raw, true, false);
}

std::expected<SshRequest, std::string> ssh_request(const http::Request& req) {
  SshRequest out;
  auto instance = terminal::param(req, "instance");
  if (!instance) return std::unexpected("instance= is required");
  if (!instance_ok(*instance)) return std::unexpected("instance= is not an instance name");
  out.instance = *instance;
  if (auto as = terminal::param(req, "as")) {
    auto decoded = http::form_decode(*as);
    if (!decoded || !email_ok(*decoded)) return std::unexpected("as= is not an email");
    out.as = std::move(*decoded);
  }
  if (auto header = req.header(kKeysHeader)) {
    auto bytes = access::b64url_decode(kyv_core::text::trim(*header));
    if (!bytes) return std::unexpected("the forwarded SSH keys are not base64url");
    nlohmann::json list = kyv_core::json_parse::parse_or_discarded(*bytes);
    if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const auto& k) { return k.is_string(); })) {
      return std::unexpected("the forwarded SSH keys are not a JSON list");
    }
    if (list.empty() || list.size() > 64) return std::unexpected("the forwarded SSH keys are not a list of keys");
    std::vector<std::string> keys;
    for (const auto& k : list) {
      auto s = k.get<std::string>();
      if (s.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        return std::unexpected("the forwarded SSH keys are not a list of keys");
      }
      keys.push_back(std::move(s));
    }
    out.keys = std::move(keys);
  }
  return out;
}

bool origin_allowed(const http::Request& req) {
  if (!req.header("Origin") && std::holds_alternative<http::UnixPeer>(req.peer)) return true;
  return terminal::origin_allowed(req);
}

}  // namespace kyv_server::server::ssh
