#include "kyv_daemon/workspaces/register.h"

#include "kyv_core/org/info.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/herdr.h"
#include "kyv_daemon/org_nesting.h"
#include "kyv_daemon/ports.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspaces/create.h"
#include "kyv_daemon/workspaces/image_tools.h"
#include "kyv_daemon/workspaces/power.h"
#include "kyv_daemon/workspaces/rebuild.h"
#include "kyv_daemon/workspaces/settings.h"
#include "kyv_daemon/workspaces/setup.h"
#include "kyv_daemon/workspaces/update.h"
#include "kyv_daemon/workspaces/view.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_server::server::mcp::Caller;
using kyv_server::server::mcp::Tool;
using nlohmann::json;

namespace {

const json kRead = {{"readOnlyHint", true}, {"openWorldHint", false}};
const json kChange = {{"destructiveHint", false}, {"openWorldHint", false}};
const json kDestructive = {{"destructiveHint", true}, {"openWorldHint", false}};

const json kName = {{"type", "string"}, {"description", "The workspace (default: the org's only one)."}};
const json kConfirm = {{"type", "boolean"},
                       {"description",
                        "Required: this ends live sessions on the workspace. Without it the call only says what would "
                        "end."}};

json str(const char* description) { return {{"type", "string"}, {"description", description}}; }

using Body = std::function<json(const Daemon&, json, const Caller&)>;

// The org settled and checked to exist before the body reads anything.
kyv_server::server::mcp::ToolHandler wrap(std::shared_ptr<const Daemon> d, Body body) {
  return [d, body](json args, const Caller& caller) {
    const auto org = arg_org(args);
    kyv_core::org::check_exists(d->client, org);
    return body(*d, std::move(args), caller);
  };
}

void add(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d, const char* name,
         const char* title, const json& annotations, const char* description, json properties, Body body,
         std::vector<std::string> required = {}) {
  r.register_tool(Tool::make(name, description, obj(std::move(properties), required), wrap(d, std::move(body)))
                      .with_title(title)
                      .with_annotations(annotations));
}

}  // namespace



