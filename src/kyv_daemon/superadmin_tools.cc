#include "kyv_daemon/superadmin_tools.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org.h"
#include "kyv_server/auth/error.h"

namespace kyv_daemon::daemon::superadmin {

namespace {

using kyv_server::auth::auth_call;

using kyv_core::error::Error;
using nlohmann::json;

// The org whose project it is, or null for a project kyv does not own.
json org_of(const json& project) {
  if (!project.is_object() || !project.contains("name") || !project["name"].is_string()) return nullptr;
  std::string name = project["name"].get<std::string>();
  if (!name.starts_with("kyv-") || !kyv_core::org::OrgId::valid(name.substr(4))) return nullptr;
  return name.substr(4);
}

}  // namespace

json host_inventory(const ToolContext& ctx) {
  json projects = ctx.client.in_project("").get("/1.0/projects?recursion=1");
  json instances = ctx.client.in_project("").get("/1.0/instances?recursion=2&all-projects=true");
  json out_projects = json::array();
  if (projects.is_array()) {
    for (auto& p : projects) {
      json org = org_of(p);
      p["org"] = std::move(org);
      out_projects.push_back(std::move(p));
    }
  }
  return {{"projects", std::move(out_projects)}, {"instances", instances.is_array() ? instances : json::array()}};
}

json host_policy(const ToolContext& ctx) {
  auto tokens = auth_call([&] { return ctx.store->list_superadmin_tokens(); });
  nlohmann::ordered_json s = ctx.host_summary;
  nlohmann::ordered_json sa;
  sa["superadmin"] = true;
  sa["token_count"] = tokens.size();
  sa["identities"] = ctx.gate->listing()["identities"];
  s["superadmin"] = std::move(sa);
  return json::parse(s.dump());
}

json superadmin_token_list(const ToolContext& ctx) {
  json list = json::array();
  for (const auto& t : auth_call([&] { return ctx.store->list_superadmin_tokens(); })) {
    list.push_back(json::parse(t.to_json().dump()));
  }
  return {{"tokens", std::move(list)}};
}

json superadmin_list(const ToolContext& ctx) {
  return json::parse(ctx.gate->listing().dump());
}

json superadmin_token_revoke(const ToolContext& ctx, const TokenRevokeArgs& args) {
  auto token = auth_call([&] { return ctx.store->superadmin_token(args.id); });
  auth_call([&] { return ctx.store->revoke_superadmin_token(args.id); });
  return json::parse(token.to_json().dump());
}

}  // namespace kyv_daemon::daemon::superadmin
