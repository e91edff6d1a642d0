// The notification channel tools: create, list, get, update and delete an
// org's channels, send a test, read a channel's deliveries, and the
// server-wide setting that lets channels reach private addresses. The
// handlers are thin: the notifier stores, checks and sends.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

#include <cstdint>
#include <string>
#include <vector>

#include "kyv_apps/notify.h"
#include "kyv_core/clock.h"
#include "kyv_core/metrics_history.h"
#include "kyv_core/record.h"
#include "kyv_daemon/apps_port.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::notify {

// What `name` is in the tools that take an existing channel.
inline constexpr char kChannelName[] = "The channel's name, from notification_channel_list.";
using ChannelNamed = NameArgs<kChannelName>;

// The tools' arguments. A channel's fields: all but `name` are optional to
// `notification_channel_update`, which keeps what is left out; `Create`
// also needs a provider.
template <bool Create>
struct ChannelArgs {
  std::optional<std::string> org;
  std::string name;
  std::optional<kyv_apps::notify::Provider> provider;
  std::optional<std::vector<kyv_apps::notify::Rule>> rules;
  std::optional<bool> enabled;
  static const kyv_core::record::Table<ChannelArgs>& table();
};
extern template struct ChannelArgs<true>;
extern template struct ChannelArgs<false>;
using ChannelCreateArgs = ChannelArgs<true>;
using ChannelUpdateArgs = ChannelArgs<false>;

struct DeliveriesArgs {
  std::string name;
  std::optional<std::string> org;
  std::optional<std::uint64_t> limit;
  static const kyv_core::record::Table<DeliveriesArgs>& table();
};

struct NotifySettingsArgs {
  std::optional<bool> allow_private_targets;
  std::optional<std::string> org;
  static const kyv_core::record::Table<NotifySettingsArgs>& table();
};

struct MetricsArgs {
  std::optional<std::string> org;
  std::string metric;
  std::optional<std::string> app, stack, service, instance, range;
  std::optional<std::uint64_t> from, to;
  std::uint64_t step = 0;
  std::optional<std::string> aggregate;
  static const kyv_core::record::Table<MetricsArgs>& table();
};

inline constexpr ToolName<ChannelCreateArgs> kNotificationChannelCreate{"notification_channel_create"};
inline constexpr ToolName<OrgArgs> kNotificationChannelList{"notification_channel_list"};
inline constexpr ToolName<ChannelNamed> kNotificationChannelGet{"notification_channel_get"};
inline constexpr ToolName<ChannelUpdateArgs> kNotificationChannelUpdate{"notification_channel_update"};
inline constexpr ToolName<ChannelNamed> kNotificationChannelDelete{"notification_channel_delete"};
inline constexpr ToolName<ChannelNamed> kNotificationTest{"notification_test"};
inline constexpr ToolName<DeliveriesArgs> kNotificationDeliveries{"notification_deliveries"};
inline constexpr ToolName<NotifySettingsArgs> kNotificationSettings{"notification_settings"};
inline constexpr ToolName<MetricsArgs> kMetricsQuery{"metrics_query"};

// A channel as its record writes it, keys sorted.
nlohmann::json channel_json(const kyv_apps::notify::Channel& c);

// Adds the tools in their fixed order, `metrics_query` last when a metrics
// history is given; the registry's refusal ends it.
void register_tools(kyv_server::server::mcp::Registry& r, const kyv_apps::notify::Notifier& n,
                    std::optional<kyv_core::metrics_history::History> metrics = std::nullopt,
                    std::shared_ptr<const AppsPort> apps = nullptr,
                    kyv_core::clock::Clock& clock = kyv_core::clock::system());

// Adds the `metrics_query` tool over that history; `apps` resolves an
// `app`.
void metrics_query_tool(kyv_server::server::mcp::Registry& r, kyv_core::metrics_history::History metrics,
                        std::shared_ptr<const AppsPort> apps, kyv_core::clock::Clock& clock);

}  // namespace kyv_daemon::daemon::notify