void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d) {
  r.register_tool(
      Tool::make("workspace_get",
                 "The org's workspace (its long-lived machine, docs/concepts/workspaces.md): image, size, home volume, "
                 "status, CPU and memory, live sessions (web terminals, SSH), last activity, its token's metadata "
                 "(never the token) and how to connect; `workspace` is null when the org has none yet, and `create` "
                 "then says what one can be made from (`images`, `default_image`) and the org's quota and usage "
                 "(`quota`). Also the org's workspace settings.",
                 obj({{"name", kName}}, {}),
                 wrap(d, [](const Daemon& dd, json a, const Caller&) { return workspace_get(dd, std::move(a)); }))
          .with_title("Get the workspace")
          .with_annotations(kRead));
  r.register_tool(
      Tool::make("workspace_list",
                 "The org's workspaces (one per org unless a platform admin raised max_workspaces), as workspace_get "
                 "shows each, without the session count.",
                 obj(json::object(), {}),
                 wrap(d, [](const Daemon& dd, json a, const Caller&) { return workspace_list(dd, std::move(a)); }))
          .with_title("List workspaces")
          .with_annotations(kRead));
  json create_props = {
      {"name", str("Default: workspace.")},
      {"image", str("An incus image (a local alias such as dev-base, or a remote one such as images:ubuntu/24.04) or "
                    "registry:APP:TAG. Default: dev-base when this host has it, else images:ubuntu/24.04; "
                    "workspace_get lists the choices.")},
      {"user", str("The workspace user (default dev); created when the image lacks it.")},
      {"cpus", {{"type", "integer"}, {"minimum", 1}}},
      {"memory", str("e.g. 8GiB.")},
      {"root_size", str("The root disk, e.g. 30GiB (default: the pool's).")},
      {"home_size", str("The home volume (default 20GiB).")},
      {"env",
       {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", "Plain variables for login shells."}}},
      {"secrets",
       {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Org secrets delivered as /run/kyv/secrets/NAME."}}},
      {"labels", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
      {"token_role",
       {{"type", "string"},
        {"enum", {"viewer", "member", "admin"}},
        {"description", "The workspace token's role in the org (default admin)."}}},
      {"home_bind", str("Superadmins only: this host directory as the home (an existing box's, when migrating), "
                        "instead of the default home.")},
      {"setup", str("A first-boot script, run once as root on the first start (and after each rebuild, or on request "
                    "with workspace_setup_run), logged to the history. Not for secrets.")},
  };
  r.register_tool(
      Tool::make("workspace_create",
                 "Create the org's workspace: an unprivileged container from `image` with a managed home volume "
                 "(`home_size`, counted against the org's disk quota) at the workspace user's home, and an org token "
                 "(role `token_role`, default admin) delivered inside as /run/kyv/token and $KYV_TOKEN, with $KYV_URL "
                 "and $KYV_ORG, so the kyv CLI and MCP clients inside work with no setup. One per org. Org admins and "
                 "above.",
                 obj(std::move(create_props), {}),
                 wrap(d, [](const Daemon& dd, json a, const Caller& c) {
                   return create::workspace_create(dd, std::move(a), c);
                 }))
          .with_title("Create the workspace")
          .with_annotations(kChange));
  json update_props = {
      {"name", kName},
      {"image", {{"type", "string"}}},
      {"cpus", {{"type", "integer"}, {"minimum", 1}}},
      {"memory", {{"type", "string"}}},
      {"root_size", {{"type", "string"}}},
      {"home_size", str("Grow the home volume.")},
      {"env",
       {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", "Replaces the variables."}}},
      {"secrets",
       {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Replaces the delivered secrets."}}},
      {"labels",
       {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}, {"description", "Replaces the labels."}}},
      {"token_role", {{"type", "string"}, {"enum", {"viewer", "member", "admin"}}}},
      {"setup", str("Replaces the first-boot script (\"\" removes it); it runs on the next rebuild or with "
                    "workspace_setup_run.")},
      {"confirm", kConfirm},
  };
  add(r, d, "workspace_update", "Change the workspace", kChange,
      "Change the workspace: cpus, memory, root_size and home_size apply at once (resizing needs confirm: true, "
      "since it can end sessions); env and secrets are delivered again (new login shells see them); image applies "
      "on the next rebuild; labels; token_role. Fields left out are kept. Org admins and above.",
      std::move(update_props), [](const Daemon& dd, json a, const Caller& c) { return workspace_update(dd, std::move(a), c); });
  add(r, d, "workspace_start", "Start the workspace", kChange,
      "Start the workspace and deliver its credentials. Org members and above.", {{"name", kName}},
      [](const Daemon& dd, json a, const Caller& c) { return power(dd, std::move(a), c, "start"); });
  add(r, d, "workspace_stop", "Stop the workspace", kChange,
      "Stop the workspace. This ends every session on it (terminals, SSH, the agents running there): without "
      "confirm: true it only reports the live sessions. Org members and above.",
      {{"name", kName}, {"confirm", kConfirm}},
      [](const Daemon& dd, json a, const Caller& c) { return power(dd, std::move(a), c, "stop"); });
  add(r, d, "workspace_restart", "Restart the workspace", kChange,
      "Restart the workspace. This ends every session on it: without confirm: true it only reports the live "
      "sessions. Org members and above.",
      {{"name", kName}, {"confirm", kConfirm}},
      [](const Daemon& dd, json a, const Caller& c) { return power(dd, std::move(a), c, "restart"); });
  add(r, d, "workspace_rebuild", "Rebuild the workspace", kDestructive,
      "Replace the workspace's machine with a fresh one from its image (or `image`), keeping its home volume and "
      "token: what to do when the root is damaged. Ends every session; needs confirm: true. Software installed "
      "outside the home is gone. Org admins and above.",
      {{"name", kName},
       {"image", str("Rebuild from this image instead (it becomes the workspace's).")},
       {"confirm", kConfirm}},
      [](const Daemon& dd, json a, const Caller& c) { return workspace_rebuild(dd, std::move(a), c); });
  add(r, d, "workspace_delete", "Delete the workspace", kDestructive,
      "Delete the workspace: its machine, its token (revoked at once) and, unless keep_home, its home volume. "
      "Needs confirm: true. Org admins and above.",
      {{"name", kName},
       {"keep_home",
        {{"type", "boolean"},
         {"description", "Keep the home volume (it can be attached to a new workspace of the same name)."}}},
       {"confirm", kConfirm}},
      [](const Daemon& dd, json a, const Caller& c) { return workspace_delete(dd, std::move(a), c); });
  add(r, d, "workspace_token_rotate", "Rotate the workspace's token", kChange,
      "Mint the workspace a new token and deliver it inside; the old one stops working at once. The token is never "
      "returned. Org admins and above.",
      {{"name", kName}},
      [](const Daemon& dd, json a, const Caller& c) { return workspace_token_rotate(dd, std::move(a), c); });
  json settings_props = {
      {"max_workspaces", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
      {"sandbox_expiry", str("e.g. 24h, 7d.")},
      {"sandbox_idle", str("e.g. 2h, or none.")},
      {"secret_refresh", str("e.g. 1h, 5m; at least 10s.")},
      {"home_kind",
       {{"type", "string"},
        {"enum", {"", "volume", "host"}},
        {"description",
         "Platform admins: where new workspace homes go: a managed volume, or a host folder under kyv serve's "
         "--workspace-home-root (\"\": the daemon's default)."}}},
      {"home_pool", str("Platform admins: the storage pool new workspace homes go in (\"\" clears it: the daemon's "
                        "--workspace-pool, else the org's default pool).")},
  };
  add(r, d, "workspace_settings", "Workspace settings", kChange,
      "The org's workspace settings: max_workspaces (1; platform admins can raise it), and the defaults for new "
      "sandboxes, sandbox_expiry (24h, at most 30d) and sandbox_idle (2h, or none); and secret_refresh (1h, at "
      "least 10s), how often the workspaces' secrets that are driver references (vault/item/field) are checked for "
      "a new version, which is written into running workspaces without a restart. Without changes it reads them; "
      "org admins change the sandbox defaults and secret_refresh.",
      std::move(settings_props),
      [](const Daemon& dd, json a, const Caller& c) { return settings::workspace_settings(dd, std::move(a), c); });
  add(r, d, "workspace_setup_run", "Run the workspace's setup script", kChange,
      "Run the workspace's first-boot setup script again, as root: now when the workspace is running, else on its "
      "next start. Its outcome and the tail of its output go to the history (workspace.setup). Org admins and "
      "above.",
      {{"name", kName}},
      [](const Daemon& dd, json a, const Caller& c) { return setup::workspace_setup_run(dd, std::move(a), c); });
  add(r, d, "workspace_terminals", "The workspace's terminal sessions", kRead,
      "How the workspace's web terminal works and its live sessions: mode `herdr` when herdr is installed in the "
      "workspace (each tab is a herdr tab in the `kyv web` workspace of the user's herdr server, so a reload or a "
      "dropped connection reattaches to the same shell; `sessions` lists them), else `shell` (plain shells that "
      "end with their tab). Org members and above.",
      {{"name", kName}},
      [](const Daemon& dd, json a, const Caller& c) { return herdr::workspace_terminals(dd, a, c); });
  add(r, d, "workspace_terminal_update", "Rename or end a terminal session", kChange,
      "A herdr-backed web terminal session: `rename` it (the herdr tab's label), or `end: true` to close it and "
      "every shell in it. Org members and above.",
      {{"name", kName},
       {"session", str("The session (its tab's name).")},
       {"rename", str("Its new name.")},
       {"end", {{"type", "boolean"}, {"description", "Close the session and its shells."}}}},
      [](const Daemon& dd, json a, const Caller& c) { return herdr::workspace_terminal_update(dd, a, c); },
      {"session"});
  image_tools::register_tools(r, d);
  nesting::register_tool(r, d);
  ports::register_tools(r, d);
}

}  // namespace kyv_daemon::daemon::workspaces
