// The backup destination tools: the S3-compatible buckets backups go to.
// Key values are stored as org secrets by the backups service and never
// shown; answers name the secrets only.
#include <string>

#include "kyv_core/error.h"
#include "kyv_daemon/data.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::data {

namespace mcp = kyv_server::server::mcp;
using kyv_apps::backup::Destination;
using kyv_core::error::Error;
using nlohmann::json;

namespace {

json str() { return {{"type", "string"}}; }
json boolean() { return {{"type", "boolean"}}; }

// The local command line, a superadmin or a platform admin (not one
// narrowed to an org) may point a destination at this host.
bool may_use_local(const Caller& caller) {
  if (caller.get<Caller::Local>() || caller.get<Caller::Superadmin>()) return true;
  if (const auto* p = caller.get<Caller::Principal>()) return p->principal && p->principal->platform_admin;
  return false;
}

std::optional<std::string> string_of(const json& kept, const char* key) {
  auto it = kept.find(key);
  if (it == kept.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool true_of(const json& kept, const char* key) {
  auto it = kept.find(key);
  return it != kept.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void backup_destination_create_tool(Registry& r, const Ctx& ctx, const Ann& ann) {
  const auto backups = ctx.backups;
  json props = {{"name", str()},
                {"endpoint", str()},
                {"region", str()},
                {"bucket", str()},
                {"prefix", str()},
                {"path_style", boolean()},
                {"access_key", str()},
                {"secret_key", str()},
                {"access_key_secret", str()},
                {"secret_key_secret", str()},
                {"test", boolean()},
                {"create_bucket", {{"type", "boolean"}, {"description", "Create the bucket first (self-hosted stores)."}}}};
  r.register_tool(
      mcp::Tool::make(
          "backup_destination_create",
          "An S3-compatible bucket for backups. `endpoint` is the store's address (an AWS S3 regional endpoint, or "
          "the URL of an R2, B2 or MinIO store); `region` defaults to us-east-1; then `bucket`, a key `prefix`, and "
          "`path_style` (true for MinIO and most self-hosted stores). The key pair is given as "
          "`access_key`/`secret_key` (stored as the org secrets backup.<name>.access-key/.secret-key) or as the "
          "names of existing secrets. Endpoints on this host (loopback) are for the local CLI and platform admins. "
          "`create_bucket`=true creates the bucket; `test`=true writes, reads back and deletes a small object.",
          obj(props, {"name", "endpoint", "bucket"}),
          [backups](json args, const Caller& caller) {
            const OrgId org = org_of(args);
            json kept = take(args, {"org", "access_key", "secret_key", "test", "create_bucket"});
            if (args.is_object()) {
              if (!args.contains("access_key_secret")) args["access_key_secret"] = "";
              if (!args.contains("secret_key_secret")) args["secret_key_secret"] = "";
            }
            auto dest = daemon::args<Destination>(args);
            auto stored = backups.destination_create(org, std::move(dest), string_of(kept, "access_key"),
                                                      string_of(kept, "secret_key"), may_use_local(caller));
            json out = {{"destination", kyv_core::record::to_json_value(stored)}};
            if (true_of(kept, "create_bucket")) {
              backups.destination_create_bucket(org, stored.name);
              out["bucket_created"] = true;
            }
            if (true_of(kept, "test")) {
              try {
                out["test"] = json::parse(backups.destination_test(org, stored.name).dump());
              } catch (const Error& e) {
                out["test"] = {{"ok", false}, {"error", e.message()}};
              }
            }
            return out;
          })
          .with_title("Create a backup destination")
          .with_annotations(ann.open_write));
}

void backup_destination_list_tool(Registry& r, const Ctx& ctx, const Ann& ann) {
  const auto backups = ctx.backups;
  r.register_tool(mcp::Tool::make("backup_destination_list", "An org's backup destinations (key pairs as secret names).",
                                  obj(json::object(), {}),
                                  [backups](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    json list = json::array();
                                    for (const auto& d : backups.destination_list(org))
                                      list.push_back(kyv_core::record::to_json_value(d));
                                    return json{{"destinations", list}};
                                  })
                      .with_title("List backup destinations")
                      .with_annotations(ann.read_only));
}

void backup_destination_delete_tool(Registry& r, const Ctx& ctx, const Ann& ann) {
  const auto backups = ctx.backups;
  r.register_tool(mcp::Tool::make("backup_destination_delete",
                                  "Delete a destination no backup uses, with the key secrets kyv stored for it. "
                                  "Objects in the bucket are kept.",
                                  obj({{"name", str()}}, {"name"}),
                                  [backups](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    auto a = daemon::args<Named>(args);
                                    backups.destination_delete(org, a.name);
                                    return json{{"ok", true}};
                                  })
                      .with_title("Delete a backup destination")
                      .with_annotations(ann.destructive));
}

void backup_destination_test_tool(Registry& r, const Ctx& ctx, const Ann& ann) {
  const auto backups = ctx.backups;
  r.register_tool(mcp::Tool::make("backup_destination_test",
                                  "Write a small object under the destination's prefix, check it with HEAD and delete "
                                  "it.",
                                  obj({{"name", str()}}, {"name"}),
                                  [backups](json args, const Caller&) {
                                    const OrgId org = org_of(args);
                                    auto a = daemon::args<Named>(args);
                                    return json::parse(backups.destination_test(org, a.name).dump());
                                  })
                      .with_title("Test a backup destination")
                      .with_annotations(ann.open_write));
}

}  // namespace kyv_daemon::daemon::data
