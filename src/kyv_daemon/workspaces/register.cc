#include "kyv_daemon/workspaces/register.h"

#include "kyv_daemon/herdr.h"
#include "kyv_daemon/org_nesting.h"
#include "kyv_daemon/ports.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspaces/args.h"
#include "kyv_daemon/workspaces/create.h"
#include "kyv_daemon/workspaces/image_tools.h"
#include "kyv_daemon/workspaces/power.h"
#include "kyv_daemon/workspaces/rebuild.h"
#include "kyv_daemon/workspaces/rules.h"
#include "kyv_daemon/workspaces/settings.h"
#include "kyv_daemon/workspaces/setup.h"
#include "kyv_daemon/workspaces/update.h"
#include "kyv_daemon/workspaces/view.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_server::server::mcp::Caller;

void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  const Hints change = Hints::write();
  add_workspace_tool(
      r, d, kWorkspaceGet,
      {"Get the workspace",
       "The org's workspace (its long-lived machine, docs/concepts/workspaces.md): image, size, home volume, status, "
       "CPU and memory, live sessions (web terminals, SSH), last activity, its token's metadata (never the token) and "
       "how to connect; `workspace` is null when the org has none yet, and `create` then says what one can be made "
       "from (`images`, `default_image`) and the org's quota and usage (`quota`). Also the org's workspace settings.",
       Hints::read()},
      [](const Daemon& dd, const WorkspaceArgs& a, const Caller&) { return workspace_get(dd, a); });
  add_workspace_tool(r, d, kWorkspaceList,
                     {"List workspaces",
                      "The org's workspaces (one per org unless a platform admin raised max_workspaces), as "
                      "workspace_get shows each, without the session count.",
                      Hints::read()},
                     [](const Daemon& dd, const OrgArgs& a, const Caller&) { return workspace_list(dd, a); });
  add_workspace_tool(
      r, d, kWorkspaceCreate,
      {"Create the workspace",
       "Create the org's workspace: an unprivileged container from `image` with a managed home volume (`home_size`, "
       "counted against the org's disk quota) at the workspace user's home, and an org token (role `token_role`, "
       "default admin) delivered inside as /run/kyv/token and $KYV_TOKEN, with $KYV_URL and $KYV_ORG, so the kyv CLI "
       "and MCP clients inside work with no setup. One per org. Org admins and above.",
       change},
      create::workspace_create);
  add_workspace_tool(
      r, d, kWorkspaceUpdate,
      {"Change the workspace",
       "Change the workspace: cpus, memory, root_size and home_size apply at once (resizing needs confirm: true, "
       "since it can end sessions); env and secrets are delivered again (new login shells see them); image applies "
       "on the next rebuild; labels; token_role. Fields left out are kept. Org admins and above.",
       change},
      workspace_update);
  add_workspace_tool(r, d, kWorkspaceStart,
                     {"Start the workspace", "Start the workspace and deliver its credentials. Org members and above.",
                      change},
                     workspace_start);
  add_workspace_tool(
      r, d, kWorkspaceStop,
      {"Stop the workspace",
       "Stop the workspace. This ends every session on it (terminals, SSH, the agents running there): without "
       "confirm: true it only reports the live sessions. Org members and above.",
       change},
      [](const Daemon& dd, const NameArgs& a, const Caller& c) { return power(dd, a, c, "stop"); });
  add_workspace_tool(r, d, kWorkspaceRestart,
                     {"Restart the workspace",
                      "Restart the workspace. This ends every session on it: without confirm: true it only reports "
                      "the live sessions. Org members and above.",
                      change},
                     [](const Daemon& dd, const NameArgs& a, const Caller& c) { return power(dd, a, c, "restart"); });
  add_workspace_tool(
      r, d, kWorkspaceRebuild,
      {"Rebuild the workspace",
       "Replace the workspace's machine with a fresh one from its image (or `image`), keeping its home volume and "
       "token: what to do when the root is damaged. Ends every session; needs confirm: true. Software installed "
       "outside the home is gone. Org admins and above.",
       Hints::destructive()},
      workspace_rebuild);
  add_workspace_tool(r, d, kWorkspaceDelete,
                     {"Delete the workspace",
                      "Delete the workspace: its machine, its token (revoked at once) and, unless keep_home, its home "
                      "volume. Needs confirm: true. Org admins and above.",
                      Hints::destructive()},
                     workspace_delete);
  add_workspace_tool(r, d, kWorkspaceTokenRotate,
                     {"Rotate the workspace's token",
                      "Mint the workspace a new token and deliver it inside; the old one stops working at once. The "
                      "token is never returned. Org admins and above.",
                      change},
                     workspace_token_rotate);
  add_workspace_tool(
      r, d, kWorkspaceSettings,
      {"Workspace settings",
       "The org's workspace settings: max_workspaces (1; platform admins can raise it), and the defaults for new "
       "sandboxes, sandbox_expiry (24h, at most 30d) and sandbox_idle (2h, or none); and secret_refresh (1h, at "
       "least 10s), how often the workspaces' secrets that are driver references (vault/item/field) are checked for "
       "a new version, which is written into running workspaces without a restart. Without changes it reads them; "
       "org admins change the sandbox defaults and secret_refresh.",
       change},
      settings::workspace_settings);
  add_workspace_tool(r, d, kWorkspaceSetupRun,
                     {"Run the workspace's setup script",
                      "Run the workspace's first-boot setup script again, as root: now when the workspace is running, "
                      "else on its next start. Its outcome and the tail of its output go to the history "
                      "(workspace.setup). Org admins and above.",
                      change},
                     setup::workspace_setup_run);
  add_workspace_tool(
      r, d, kWorkspaceTerminals,
      {"The workspace's terminal sessions",
       "How the workspace's web terminal works and its live sessions: mode `herdr` when herdr is installed in the "
       "workspace (each tab is a herdr tab in the `kyv web` workspace of the user's herdr server, so a reload or a "
       "dropped connection reattaches to the same shell; `sessions` lists them), else `shell` (plain shells that end "
       "with their tab). Org members and above.",
       Hints::read()},
      herdr::workspace_terminals);
  add_workspace_tool(r, d, kWorkspaceTerminalUpdate,
                     {"Rename or end a terminal session",
                      "A herdr-backed web terminal session: `rename` it (the herdr tab's label), or `end: true` to "
                      "close it and every shell in it. Org members and above.",
                      change},
                     herdr::workspace_terminal_update);
  image_tools::register_tools(r, d);
  nesting::register_tool(r, d);
  ports::register_tools(r, d);
}

}  // namespace kyv_daemon::daemon::workspaces
