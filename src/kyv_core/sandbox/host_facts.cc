/*
 * Fills one plan::HostFacts from two reads of incusd, the host's id ranges and path map, the
 * process's ids and the registry lookup. The org is the one field worked out from another, namely
 * from the project name. An answer whose JSON has an unexpected shape leaves the fields it would
 * have filled at their defaults.
 */
#include "kyv_core/sandbox/host_facts.h"

#include <unistd.h>

#include <algorithm>

#include "kyv_core/registry.h"

namespace kyv_core::sandbox {

namespace {

bool has_extension(const client::Json& server, std::string_view name) {
  const auto& ext = server["api_extensions"];
  return std::any_of(ext.begin(), ext.end(), [&](const client::Json& e) { return e.is_string() && e == name; });
}

}  // namespace

plan::HostFacts host_facts(const client::Client& client) {
  plan::HostFacts facts;
  client::Json pools = client.get("/1.0/storage-pools");
  if (pools.is_array()) {
    for (const auto& p : pools) {
      if (!p.is_string()) continue;
      std::string s = p.get<std::string>();
      // Keeps the last path segment; the next line cuts off a query.
      // "/1.0/storage-pools/fast?project=p" becomes "fast?project=p" here and then "fast".
      s = s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1);
      facts.pools.push_back(s.substr(0, s.find('?')));
    }
  }
  client::Json server = client.get("/1.0");
  facts.sub_ids = idmap::SubIds::read_host();
  facts.path_map = plan::HostFacts::detect_path_map();
  // The shape is checked first because has_extension indexes a const object, where operator[] must
  // not be given a missing key.
  if (server.is_object() && server.contains("api_extensions") && server["api_extensions"].is_array()) {
    facts.disk_initial_copy = has_extension(server, "disk_initial_copy");
    facts.storage_initial_owner = has_extension(server, "storage_initial_owner");
  }
  facts.server_version = client.server_version();
  facts.uid = ::getuid();
  facts.gid = ::getgid();
  facts.project = client.project_or_default();
  if (facts.project.starts_with("kyv-")) {
    std::string_view rest = std::string_view(facts.project).substr(4);
    if (org::OrgId::valid(rest)) facts.org = org::OrgId::parse(rest);
  }
  if (auto reg = registry::info(client)) facts.registry = reg->addr;
  return facts;
}

}  // namespace kyv_core::sandbox
