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

json no_arguments() {
  return {{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
}

// The org whose project it is, or null for a project kyv does not own.
json org_of(const json& project) {
  if (!project.is_object() || !project.contains("name") || !project["name"].is_string()) return nullptr;
  std::string name = project["name"].get<std::string>();
  if (!name.starts_with("kyv-") || !kyv_core::org::OrgId::valid(name.substr(4))) return nullptr;
  return name.substr(4);
}

}  // namespace

json host_inventory(const ToolContext& ctx, const json&, const Caller&) {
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

json host_policy(const ToolContext& ctx, const json&, const Caller&) {
  auto tokens = auth_call([&] { return ctx.store->list_superadmin_tokens(); });
  nlohmann::ordered_json s = ctx.host_summary;
  nlohmann::ordered_json sa;
  sa["superadmin"] = true;
  sa["token_count"] = tokens.size();
  sa["identities"] = ctx.gate->listing()["identities"];
  s["superadmin"] = std::move(sa);
  return json::parse(s.dump());
}

json superadmin_token_list(const ToolContext& ctx, const json&, const Caller&) {
  json list = json::array();
  for (const auto& t : auth_call([&] { return ctx.store->list_superadmin_tokens(); })) {
    list.push_back(json::parse(t.to_json().dump()));
  }
  return {{"tokens", std::move(list)}};
}

json superadmin_list(const ToolContext& ctx, const json&, const Caller&) {
  return json::parse(ctx.gate->listing().dump());
}

json superadmin_token_revoke(const ToolContext& ctx, const json& args, const Caller&) {
  const json* id = args.is_object() && args.contains("id") ? &args["id"] : nullptr;
  if (!id || !id->is_number_integer()) throw Error::invalid("id: an integer");
  std::int64_t n = id->get<std::int64_t>();
  auto token = auth_call([&] { return ctx.store->superadmin_token(n); });
  auth_call([&] { return ctx.store->revoke_superadmin_token(n); });
  return json::parse(token.to_json().dump());
}

json call(const ToolContext& ctx, std::string_view tool, const json& args, const Caller& caller) {
  if (tool == "host_inventory") return host_inventory(ctx, args, caller);
  if (tool == "host_policy") return host_policy(ctx, args, caller);
  if (tool == "superadmin_token_list") return superadmin_token_list(ctx, args, caller);
  if (tool == "superadmin_list") return superadmin_list(ctx, args, caller);
  if (tool == "superadmin_token_revoke") return superadmin_token_revoke(ctx, args, caller);
  throw Error::not_found(fmt::format("tool {}", tool));
}

void register_tools(kyv_server::server::mcp::Registry& registry, std::shared_ptr<const ToolContext> ctx) {
  using kyv_server::server::mcp::Tool;
  auto bind = [ctx](json (*f)(const ToolContext&, const json&, const Caller&)) {
    return [ctx, f](json args, const Caller& caller) { return f(*ctx, args, caller); };
  };
  const json read_only = {{"readOnlyHint", true}};
  registry.register_tool(Tool::make("host_inventory",
                                    "Every incus project (with the org it is) and every instance on this host.",
                                    no_arguments(), bind(host_inventory))
                             .with_annotations(read_only));
  registry.register_tool(Tool::make("host_policy",
                                    "How this daemon serves: listeners, access, remote policy and superadmins.",
                                    no_arguments(), bind(host_policy))
                             .with_annotations(read_only));
  registry.register_tool(Tool::make("superadmin_token_list", "The superadmin tokens, without their secrets.",
                                    no_arguments(), bind(superadmin_token_list))
                             .with_annotations(read_only));
  registry.register_tool(Tool::make("superadmin_list",
                                    "The superadmin identities: from the flags and kyv.db, and whether each works.",
                                    no_arguments(), bind(superadmin_list))
                             .with_annotations(read_only));
  json revoke_schema = {{"type", "object"},
                        {"properties", {{"id", {{"type", "integer"}, {"description", "The token's id."}}}}},
                        {"required", {"id"}},
                        {"additionalProperties", false}};
  registry.register_tool(Tool::make("superadmin_token_revoke", "Revokes a superadmin token by its id.",
                                    std::move(revoke_schema), bind(superadmin_token_revoke))
                             .with_annotations({{"readOnlyHint", false}, {"destructiveHint", true}}));
}

}  // namespace kyv_daemon::daemon::superadmin
