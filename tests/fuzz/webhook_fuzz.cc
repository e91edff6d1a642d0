// libFuzzer target for forge webhook deliveries: the input is header lines
// ("name: value") up to an empty line, then the body. The delivery is
// verified against the app's secret, as the webhook route does (a header
// value "{hmac}" stands for the body's right signature, so that deliveries
// get past the check), and read as each provider's event. Nothing crashes,
// a wrong signature never verifies, and a signature made for the body
// always does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kyv_apps/app/webhook.h"
#include "kyv_core/net.h"
#include "support.h"

namespace wh = kyv_apps::app::webhook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string secret = "whsec-3f1c";
  std::string_view input = kyv_fuzz::bytes_of(data, size);
  const auto end = input.find("\n\n");
  std::string_view head = input.substr(0, end);
  const std::string_view body = end == std::string_view::npos ? std::string_view() : input.substr(end + 2);
  const std::string good = kyv_core::net::hmac_sha256_hex(secret, body);
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> token;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string value(line.substr(colon + 1));
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (value == "{hmac}") value = good;
    if (value == "sha256={hmac}") value = "sha256=" + good;
    if (name == "?token") {
      token = value;
      continue;
    }
    headers.emplace_back(std::move(name), std::move(value));
  }
  const wh::Headers lookup = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return std::nullopt;
  };
  const wh::Verified v = wh::verify(secret, lookup, token, body);
  if (!wh::hmac_ok(secret, body, good)) std::abort();
  if (wh::hmac_ok(secret, body, good + "0") || wh::hmac_ok("other", body, good)) std::abort();
  for (wh::Provider p : {wh::Provider::GitHub, wh::Provider::Gitea, wh::Provider::GitLab, wh::Provider::Generic}) {
    const wh::WebhookEvent ev = wh::event(p, lookup, body);
    if (const auto* pr = std::get_if<wh::PullRequest>(&ev)) (void)wh::PullRequest::head_ref_in_base(p, pr->number);
  }
  (void)v;
  return 0;
}
