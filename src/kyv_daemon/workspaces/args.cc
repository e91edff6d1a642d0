/*
 * Describes the arguments of the workspace tools as tables that tie each field's name to a struct
 * member, with its limits and its help text. Most tables are put together by with from the shared
 * org and name fields plus the tool's own, so a change to a shared helper reaches each table using
 * it. Every table() builds a function-local static on its first call and returns that same object
 * afterwards; C++ guarantees that this happens once even when threads race. Defaults appear only
 * in the help text, so changing a default's wording here changes no behaviour.
 */
#include "kyv_daemon/workspaces/args.h"

#include "kyv_server/auth/bodies.h"

namespace kyv_daemon::daemon::workspaces {

namespace rec = kyv_core::record;

namespace {

// Shared by the tables whose calls may end sessions. The fields are deliberately not marked with
// require(): a call without confirm has to pass the table for the tool to answer with what would
// end.
constexpr const char* kConfirm =
    "Required: this ends live sessions on the workspace. Without it the call only says what would end.";
constexpr const char* kPort = "The port a server listens on inside the workspace (on 0.0.0.0, not 127.0.0.1).";

// A role a workspace token may hold: an owner's reach is for people.
const std::vector<std::string> kTokenRoles = {"viewer", "member", "admin"};

// The fields every record opens with.
template <class A>
std::vector<rec::Field<A>> org_and_name(const char* name_description = kWorkspaceName) {
  // Neither field is marked required. The description of name is a parameter because some tools
  // give it a default or another meaning, as CreateArgs and ImageBuildArgs do.
  std::vector<rec::Field<A>> f;
  f.push_back(rec::field("org", &A::org));
  f.push_back(rec::field("name", &A::name).describe(name_description));
  return f;
}

// The port of the port tools, which all require it.
template <class A>
rec::Field<A> port_field() {
  // 65535 is the highest TCP port, and 0 is refused because it names no port a server can be
  // reached on.
  return rec::field("port", &A::port).require().range(1, 65535).describe(kPort);
}

// Appends tail to head and keeps both orders, so org and name stay in front. Both vectors are
// taken by value, which lets the fields be moved without touching anything of the caller's.
template <class A>
std::vector<rec::Field<A>> with(std::vector<rec::Field<A>> head, std::vector<rec::Field<A>> tail) {
  for (auto& f : tail) head.push_back(std::move(f));
  return head;
}

}  // namespace

// Only org and name, for tools that need nothing but to know which workspace is meant.
const rec::Table<WorkspaceArgs>& WorkspaceArgs::table() {
  static const rec::Table<WorkspaceArgs> t("WorkspaceArgs", org_and_name<WorkspaceArgs>());
  return t;
}

// As WorkspaceArgs, with confirm for actions that can end live sessions.
const rec::Table<NameArgs>& NameArgs::table() {
  using A = NameArgs;
  static const rec::Table<A> t("NameArgs",
                               with(org_and_name<A>(), {rec::field("confirm", &A::confirm).describe(kConfirm)}));
  return t;
}

// No field is required, so an empty call is valid as far as the table goes. cpus has a lower bound
// of 1 but no upper one, and the sizes are plain text here, so a value such as "8GiB" is not
// parsed by this table. token_role takes its words from kTokenRoles, which has no owner.
const rec::Table<CreateArgs>& CreateArgs::table() {
  using A = CreateArgs;
  static const rec::Table<A> t(
      "CreateArgs",
      with(org_and_name<A>("Default: workspace."),
           {
               rec::field("image", &A::image)
                   .describe("An incus image (a local alias such as dev-base, or a remote one such as "
                             "images:ubuntu/24.04) or registry:APP:TAG. Default: dev-base when this host has it, else "
                             "images:ubuntu/24.04; workspace_get lists the choices."),
               rec::field("user", &A::user).describe("The workspace user (default dev); created when the image lacks it."),
               rec::field("cpus", &A::cpus).minimum(1).describe("CPUs it may use (default: the org's default for an instance)."),
               rec::field("memory", &A::memory).describe("e.g. 8GiB."),
               rec::field("root_size", &A::root_size).describe("The root disk, e.g. 30GiB (default: the pool's)."),
               rec::field("home_size", &A::home_size).describe("The home volume (default 20GiB)."),
               rec::field("env", &A::env).describe("Plain variables for login shells."),
               rec::field("secrets", &A::secrets).describe("Org secrets delivered as /run/kyv/secrets/NAME."),
               rec::field("labels", &A::labels).describe("Labels put on its instance, {KEY: value}."),
               rec::field("token_role", &A::token_role)
                   .words(kTokenRoles)
                   .describe("The workspace token's role in the org (default admin)."),
               rec::field("home_bind", &A::home_bind)
                   .describe("Superadmins only: this host directory as the home (an existing box's, when migrating), "
                             "instead of the default home."),
               rec::field("setup", &A::setup)
                   .describe("A first-boot script, run once as root on the first start (and after each rebuild, or on "
                             "request with workspace_setup_run), logged to the history. Not for secrets."),
           }));
  return t;
}

// Differs from CreateArgs in having no user or home_bind, and in having confirm. env, secrets and
// labels are described as replacements, not merges: with labels a and b set, sending only a drops
// b, so a caller has to send the full set.
const rec::Table<UpdateArgs>& UpdateArgs::table() {
  using A = UpdateArgs;
  // setup must not be made nonempty(), since "" is how a caller removes the script and has to stay
  // distinct from leaving the field out. token_role uses the same list as creation, so an update
  // cannot name a role that creation refuses.
  static const rec::Table<A> t(
      "UpdateArgs",
      with(org_and_name<A>(),
           {
               rec::field("image", &A::image).describe("The image the next rebuild uses."),
               rec::field("cpus", &A::cpus).minimum(1).describe("CPUs it may use; applies at once."),
               rec::field("memory", &A::memory).describe("Its memory, e.g. 8GiB; applies at once."),
               rec::field("root_size", &A::root_size).describe("Its root disk, e.g. 30GiB; applies at once."),
               rec::field("home_size", &A::home_size).describe("Grow the home volume."),
               rec::field("env", &A::env).describe("Replaces the variables."),
               rec::field("secrets", &A::secrets).describe("Replaces the delivered secrets."),
               rec::field("labels", &A::labels).describe("Replaces the labels."),
               rec::field("token_role", &A::token_role).words(kTokenRoles).describe("The workspace token's role in the org."),
               rec::field("setup", &A::setup)
                   .describe("Replaces the first-boot script (\"\" removes it); it runs on the next rebuild or with "
                             "workspace_setup_run."),
               rec::field("confirm", &A::confirm).describe(kConfirm),
           }));
  return t;
}

// Leaving image out rebuilds from the workspace's current image; giving one also changes what
// later rebuilds use.
const rec::Table<RebuildArgs>& RebuildArgs::table() {
  using A = RebuildArgs;
  static const rec::Table<A> t(
      "RebuildArgs",
      with(org_and_name<A>(),
           {rec::field("image", &A::image).describe("Rebuild from this image instead (it becomes the workspace's)."),
            rec::field("confirm", &A::confirm).describe(kConfirm)}));
  return t;
}

// keep_home is separate from confirm: one decides what happens to the home volume, the other
// allows live sessions to end.
const rec::Table<DeleteArgs>& DeleteArgs::table() {
  using A = DeleteArgs;
  static const rec::Table<A> t(
      "DeleteArgs",
      with(org_and_name<A>(),
           {rec::field("keep_home", &A::keep_home)
                .describe("Keep the home volume (it can be attached to a new workspace of the same name)."),
            rec::field("confirm", &A::confirm).describe(kConfirm)}));
  return t;
}

// These settings belong to the org, so the list starts from org alone instead of org_and_name.
const rec::Table<SettingsArgs>& SettingsArgs::table() {
  using A = SettingsArgs;
  // max_workspaces accepts 1 to 100, so 0 cannot be used to forbid workspaces. home_kind lists ""
  // among its words because the empty text picks the daemon's default and would otherwise be
  // refused; home_pool uses "" to clear its value. The three durations are plain text to the
  // table, so the 10s minimum of secret_refresh is stated here but not checked here.
  static const rec::Table<A> t(
      "SettingsArgs",
      {
          rec::field("org", &A::org),
          rec::field("max_workspaces", &A::max_workspaces).range(1, 100).describe("Platform admins: how many workspaces the org may have (default 1)."),
          rec::field("sandbox_expiry", &A::sandbox_expiry).describe("e.g. 24h, 7d."),
          rec::field("sandbox_idle", &A::sandbox_idle).describe("e.g. 2h, or none."),
          rec::field("secret_refresh", &A::secret_refresh).describe("e.g. 1h, 5m; at least 10s."),
          rec::field("home_pool", &A::home_pool)
              .describe("Platform admins: the storage pool new workspace homes go in (\"\" clears it: the daemon's "
                        "--workspace-pool, else the org's default pool)."),
          rec::field("home_kind", &A::home_kind)
              .words({"", "volume", "host"})
              .describe("Platform admins: where new workspace homes go: a managed volume, or a host folder under kyv "
                        "serve's --workspace-home-root (\"\": the daemon's default)."),
      });
  return t;
}

// session needs both rules: require() refuses a missing field and nonempty() refuses "". rename
// and end are optional, and the table does not stop a call from giving both.
const rec::Table<TermArgs>& TermArgs::table() {
  using A = TermArgs;
  static const rec::Table<A> t(
      "TermArgs", with(org_and_name<A>(),
                       {rec::field("session", &A::session).require().nonempty().describe("The session (its tab's name)."),
                        rec::field("rename", &A::rename).describe("Its new name."),
                        rec::field("end", &A::end).describe("Close the session and its shells.")}));
  return t;
}

// The name field is an image alias here and not a workspace, hence its own description.
const rec::Table<ImageBuildArgs>& ImageBuildArgs::table() {
  using A = ImageBuildArgs;
  // The table is called "BuildArgs", unlike the struct, so a search for the struct's name misses
  // the places that use the table's. The 2h limit on timeout is help text, not a rule of this
  // table.
  static const rec::Table<A> t(
      "BuildArgs",
      with(org_and_name<A>("The local image alias (default kyv-workspace)."),
           {
               rec::field("recipe", &A::recipe)
                   .describe("The recipe: a shell script run as root (a #! line picks its interpreter). Default: kyv's "
                             "own."),
               rec::field("base", &A::base).describe("The image it starts from (default images:ubuntu/24.04)."),
               rec::field("description", &A::description)
                   .describe("The image's description, shown in the workspace create form."),
               rec::field("timeout", &A::timeout)
                   .describe("Longest the recipe may run, e.g. 45m (default 30m, at most 2h)."),
               rec::field("force", &A::force).describe("Build even when the image is up to date."),
           }));
  return t;
}

const rec::Table<ImageLogArgs>& ImageLogArgs::table() {
  using A = ImageLogArgs;
  static const rec::Table<A> t("LogArgs", {
                                              rec::field("org", &A::org),
                                              rec::field("id", &A::id).require().nonempty().describe("The build's id, from workspace_image_build."),
                                              rec::field("since", &A::since).describe("The first log line to return, counted from 0 (default 0: all)."),
                                              rec::field("wait", &A::wait).range(0, 30).describe("Seconds to hold the call for new lines or the end (default 0)."),
                                          });
  return t;
}

// host is free text and not a words() list because it takes either a real hostname or one of the
// special values default and auto. Leaving it out is a choice of its own: a preview through kyv
// with no public hostname.
const rec::Table<PortAddArgs>& PortAddArgs::table() {
  using A = PortAddArgs;
  static const rec::Table<A> t(
      "PortAddArgs",
      with(org_and_name<A>(),
           {port_field<A>(),
            rec::field("host", &A::host)
                .describe("A hostname within the org's domains, default, or auto. Leave it out to preview through kyv "
                          "only.")}));
  return t;
}

// The port is the only addition, and it is required because a workspace can have several.
const rec::Table<PortArgs>& PortArgs::table() {
  using A = PortArgs;
  static const rec::Table<A> t("PortArgs", with(org_and_name<A>(), {port_field<A>()}));
  return t;
}

// origin is optional in the table but matters when kyv runs without --preview-domain, since the
// browser's own URL is then what the caller supplies.
const rec::Table<PortOpenArgs>& PortOpenArgs::table() {
  using A = PortOpenArgs;
  static const rec::Table<A> t(
      "PortOpenArgs",
      with(org_and_name<A>(),
           {port_field<A>(),
            rec::field("origin", &A::origin)
                .describe("The kyv URL the browser uses (window.location.origin), when kyv has no "
                          "--preview-domain.")}));
  return t;
}

}  // namespace kyv_daemon::daemon::workspaces
