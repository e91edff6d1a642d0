// The fleet's server tools' argument records, apart from their handlers so
// that the command line calls the tools with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"

namespace kyv_daemon::daemon::server_tools {

// What `name` is in the tools that take an added server.
inline constexpr char kServerName[] = "The server's name, from server_list.";
using ServerNamed = NameArgs<kServerName>;

// The tools' arguments. The fleet acts in no org: `org`, which calls on an
// org's path carry, changes nothing.
struct AddArgs {
  std::string name;
  std::string ssh;
  std::optional<std::uint16_t> ssh_port;
  std::optional<std::string> key;
  std::optional<std::string> ssh_key;
  std::optional<std::string> address;
  std::optional<std::uint16_t> agent_port;
  std::optional<std::vector<std::string>> allow_from;
  std::optional<std::string> kyv_binary;
  std::optional<std::string> version;
  std::optional<bool> self_binary;
  std::optional<bool> public_ingress;
  std::optional<bool> wait;
  std::optional<std::string> org;
  static const kyv_core::record::Table<AddArgs>& table();
  // The key never shows in a reading fault.
  static std::vector<std::string_view> secret_fields() { return {"ssh_key"}; }
};

struct UpgradeArgs {
  std::optional<std::string> name;
  std::optional<bool> all;
  std::optional<std::string> version;
  std::optional<std::string> kyv_binary;
  std::optional<std::string> org;
  static const kyv_core::record::Table<UpgradeArgs>& table();
};

inline constexpr ToolName<AddArgs> kServerAdd{"server_add"};
inline constexpr ToolName<OrgArgs> kServerList{"server_list"};
inline constexpr ToolName<ServerNamed> kServerProvisionGet{"server_provision_get"};
inline constexpr ToolName<ServerNamed> kServerShow{"server_show"};
inline constexpr ToolName<ServerNamed> kServerRemove{"server_remove"};
inline constexpr ToolName<ServerNamed> kServerRotateCert{"server_rotate_cert"};
inline constexpr ToolName<UpgradeArgs> kServerUpgrade{"server_upgrade"};

}  // namespace kyv_daemon::daemon::server_tools
