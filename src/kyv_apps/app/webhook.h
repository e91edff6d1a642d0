// Forge webhook deliveries: who sent one (proven by its signature or
// token) and what it means (a ping, a push, a deploy request, a pull or
// merge request, or something to ignore). Pure functions, no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kyv_apps::app::webhook {

enum class Provider { GitHub, Gitea, GitLab, Generic };

// "GitHub", "Gitea", "GitLab", "Generic".
std::string_view debug_name(Provider p);

enum class PullRequestAction { Closed, Merged, Opened, Synchronized, Other };

struct PullRequest {
  std::string action_text;
  std::string head_ref;
  std::string base_ref;
  std::string title;
  std::optional<std::string> head_sha;
  std::uint64_t number = 0;
  bool fork = true;
  PullRequestAction action = PullRequestAction::Other;
  bool operator==(const PullRequest&) const = default;

  // The ref under which the base repository offers the request's head.
  static std::string head_ref_in_base(Provider p, std::uint64_t number);
};

struct Ping {
  bool operator==(const Ping&) const = default;
};
struct Push {
  std::string ref;
  std::optional<std::string> sha;
  std::optional<std::string> message;
  bool deleted = false;
  // The commit the ref was at before the push, for forges that send it
  // (all zeros when the push made the ref), and whether the forge says the
  // push rewrote the ref's history.
  std::optional<std::string> before;
  bool forced = false;
  bool operator==(const Push&) const = default;
};
struct Deploy {
  bool operator==(const Deploy&) const = default;
};
struct Ignored {
  std::string reason;
  bool operator==(const Ignored&) const = default;
};
using WebhookEvent = std::variant<Ping, Push, Deploy, PullRequest, Ignored>;

// A request header by lower-case name: ASCII case-insensitive, the first
// header of the name.
using Headers = std::function<std::optional<std::string>(std::string_view)>;

enum class Refusal { NothingPresented, Wrong };
using Verified = std::variant<Provider, Refusal>;

// The delivery checked against the app's webhook secret (trimmed of ASCII
// white space by the caller); `token` is the raw ?token= value.
Verified verify(std::string_view secret, const Headers& headers, const std::optional<std::string>& token,
                std::string_view body);

// Whether `hex` is the HMAC-SHA256 of `body` under `secret`, compared in
// constant time.
bool hmac_ok(std::string_view secret, std::string_view body, std::string_view hex);

WebhookEvent event(Provider p, const Headers& headers, std::string_view body);

}  // namespace kyv_apps::app::webhook
