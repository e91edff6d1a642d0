#include "kyv_daemon/servers/upgrade.h"

#include <filesystem>
#include <optional>
#include <string>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/server_tools.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/servers.h"

namespace kyv_daemon::daemon::server_tools {

namespace {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace src = kyv_server::servers::upgrade;
using kyv_core::error::Error;
using kyv_server::servers::Servers;
using nlohmann::json;
using rec::field;

}  // namespace

const rec::Table<UpgradeArgs>& UpgradeArgs::table() {
  static const rec::Table<UpgradeArgs> t(
      "UpgradeArgs",
      {field("name", &UpgradeArgs::name).nonempty().describe("The server."),
       field("all", &UpgradeArgs::all).describe("Every server, one after another."),
       field("version", &UpgradeArgs::version)
           .describe("The kyv release to install (default: this control plane's own binary)."),
       field("kyv_binary", &UpgradeArgs::kyv_binary).describe("A Linux kyv binary on this host (local CLI only)."),
       field("org", &UpgradeArgs::org)});
  return t;
}

json upgrade(const Daemon& d, const UpgradeArgs& a, const mcp::Caller& caller) {
  if (!admitted(caller)) throw Error::forbidden("servers are for platform admins");
  if (!d.servers) throw Error::invalid("this daemon is an agent: servers are managed on its control plane");
  Servers& servers = *d.servers;
  if (a.kyv_binary && !caller.get<mcp::Caller::Local>() && !caller.get<mcp::Caller::Superadmin>()) {
    throw Error::forbidden("kyv_binary is a path on the control plane's host: local CLI only (or give a release version)");
  }
  if (a.version && a.kyv_binary) throw Error::invalid("give version or kyv_binary, not both");
  src::Source source = src::Current{};
  if (a.version) {
    // "v1.8.0" and "1.8.0" name the same release.
    const auto first = a.version->find_first_not_of('v');
    source = src::Release{first == std::string::npos ? std::string() : a.version->substr(first)};
  } else if (a.kyv_binary) {
    source = src::Binary{std::filesystem::path(*a.kyv_binary)};
  }
  const bool all = a.all.value_or(false);
  if (a.name && !all) {
    (void)servers.record(*a.name);
    return servers.upgrade(d.client, *a.name, source);
  }
  if (!all || a.name) throw Error::invalid("give a server's name, or all: true");
  json results = json::array();
  std::size_t failed = 0;
  for (const auto& r : servers.records()) {
    try {
      results.push_back(servers.upgrade(d.client, r.name, source));
    } catch (const Error& e) {
      results.push_back({{"name", r.name}, {"upgraded", false}, {"error", e.message()}});
      ++failed;
    }
  }
  return {{"servers", std::move(results)}, {"failed", failed}};
}

void register_upgrade(mcp::Registry& r, std::shared_ptr<const Daemon> d) {
  add_tool(r, kServerUpgrade,
           {"Upgrade servers",
            "Platform admins: upgrade a server's agent (name) or every server's (all: true) to this control plane's "
            "own build, a release (version, checked against its SHA256SUMS) or a Linux binary on this host "
            "(kyv_binary, local CLI only). The binary goes over the agent's mTLS connection (a dedicated VM: through "
            "incus); a root helper on the box checks its SHA-256, installs it with the old one kept, restarts the "
            "agent, and puts the old one back unless this control plane sees the new build answer within 120 s. "
            "Each takes a minute or two; calls for the server's orgs fail while its agent restarts, its workloads "
            "keep running.",
            Hints::write().open(),
            [d](const mcp::Caller& c) {
              if (!admitted(c)) throw Error::forbidden("servers are for platform admins");
              if (!d->servers) throw Error::invalid("this daemon is an agent: servers are managed on its control plane");
            }},
           [d](UpgradeArgs a, const mcp::Caller& c) { return upgrade(*d, a, c); });
}

}  // namespace kyv_daemon::daemon::server_tools
