// Orgs as incusd holds them: the project "kyv-ORG" marked with
// "user.kyv.org", its bridge and ACL in project default, and the settings
// kept in the project's "user.kyv.*" keys.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/org/limits.h"
#include "kyv_core/org/udp.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::org {

// One egress exception: CIDR[:PORTS[/tcp|udp]].
struct Egress {
  std::string cidr;                     // "A.B.C.D/N" (a bare address is /32)
  std::optional<std::string> ports;     // "PORT" or "FROM-TO"
  std::optional<std::string> protocol;  // "tcp" or "udp"

  static Egress parse(std::string_view text);
  std::string text() const;
  bool operator==(const Egress&) const = default;
};

// One org as shown (and written as JSON with these names).
struct OrgInfo {
  std::string name;
  std::string project;
  std::optional<std::string> network, subnet, cpus, memory, disk, instances_limit, default_cpus, default_memory,
      default_disk;
  std::map<std::string, limits::Budget> allocation;  // "cpu", "memory", "disk"; only limited ones
  std::vector<std::string> bind_roots, egress, domains;
  std::string ingress;
  std::vector<std::string> udp;
  std::optional<std::string> cloudflare_account, cloudflare_zone, dns_dir;
  std::uint64_t instances = 0;
  bool allow_nesting = false;

  nlohmann::json to_json() const;
};

// The settings given to ensure; an absent one is left as it is, a given
// list replaces the org's.
struct OrgOptions {
  std::vector<std::string> lift;  // "cpus", "memory", "disk", "instances"
  std::vector<std::string> bind_roots;  // added to the org's; an empty list keeps them
  std::optional<std::string> memory, disk, default_memory, default_disk;
  std::optional<std::vector<Egress>> egress;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::string> ingress, tunnel_account, tunnel_zone;
  std::optional<std::vector<udp::SocketAddr>> udp;
  std::optional<std::uint32_t> cpus, instances, default_cpus;
};

using Progress = std::function<void(const std::string&)>;

// The org's bridge in project default: "kyvbr-ORG" when that fits Linux's
// 15 characters, else "kyvbr" and 10 hex digits of SHA-256 of the name.
std::string bridge_name(const OrgId& org);

// Passes when incusd has the project "kyv-ORG" whose "user.kyv.org" names
// the org; NotFound "org {}" otherwise; other failures are incusd's.
void check_exists(const client::Client& client, const OrgId& org);
// The project record of the org, with check_exists's errors.
nlohmann::json project_record(const client::Client& client, const OrgId& org);
// Sets (a value) or drops (nothing) project config keys of an existing org.
void update_project(const client::Client& client, const OrgId& org,
                    const std::map<std::string, std::optional<std::string>>& changes);

OrgInfo get(const client::Client& client, const OrgId& org);
// Every org: default first, then by name.
std::vector<OrgInfo> list(const client::Client& client);
// The names only, in list's order: one read of incusd.
std::vector<OrgId> ids(const client::Client& client);

// Deletes the org whole. Every blocker (instances, volumes, images,
// profiles) is counted before anything goes; without force any blocker
// refuses, with force running instances are stopped and all deleted.
void remove(const client::Client& client, const OrgId& org, bool force, const Progress& progress);

// Comma-separated lists in project keys.
std::vector<std::string> split_list(std::string_view text);
std::string join_list(const std::vector<std::string>& items);
// The restricted.devices.disk keys for the union of bind roots and homes.
std::map<std::string, std::optional<std::string>> disk_rules(const std::vector<std::string>& bind_roots,
                                                             const std::vector<std::string>& homes);

}  // namespace kyv_core::org
