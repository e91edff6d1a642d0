// Notifications: an org's channels (a provider and the rules choosing the
// events it takes), the daemon-wide settings, each channel's log of its last
// 50 deliveries, and the notifier that follows the stack controller's event
// log and delivers every matching event through a bounded queue per
// channel, with a rate limit and retries.
//
// Files under the state root: orgs/<org>/notify/channels.json (every org,
// "default" included), orgs/<org>/notify/deliveries/<channel>.json, and
// notify.json at the top. Each is replaced whole through a temporary file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/notify/provider.h"
#include "kyv_core/clock.h"
#include "kyv_core/net.h"
#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/event.h"

namespace kyv_core::stack::controller {
class Controller;
}

namespace kyv_apps::notify {

using kyv_core::org::OrgId;
using kyv_core::stack::controller::Event;
using provider::Message;
using provider::Provider;

struct Rule {
  std::vector<std::string> events = {"*"};
  std::vector<std::string> projects;
  std::vector<std::string> apps;
  std::vector<std::string> stacks;
  bool operator==(const Rule&) const = default;
  static const kyv_core::record::Table<Rule>& table();

  // Whether the rule takes an event of that kind, stack name (without the
  // org), service and project.
  bool matches(std::string_view kind, std::string_view stack, std::string_view service,
               const std::optional<std::string>& project) const;
};

// The one pattern "*".
std::vector<std::string> all_events();
// "*" matches any run of bytes; nothing else is special.
bool glob_match(std::string_view pattern, std::string_view text);

struct Channel {
  std::string name;
  Provider provider;
  bool enabled = true;
  std::vector<Rule> rules = {Rule{}};
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const Channel&) const = default;
  static const kyv_core::record::Table<Channel>& table();

  // Invalid with the first problem.
  void validate() const;
};

// Invalid "channel name {}: [a-z0-9-], starting with a letter, at most 40
// characters".
void validate_name(std::string_view name);

struct Settings {
  bool allow_private_targets = false;
  static const kyv_core::record::Table<Settings>& table();
};

struct Delivery {
  std::string id;
  std::uint64_t at = 0;  // milliseconds since the epoch
  std::string kind;
  std::uint64_t seq = 0;
  std::string summary;
  std::string status;  // queued, retrying, sent, failed, dropped, skipped
  std::uint32_t attempts = 0;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> error;
  std::optional<std::uint64_t> finished_at;
  bool test = false;
  bool operator==(const Delivery&) const = default;
  static const kyv_core::record::Table<Delivery>& table();
};

inline constexpr std::size_t kLogSize = 50;
inline constexpr std::size_t kQueueSize = 100;
inline constexpr std::size_t kMaxChannels = 50;
inline constexpr std::size_t kMaxRules = 20;
inline constexpr std::uint32_t kAttempts = 6;

// Replaces the file whole through "<stem>.tmp" beside it; Io on failure.
void write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The org and the stack name of a controller event's `stack`.
std::pair<OrgId, std::string> event_org(std::string_view stack);

// The project of the app an event belongs to: (org, stack name, service).
using ProjectLookup =
    std::function<std::optional<std::string>(const OrgId&, const std::string&, const std::string&)>;
// Extra details of an event, asked once per routed event.
using DetailsFn = std::function<std::optional<nlohmann::json>(const OrgId&, const Event&)>;
// (last seq seen, limit, wait) -> (latest seq, events after it).
using EventSource = std::function<std::pair<std::uint64_t, std::vector<Event>>(
    std::uint64_t, std::size_t, kyv_core::clock::Duration)>;
// Starts a named thread running the body; the error when it cannot.
using Spawn = std::function<std::optional<std::string>(const std::string& name, std::function<void()> body)>;

// How deliveries reach the outside: kyv serve passes the defaults.
struct Network {
  kyv_core::net::TlsConfigPtr tls;  // null: the built-in web roots
  kyv_core::net::Dialer dialer;
  kyv_core::clock::Clock* clock = nullptr;  // null: the system clock
};

// The engine's pace; tests shorten it.
struct Tuning {
  kyv_core::clock::Duration retry_base = std::chrono::seconds(5);
  std::size_t rate = 20;
  kyv_core::clock::Duration idle = std::chrono::seconds(60);
  std::chrono::nanoseconds smtp_session = std::chrono::seconds(60);
  Spawn spawn;  // empty: a detached std::thread
};

// One attempt's outcome.
struct Attempt {
  bool ok = false;
  std::optional<std::uint16_t> http_status;
  std::string error;
  bool retryable = false;
  std::optional<kyv_core::clock::Duration> retry_after;
};

struct Inner;

class Notifier {
 public:
  // Reads notify.json (missing: the defaults; unreadable: Io; unparsable:
  // Invalid "{path}: {why}") and marks every delivery a stopped daemon left
  // queued or retrying as failed. Starts no thread.
  static Notifier open(std::filesystem::path root, std::shared_ptr<kyv_core::secrets::Secrets> secrets,
                       ProjectLookup lookup, Network network = {}, Tuning tuning = {});

  // The router "kyv-notify" following the controller's event log.
  void start(const kyv_core::stack::controller::Controller& controller) const;
  void start_source(EventSource source) const;
  // Stops the router and every sender, waiting up to `limit` for them; a
  // thread still running then is named on standard error and the answer is
  // false.
  bool shutdown(std::chrono::milliseconds limit) const;

  void route(const Event& event) const;
  void enqueue(const OrgId& org, const std::string& channel, Message message) const;
  Attempt send(const OrgId& org, const Channel& channel, const Message& message) const;

  // Reads.
  std::vector<Channel> list(const OrgId& org) const;
  Channel get(const OrgId& org, const std::string& name) const;
  std::expected<std::string, kyv_core::net::SendError> secret_value(const OrgId& org, const std::string& name) const;
  Delivery delivery(const Message& message, std::string status) const;
  void record(const OrgId& org, const std::string& channel, const Delivery& d) const;
  // Newest first.
  std::vector<Delivery> deliveries(const OrgId& org, const std::string& name) const;

  // Changes.
  Channel create(const OrgId& org, Channel channel) const;
  Channel update(const OrgId& org, const std::string& name, std::optional<Provider> provider,
                 std::optional<std::vector<Rule>> rules, std::optional<bool> enabled) const;
  void remove(const OrgId& org, const std::string& name) const;
  Delivery test(const OrgId& org, const std::string& name, const std::string& by) const;
  void check_secrets(const OrgId& org, const Channel& channel) const;
  bool settings() const;
  void set_settings(bool allow_private_targets) const;
  void set_details(DetailsFn fn) const;

  // Writes the org's channel list; the caller holds the channel lock.
  void save(const OrgId& org, const std::vector<Channel>& channels) const;
  static std::filesystem::path dir(const std::filesystem::path& root, const OrgId& org);
  static std::filesystem::path log_path(const std::filesystem::path& root, const OrgId& org,
                                        const std::string& channel);

  // Sender threads alive now, and started so far.
  std::size_t live_senders() const;
  std::uint64_t senders_started() const;

 private:
  explicit Notifier(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace kyv_apps::notify
