// The workspace tools' arguments: one record per tool, whose table is both
// the input schema the tool publishes and the reader its handler gets, and
// the tools' names tied to them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/record.h"
#include "kyv_daemon/tool_name.h"
#include "kyv_server/auth/principal.h"

namespace kyv_daemon::daemon::workspaces {

// The `name` of every workspace tool.
inline constexpr char kWorkspaceName[] = "The workspace (default: the org's only one).";
// What `name` is in workspace_image_remove.
inline constexpr char kImageName[] = "The image's local alias, from workspace_image_list.";
using ImageNamed = kyv_daemon::daemon::NameArgs<kImageName>;

// Only the workspace: absent, the org's only one.
struct WorkspaceArgs {
  // Optional in each record of this header, so a handler can tell an org left out from one given
  // as empty text.
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  static const kyv_core::record::Table<WorkspaceArgs>& table();
};

// The workspace and the consent to end its live sessions (stop, restart).
struct NameArgs {
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  // Starts false, so a call that leaves it out has not consented to ending live sessions.
  bool confirm = false;
  static const kyv_core::record::Table<NameArgs>& table();
};

// What a new workspace is made from. The single values are optional, so a default can be filled in
// where the caller said nothing. The maps and the list are plain: leaving one out and sending it
// empty come out the same, as a new workspace has no earlier value to keep.
struct CreateArgs {
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  std::optional<std::string> image{};
  std::optional<std::string> user{};
  // An unsigned whole number here, though build writes a record's cpus into the sandbox document
  // as text: 4 becomes "4".
  std::optional<std::uint32_t> cpus{};
  std::optional<std::string> memory{};
  // Text with its unit, in the form of the 20GiB that build falls back to for a root disk.
  std::optional<std::string> root_size{};
  std::optional<std::string> home_size{};
  std::map<std::string, std::string> env{};
  std::vector<std::string> secrets{};
  std::map<std::string, std::string> labels{};
  std::optional<kyv_server::auth::Role> token_role{};
  // A host folder in place of a home volume. build refuses a record's folder that does not start
  // with "/", and check_host_home refuses one when the daemon runs as root.
  std::optional<std::string> home_bind{};
  std::optional<std::string> setup{};
  static const kyv_core::record::Table<CreateArgs>& table();
};

// Every field left out keeps the workspace's value.
struct UpdateArgs {
  // There is no user and no home_bind among these fields, so an update has no way to ask for a
  // change of either.
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  std::optional<std::string> image{};
  std::optional<std::uint32_t> cpus{};
  std::optional<std::string> memory{};
  std::optional<std::string> root_size{};
  std::optional<std::string> home_size{};
  // The optional around the map matters: no value means keep, while an empty map is a value of its
  // own. With a plain map, as in CreateArgs, an update of cpus alone would look like a request for
  // an empty environment. The same holds for secrets and labels.
  std::optional<std::map<std::string, std::string>> env{};
  std::optional<std::vector<std::string>> secrets{};
  std::optional<std::map<std::string, std::string>> labels{};
  std::optional<kyv_server::auth::Role> token_role{};
  std::optional<std::string> setup{};
  bool confirm = false;
  static const kyv_core::record::Table<UpdateArgs>& table();
};

// A rebuild carries no setting but the image, which may be left out; confirm has to be sent as
// true to count.
struct RebuildArgs {
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  std::optional<std::string> image{};
  bool confirm = false;
  static const kyv_core::record::Table<RebuildArgs>& table();
};

// Both flags start false, so a caller who wants the home to outlive the workspace has to say so,
// apart from confirming the deletion.
struct DeleteArgs {
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  bool keep_home = false;
  bool confirm = false;
  static const kyv_core::record::Table<DeleteArgs>& table();
};

// Nothing given: the settings are read.
struct SettingsArgs {
  std::optional<std::string> org{};
  // Optional so that 0 stays distinct from not given; a plain number would make a bare read look
  // like a limit of 0.
  std::optional<std::uint32_t> max_workspaces{};
  std::optional<std::string> sandbox_expiry{};
  std::optional<std::string> sandbox_idle{};
  std::optional<std::string> secret_refresh{};
  // place_home tries the org's pool before the daemon's own choice, and refuses a name whose pool
  // cannot be read.
  std::optional<std::string> home_pool{};
  // In place_home "host" selects a host folder and other text a volume; unset, the choice follows
  // whether the daemon has a home root.
  std::optional<std::string> home_kind{};
  static const kyv_core::record::Table<SettingsArgs>& table();
};

// A herdr session renamed or ended.
struct TermArgs {
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  // Not optional, unlike the workspace's name: a session left out and an empty one look the same
  // here.
  std::string session{};
  std::optional<std::string> rename{};
  bool end = false;
  static const kyv_core::record::Table<TermArgs>& table();
};

struct ImageBuildArgs {
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  std::optional<std::string> recipe{};
  std::optional<std::string> base{};
  std::optional<std::string> description{};
  std::optional<std::string> timeout{};
  bool force = false;
  static const kyv_core::record::Table<ImageBuildArgs>& table();
};

// The org and a build's id, with no workspace name. Both numbers start at 0 and are unsigned, so a
// negative value has no place in them.
struct ImageLogArgs {
  std::optional<std::string> org{};
  std::string id{};
  std::uint64_t since = 0;
  std::uint64_t wait = 0;
  static const kyv_core::record::Table<ImageLogArgs>& table();
};

// A published port: `host` only where it is published, `origin` only
// where a preview is opened.
struct PortAddArgs {
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  // Sixteen bits span exactly the TCP port range, 0 to 65535; 0 is what the field holds until it
  // is read.
  std::uint16_t port = 0;
  std::optional<std::string> host{};
  static const kyv_core::record::Table<PortAddArgs>& table();
};

struct PortArgs {
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  std::uint16_t port = 0;
  static const kyv_core::record::Table<PortArgs>& table();
};

// Kept apart from PortAddArgs so that each published schema shows only the fields its tool takes.
struct PortOpenArgs {
  std::optional<std::string> org{};
  std::optional<std::string> name{};
  std::uint16_t port = 0;
  std::optional<std::string> origin{};
  static const kyv_core::record::Table<PortOpenArgs>& table();
};

// In the order they are listed.
inline constexpr ToolName<WorkspaceArgs> kWorkspaceGet{"workspace_get"};
// Each constant ties a tool's name to its record type, so a handler and its schema cannot drift to
// different arguments unnoticed.
inline constexpr ToolName<OrgArgs> kWorkspaceList{"workspace_list"};
inline constexpr ToolName<CreateArgs> kWorkspaceCreate{"workspace_create"};
inline constexpr ToolName<UpdateArgs> kWorkspaceUpdate{"workspace_update"};
inline constexpr ToolName<WorkspaceArgs> kWorkspaceStart{"workspace_start"};
inline constexpr ToolName<NameArgs> kWorkspaceStop{"workspace_stop"};
inline constexpr ToolName<NameArgs> kWorkspaceRestart{"workspace_restart"};
inline constexpr ToolName<RebuildArgs> kWorkspaceRebuild{"workspace_rebuild"};
inline constexpr ToolName<DeleteArgs> kWorkspaceDelete{"workspace_delete"};
inline constexpr ToolName<WorkspaceArgs> kWorkspaceTokenRotate{"workspace_token_rotate"};
inline constexpr ToolName<SettingsArgs> kWorkspaceSettings{"workspace_settings"};
inline constexpr ToolName<WorkspaceArgs> kWorkspaceSetupRun{"workspace_setup_run"};
inline constexpr ToolName<WorkspaceArgs> kWorkspaceTerminals{"workspace_terminals"};
inline constexpr ToolName<TermArgs> kWorkspaceTerminalUpdate{"workspace_terminal_update"};
inline constexpr ToolName<ImageBuildArgs> kWorkspaceImageBuild{"workspace_image_build"};
inline constexpr ToolName<ImageLogArgs> kWorkspaceImageLogs{"workspace_image_logs"};
inline constexpr ToolName<OrgArgs> kWorkspaceImageList{"workspace_image_list"};
// ImageNamed is the daemon-wide NameArgs template with its own description of name, not the
// NameArgs record above, which carries confirm.
inline constexpr ToolName<ImageNamed> kWorkspaceImageRemove{"workspace_image_remove"};
inline constexpr ToolName<WorkspaceArgs> kWorkspacePortList{"workspace_port_list"};
inline constexpr ToolName<PortAddArgs> kWorkspacePortAdd{"workspace_port_add"};
inline constexpr ToolName<PortArgs> kWorkspacePortRemove{"workspace_port_remove"};
inline constexpr ToolName<PortOpenArgs> kWorkspacePortOpen{"workspace_port_open"};

}  // namespace kyv_daemon::daemon::workspaces
