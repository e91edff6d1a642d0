// The state behind workspace previews: the base their origins are made
// with, the label of a published port, the table of what each label opens
// and the one-time links that open a preview in a browser.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kyv_core/net.h"
#include "kyv_server/server.h"

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::workspaces::preview {

// A link is good for this long, and once.
inline constexpr std::uint64_t kLinkSecs = 60;
// A session lasts this long (the cookie's Max-Age too).
inline constexpr std::uint64_t kSessionSecs = 28'800;
// A session holder's access is confirmed again once this much has passed.
inline constexpr std::uint64_t kConfirmSecs = 60;

inline constexpr std::string_view kRedeemPath = "/__kyv_preview";
inline constexpr std::string_view kCookie = "kyv_preview";

struct PreviewBase {
  std::string scheme;  // "http" or "https"
  std::string domain;  // lower case, or "localhost"
  std::optional<std::uint16_t> port;

  // `kyv serve --preview-domain`: "[scheme://]domain[:port]", https
  // without a scheme; Invalid naming what is wrong.
  static PreviewBase parse(std::string_view text);
  // The origin of a label: "scheme://label.domain[:port]".
  std::string url(std::string_view label) const;
  bool operator==(const PreviewBase&) const = default;
};

// The base a link is made with: the start-up one, else a loopback `origin`
// of the caller; Invalid when there is neither.
PreviewBase base_for(const std::optional<PreviewBase>& base, const std::optional<std::string>& origin);

// "PORT-WORKSPACE-ORG" when shorter than 64 characters, else the port and
// an FNV-1a hash of "ORG/WORKSPACE", so it always fits one DNS label.
std::string label(std::string_view org, std::string_view workspace, std::uint16_t port);

struct Target {
  std::string org;
  std::string workspace;
  std::uint16_t port = 0;
  std::optional<kyv_core::net::IpAddr> address;  // none: not running
  bool operator==(const Target&) const = default;
};

// Who a link or session was minted for: a user id, or a text label
// ("local", a superadmin's source).
using Holder = std::variant<std::int64_t, std::string>;

struct Grant {
  std::string label;
  Holder holder;
  std::uint64_t expires = 0;
  std::uint64_t confirmed = 0;
};

using Targets = std::map<std::string, Target>;

class Previews {
 public:
  // The first call sets the base; later ones change nothing.
  void set_base(std::optional<PreviewBase> base);
  std::optional<PreviewBase> base() const;

  std::optional<Target> target(const std::string& label) const;
  // The whole table replaced in one step.
  void set_targets(Targets targets);

  // A new one-time link token for the label (64 hex digits); expired links
  // are swept first.
  std::string mint(const std::string& label, Holder holder, std::uint64_t now);
  // The link taken out, whether or not it is still good.
  std::optional<Grant> take_link(const std::string& token);

  // A new session for a redeemed link's grant; its cookie value. Expired
  // sessions are swept first.
  std::string open_session(const Grant& link, std::uint64_t now);
  struct Found {
    Holder holder;
    bool confirm_due = false;
  };
  // The session of that cookie when it is good on this label now.
  std::optional<Found> session(const std::string& cookie, const std::string& label, std::uint64_t now) const;
  // Both do nothing when the session has gone meanwhile.
  void confirmed(const std::string& cookie, std::uint64_t now);
  void end_session(const std::string& cookie);

 private:
  mutable std::mutex base_mu_;
  bool base_set_ = false;
  std::optional<PreviewBase> base_;
  mutable std::mutex targets_mu_;
  Targets targets_;
  mutable std::mutex links_mu_;
  std::map<std::string, Grant> links_;
  mutable std::mutex sessions_mu_;
  std::map<std::string, Grant> sessions_;
};

// 32 bytes of the system's random source as 64 lower-case hex digits.
std::string random_token();

// The decoded value of a query parameter: "+" a space, "%XX" a byte (a "%"
// with fewer than two characters after it kept); none when absent, when an
// escape does not read as hex, or when the bytes are not UTF-8.
std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name);
// The value of the request's "kyv_preview" cookie.
std::optional<std::string> cookie_value(const kyv_server::server::http::Request& req);
// A small HTML answer with the message escaped, under a CSP that allows
// nothing.
kyv_server::server::http::Response page(std::uint16_t status, std::string_view message);

// The label a request's Host names under the base (or ".localhost"), or
// none when the request is not a preview's.
std::optional<std::string> label_of(const kyv_server::server::http::Request& req, const std::optional<PreviewBase>& base);

// Seconds since the epoch; tests give their own.
using Clock = std::function<std::uint64_t()>;
// The preview route every main listener asks first: the one-time link's
// redemption and the sessions' requests relayed to the workspace's port.
kyv_server::server::Route route(const std::shared_ptr<const Daemon>& d, Clock now = {});

}  // namespace kyv_daemon::daemon::workspaces::preview
