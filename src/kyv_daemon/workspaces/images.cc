#include "kyv_daemon/workspaces/images.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_daemon/workspaces.h"

namespace kyv_daemon::daemon::workspaces::images {

using kyv_core::sandbox::images::LocalImage;
using nlohmann::json;

namespace {

std::vector<LocalImage> local(const kyv_core::client::Client& client) {
  try {
    return kyv_core::sandbox::images::aliases(client.get("/1.0/images?recursion=1"));
  } catch (const kyv_core::error::Error&) {
    return {};
  }
}

bool has(const std::vector<LocalImage>& list, std::string_view alias) {
  return std::any_of(list.begin(), list.end(), [&](const LocalImage& i) { return i.alias == alias; });
}

std::string pick(const std::vector<LocalImage>& list) {
  if (has(list, kRecipeImage)) return kRecipeImage;
  if (has(list, kLocalBase)) return kLocalBase;
  return kRemote;
}

// A signed 64-bit integer member, none for anything else.
std::optional<std::int64_t> int_member(const json& o, const char* upper, const char* lower) {
  for (const char* k : {upper, lower}) {
    auto it = o.find(k);
    if (it == o.end()) continue;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
  }
  return std::nullopt;
}

}  // namespace

std::string default_for(const kyv_core::client::Client& org_client) { return pick(local(org_client)); }

json choices(const std::vector<LocalImage>& list) {
  json out = json::array();
  for (const auto& i : list) out.push_back({{"image", i.alias}, {"description", i.description}, {"source", "local"}});
  out.push_back({{"image", kRemote},
                 {"description", "Ubuntu 24.04 from images.linuxcontainers.org: pulled on first use, works on any host"},
                 {"source", "remote"}});
  return out;
}

json create_options(const Workspaces& ws, const kyv_core::org::OrgId& org) {
  auto list = local(kyv_core::org::client(ws.client(), org));
  json quota = json::object();
  json state;
  try {
    kyv_core::client::Client host = ws.client();
    host.project.reset();
    state = host.get(fmt::format("/1.0/projects/{}/state", kyv_core::client::encode_query("kyv-" + org.str())));
  } catch (const kyv_core::error::Error&) {
    state = json();
  }
  if (state.is_object() && state.contains("resources") && state["resources"].is_object()) {
    const json& res = state["resources"];
    for (const char* k : {"cpu", "memory", "disk", "instances"}) {
      auto it = res.find(k);
      if (it == res.end() || !it->is_object()) continue;
      auto limit = int_member(*it, "Limit", "limit");
      auto usage = int_member(*it, "Usage", "usage");
      if (!limit || !usage) continue;
      quota[k] = {{"limit", *limit >= 0 ? json(*limit) : json(nullptr)}, {"usage", *usage}};
    }
  }
  return {{"default_image", pick(list)},
          {"default_recipe", {{"exists", has(list, kRecipeImage)}, {"image", kRecipeImage}}},
          {"images", choices(list)},
          {"quota", std::move(quota)}};
}

}  // namespace kyv_daemon::daemon::workspaces::images
