/*
 * Keeps the hostsdir line in each org bridge's raw.dnsmasq pointing at that org's hosts directory.
 * Both ensure functions reach the bridge through turn_on, which prepares the directory, compares
 * the current config and calls set_hostsdir for the edit. Bridges are read and changed in project
 * default, whatever project the client came with.
 */
#include "kyv_core/org/names.h"

#include <chrono>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/discovery.h"
#include "kyv_core/error.h"
#include "kyv_core/org/ensure.h"

namespace kyv_core::org::names {

namespace {

using Json = nlohmann::json;

// A directory younger than this may belong to an org being made while the
// list was read.
constexpr std::chrono::seconds kPruneAge{600};

// Errors are reported through progress and go no further, so one org's failure does not keep the
// next from its turn.
void turn_on(const client::Client& client, const OrgId& org, const Progress& progress) {
  try {
    auto dir = discovery::prepare_org(org);
    if (!dir) {
      progress(fmt::format("{}: no writable {}: service names are off (run `sudo kyv host setup`; a running `kyv "
                           "serve` then turns them on, or run this again)",
                           org.str(), discovery::root().string()));
      return;
    }
    const std::string bridge = bridge_name(org);
    // Asked before the change, so the report comes before the restart.
    const Json net = client.in_project("default").get("/1.0/networks/" + client::encode_query(bridge));
    const std::string raw = net.value("config", Json::object()).value("raw.dnsmasq", "");
    if (raw.find("hostsdir=" + dir->string()) == std::string::npos) {
      progress(fmt::format("{}: turning on service names (restarts {}'s DNS)", org.str(), bridge));
      set_hostsdir(client, org, *dir);
    }
  } catch (const error::Error& e) {
    progress(fmt::format("{}: service names: {}", org.str(), e.message()));
  }
}

}  // namespace

// Rebuilds raw.dnsmasq line by line: other settings keep their order, blank lines and old hostsdir
// lines go, and the new one is put last. For example "a", "hostsdir=/old", "b" becomes "a", "b",
// "hostsdir=/new".
bool set_hostsdir(const client::Client& client, const OrgId& org, const std::filesystem::path& dir) {
  const client::Client g = client.in_project("default");
  const std::string path = "/1.0/networks/" + client::encode_query(bridge_name(org));
  const Json net = g.get(path);
  const std::string raw = net.value("config", Json::object()).value("raw.dnsmasq", "");
  std::string out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\n', start);
    // The last line may lack a newline; it then runs to the end of the text.
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(start, end - start);
    if (!line.starts_with("hostsdir=") && !line.empty()) out += line + "\n";
    start = end + 1;
  }
  const std::string want = out + "hostsdir=" + dir.string();
  // Unchanged text skips the PATCH, and with it a needless DNS restart.
  if (raw == want) return false;
  Json body{{"config", {{"raw.dnsmasq", want}}}};
  g.mutate("PATCH", path, &body, "set the hosts directory of " + bridge_name(org), g.op_timeout);
  return true;
}

void ensure_all_service_names(const client::Client& client, const Progress& progress) {
  std::vector<OrgId> known;
  for (const auto& info : list(client)) known.push_back(OrgId::parse(info.name));
  for (const auto& org : known) turn_on(client, org, progress);
  // An empty list would give prune_orgs no org to keep, so nothing is pruned.
  if (known.empty()) return;
  for (const auto& gone : discovery::prune_orgs(known, kPruneAge)) {
    progress(fmt::format("{}: removed the hosts directory of an org that no longer exists", gone));
  }
}

bool ensure_default(const client::Client& client, const Progress& progress) {
  const OrgId org = OrgId::default_org();
  auto record = client.in_project("default").get_opt("/1.0/projects/" + org.project());
  bool created = false;
  if (!record) {
    ensure::ensure(client, org, OrgOptions{}, progress);
    created = true;
  } else {
    const Json config = record->value("config", Json::object());
    // The object check has to come first, because value() throws on any other JSON type, such as a
    // null config.
    if (!config.is_object() || config.value("user.kyv.org", "") != org.str()) {
      throw error::Error::invalid(fmt::format("incus project {} exists but is not kyv's default org", org.project()));
    }
  }
  // Runs for a new and an existing org alike; a failure in it is only reported, so the result
  // still tells whether the org was created.
  turn_on(client, org, progress);
  return created;
}

}  // namespace kyv_core::org::names
