#include "kyv_daemon/workspaces/rebuild.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_core/volume.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/workspaces/build.h"
#include "kyv_daemon/workspaces/rules.h"
#include "kyv_daemon/workspaces/view.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
using kyv_server::auth::Role;
using kyv_server::server::mcp::Caller;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The instance gone, running or not; a missing one is no error.
void remove_instance(const kyv_core::client::Client& oc, const std::string& name) {
  try {
    kyv_core::sandbox::Sandbox::remove(oc, name, true);
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
}

// The file's bytes, none when it does not exist.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Error::io(kyv_core::error::IoError::from_errno(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

json workspace_rebuild(const Daemon& d, const RebuildArgs& a, const Caller& caller) {
  const OrgId org = daemon::arg_org(a.org);
  require(caller, org, Role::Admin, "rebuilding a workspace");
  auto& ws = *d.workspaces;
  const std::string name = resolve_name(ws.store(), org, a.name);
  std::vector<std::string> log;
  workspace::Workspace w;
  Sessions ended;
  {
    std::lock_guard lock(ws.record_lock());
    w = load(ws.store(), org, name);
    ended = confirm(d, org, w, "Rebuilding", a.confirm);
    if (a.image) {
      const auto trimmed = kyv_core::text::trim(*a.image);
      if (!trimmed.empty()) w.image = std::string(trimmed);
    }
    remove_instance(kyv_core::org::client(ws.client(), org), name);
    build(ws, org, w, log);
    const std::uint64_t now = kyv_core::stack::now_secs();
    w.rebuilt_at = now;
    w.updated_at = now;
    w.setup_state = workspace::setup_next(w.setup.has_value(), w.setup_state,
                                          workspace::SetupEvent(workspace::SetupEvent::Kind::Built), now);
    ws.store().put(org, w);
  }
  ws.kick_setup(org, name);
  const std::string who = creator(caller);
  ws.record(org, "workspace.rebuilt", name, who, fmt::format("workspace {} rebuilt from {}; home kept", name, w.image),
            {{"image", w.image}, {"sessions_ended", ended.to_json()}});
  json out = view(d, org, w, false);
  out["log"] = log;
  out["sessions_ended"] = ended.to_json();
  return out;
}

json workspace_delete(const Daemon& d, const DeleteArgs& a, const Caller& caller) {
  const OrgId org = daemon::arg_org(a.org);
  require(caller, org, Role::Admin, "deleting a workspace");
  auto& ws = *d.workspaces;
  const std::string name = resolve_name(ws.store(), org, a.name);
  std::lock_guard lock(ws.record_lock());
  auto w = load(ws.store(), org, name);
  const bool keep = a.keep_home || w.home_bind.has_value();
  const Sessions ended = confirm(d, org, w, keep ? "Deleting (keeping its home)" : "Deleting, home and all,", a.confirm);
  const auto oc = kyv_core::org::client(ws.client(), org);
  remove_instance(oc, name);
  // The token dies now, on disk as well: a restart after a later failure
  // must not index it again.
  workspace::Workspace revoked = w;
  revoked.token.reset();
  ws.index(org, revoked);
  ws.store().put(org, revoked);
  {
    std::error_code ec;
    fs::remove(ws.store().token_path(org, name), ec);
    if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  }
  bool home_deleted = false;
  if (!keep) {
    const std::string pool = home_pool_of(w, oc);
    try {
      kyv_core::volume::remove(oc, pool, w.home_volume(org));
      home_deleted = true;
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
    }
  }
  ws.store().remove(org, name);
  ws.ensure_bridge(org);
  const std::string who = creator(caller);
  ws.record(org, "workspace.deleted", name, who,
            fmt::format("workspace {} deleted; its token revoked{}", name,
                        home_deleted ? ", its home deleted" : ", its home kept"),
            {{"home_deleted", home_deleted}, {"sessions_ended", ended.to_json()}});
  return {{"ok", true},
          {"name", name},
          {"token_revoked", true},
          {"home_deleted", home_deleted},
          {"home_volume", !w.home_bind && !home_deleted ? json(w.home_volume(org)) : json(nullptr)},
          {"sessions_ended", ended.to_json()}};
}

json workspace_token_rotate(const Daemon& d, const WorkspaceArgs& a, const Caller& caller) {
  const OrgId org = daemon::arg_org(a.org);
  require(caller, org, Role::Admin, "rotating a workspace's token");
  auto& ws = *d.workspaces;
  const std::string name = resolve_name(ws.store(), org, a.name);
  std::lock_guard lock(ws.record_lock());
  const auto stored = load(ws.store(), org, name);
  auto w = stored;
  const fs::path token_file = ws.store().token_path(org, name);
  const auto previous = read_file(token_file);
  ws.mint(org, w);
  w.updated_at = kyv_core::stack::now_secs();
  try {
    ws.store().put(org, w);
  } catch (const Error&) {
    // Back to the stored record: the old token works, the new one never did.
    ws.index(org, stored);
    try {
      if (previous) {
        kyv_apps::app::write_atomic(token_file, *previous);
      } else {
        fs::remove(token_file);
      }
    } catch (const std::exception& e) {
      std::fputs(fmt::format("kyv serve: workspace {}/{}: the previous token file could not be put back: {}\n",
                             org.str(), name, e.what())
                     .c_str(),
                 stderr);
    }
    throw;
  }
  bool delivered = true;
  try {
    std::vector<std::string> notes;
    ws.deliver(org, w, notes);
  } catch (const Error& e) {
    delivered = false;
    std::fputs(
        fmt::format("kyv serve: workspace {}/{}: new token not delivered yet: {}\n", org.str(), name, e.message()).c_str(),
        stderr);
  }
  const std::string who = creator(caller);
  ws.record(org, "workspace.token_rotated", name, who,
            fmt::format("workspace {}: token rotated; the old one no longer works", name), {{"token_id", w.token->id}});
  return {{"ok", true},
          {"name", name},
          {"token",
           {{"id", w.token->id},
            {"role", kyv_server::auth::role::name(w.token_role)},
            {"created_at", w.token->created_at}}},
          {"delivered", delivered},
          {"message",
           fmt::format("The old token no longer works. The new one is at {} inside the workspace (new login shells read "
                       "it into $KYV_TOKEN); it is never shown here.",
                       "/run/kyv/token")}};
}

}  // namespace kyv_daemon::daemon::workspaces
