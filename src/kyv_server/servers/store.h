// The control plane's fleet records (servers.json: one record per server;
// placement.json: which org runs where) and, on an agent, the list of orgs
// its control plane placed there (agent/orgs.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"

namespace kyv_server::servers::store {

using kyv_core::org::OrgId;

struct VmRecord {
  OrgId org = OrgId::default_org();
  std::string project;
  std::string instance;
  std::uint32_t cpus = 0;
  std::string memory;
  std::string disk;
  bool operator==(const VmRecord&) const = default;
};

struct ServerRecord {
  std::string name;
  std::string address;
  std::uint16_t port = 7443;
  std::string ssh;
  std::uint16_t ssh_port = 0;
  std::uint64_t added_at = 0;
  std::string fingerprint;
  std::optional<std::uint64_t> cert_not_after;
  std::string kyv_version;
  std::vector<std::string> allow_from;
  std::optional<VmRecord> vm;

  // Members in field order, as the file keeps them.
  nlohmann::ordered_json to_json() const;
  static ServerRecord from_json(const nlohmann::json& j);
  bool operator==(const ServerRecord&) const = default;
};

// The in-memory copy of both files; its owner serializes every use.
struct Store {
  std::filesystem::path dir;
  std::map<std::string, ServerRecord> servers;
  std::map<OrgId, std::string> placement;

  static Store open(const std::filesystem::path& dir);
  // servers.json, then placement.json.
  void save() const;
  // Orgs placed on exactly that server, in org order.
  std::vector<OrgId> orgs_on(const std::string& server) const;

  std::string servers_text() const;
  std::string placement_text() const;
};

class AgentOrgs {
 public:
  static AgentOrgs open(const std::filesystem::path& state_root);
  AgentOrgs(AgentOrgs&& o) noexcept : path_(std::move(o.path_)), orgs_(std::move(o.orgs_)) {}

  // Placed or taken off, the file rewritten; a failed write leaves the
  // list (in memory and on disk) as it was.
  void set(const OrgId& org, bool placed);
  std::vector<OrgId> list() const;
  bool contains(const OrgId& org) const;
  const std::filesystem::path& path() const { return path_; }

  static std::string text(const std::vector<OrgId>& orgs);

 private:
  AgentOrgs() = default;
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::vector<OrgId> orgs_;
};

}  // namespace kyv_server::servers::store
