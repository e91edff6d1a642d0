// The volume and snapshot tools: an org's named custom volumes, their
// snapshots, snapshot runs and schedule, through the volume backups
// service. Changes are for org admins and owners.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_apps/backup.h"
#include "kyv_apps/volume_backup.h"
#include "kyv_core/org.h"
#include "kyv_daemon/volume_args.h"
#include "kyv_server/server/mcp/caller.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::volumes {

using kyv_apps::volume_backup::VolumeBackups;
using kyv_core::org::OrgId;
using kyv_server::server::mcp::Caller;
using kyv_server::server::mcp::Registry;

// What the handlers hold: the volume backups service and, for the backups
// of a volume, the database backups service when the daemon runs one.
struct Ctx {
  VolumeBackups volumes;
  std::optional<kyv_apps::backup::Backups> backups;
};

// Forbidden unless the caller is a platform admin, an admin or owner of the
// org, the local user, a superadmin or an unauthenticated caller (admitted
// only where every check is off). An edge identity without an account is
// told to sign in.
void require_admin(const Caller& caller, const OrgId& org, std::string_view action);

// The name checked as a volume name.
const std::string& volume_name(const std::string& name);

// The read, lifecycle, write and restore tools, in that order; the first
// refusal of the registry is thrown.
void register_tools(Registry& r, const Ctx& ctx);
void register_reads(Registry& r, const Ctx& ctx);
void register_lifecycle(Registry& r, const Ctx& ctx);
void register_writes(Registry& r, const Ctx& ctx);
void register_restores(Registry& r, const Ctx& ctx);

nlohmann::json volume_list(const Ctx& ctx, const OrgArgs& args, const Caller& caller);
nlohmann::json volume_get(const Ctx& ctx, const VolumeNamed& args, const Caller& caller);
nlohmann::json snapshot_create(const Ctx& ctx, const SnapshotCreateArgs& args, const Caller& caller);
// Stages a snapshot or a backup beside the live volume; {run, staged}.
nlohmann::json restore(const Ctx& ctx, const VolumeRestoreArgs& args, const Caller& caller);

}  // namespace kyv_daemon::daemon::volumes
