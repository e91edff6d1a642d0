// The backup destination tools: the S3-compatible buckets backups go to.
// Key values are stored as org secrets by the backups service and never
// shown; answers name the secrets only.
#include <string>

#include "kyv_core/error.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/data.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::data {

namespace mcp = kyv_server::server::mcp;
using kyv_apps::backup::Destination;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

// The local command line, a superadmin or a platform admin (not one
// narrowed to an org) may point a destination at this host.
bool may_use_local(const Caller& caller) {
  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) return true;
  if (const auto* p = caller.get<Caller::Principal>()) return p->principal && p->principal->platform_admin;
  return false;
}

}  // namespace

void backup_destination_create_tool(Registry& r, const Ctx& ctx) {
  const auto backups = ctx.backups;
  add_tool(r, kBackupDestinationCreate,
           {"Create a backup destination",
            "An S3-compatible bucket for backups. `endpoint` is the store's address (an AWS S3 regional endpoint, or "
            "the URL of an R2, B2 or MinIO store); `region` defaults to us-east-1; then `bucket`, a key `prefix`, and "
            "`path_style` (true for MinIO and most self-hosted stores). The key pair is given as "
            "`access_key`/`secret_key` (stored as the org secrets backup.<name>.access-key/.secret-key) or as the "
            "names of existing secrets. Endpoints on this host (loopback) are for the local CLI and platform admins. "
            "`create_bucket`=true creates the bucket; `test`=true writes, reads back and deletes a small object.",
            Hints::write().open()},
           [backups](DestinationCreateArgs in, const Caller& caller) {
             const OrgId org = arg_org(in.org);
             auto stored = backups.destination_create(org, std::move(in.destination), in.access_key, in.secret_key,
                                                      may_use_local(caller));
             json out = {{"destination", kyv_core::record::to_json_value(stored)}};
             if (in.create_bucket) {
               backups.destination_create_bucket(org, stored.name);
               out["bucket_created"] = true;
             }
             if (in.test) {
               try {
                 out["test"] = json(backups.destination_test(org, stored.name));
               } catch (const Error& e) {
                 out["test"] = {{"ok", false}, {"error", e.message()}};
               }
             }
             return out;
           });
}

void backup_destination_list_tool(Registry& r, const Ctx& ctx) {
  const auto backups = ctx.backups;
  add_tool(r, kBackupDestinationList,
           {"List backup destinations", "An org's backup destinations (key pairs as secret names).", Hints::read()},
           [backups](OrgArgs in, const Caller&) {
             json list = json::array();
             for (const auto& d : backups.destination_list(arg_org(in.org)))
               list.push_back(kyv_core::record::to_json_value(d));
             return json{{"destinations", list}};
           });
}

void backup_destination_delete_tool(Registry& r, const Ctx& ctx) {
  const auto backups = ctx.backups;
  add_tool(r, kBackupDestinationDelete,
           {"Delete a backup destination",
            "Delete a destination no backup uses, with the key secrets kyv stored for it. Objects in the bucket are "
            "kept.",
            Hints::destructive()},
           [backups](DestinationNamed in, const Caller&) {
             backups.destination_delete(arg_org(in.org), in.name);
             return json{{"ok", true}};
           });
}

void backup_destination_test_tool(Registry& r, const Ctx& ctx) {
  const auto backups = ctx.backups;
  add_tool(r, kBackupDestinationTest,
           {"Test a backup destination",
            "Write a small object under the destination's prefix, check it with HEAD and delete it.",
            Hints::write().open()},
           [backups](DestinationNamed in, const Caller&) {
             return json(backups.destination_test(arg_org(in.org), in.name));
           });
}

}  // namespace kyv_daemon::daemon::data
