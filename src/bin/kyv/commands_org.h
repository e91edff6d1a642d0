// `kyv org`: orgs of this host, made and removed through the daemon when
// one answers on the local socket (so its checks and clean-up apply), else
// directly on incusd and kyv.db; orgs on another server of the fleet or in
// a dedicated VM always through the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/ctx.h"
#include "kyv_core/org/info.h"

namespace kyv::org {

struct Create {
  std::string name;
  std::optional<std::uint32_t> cpus;
  std::optional<std::string> memory, disk;
  std::optional<std::uint32_t> instances, default_cpus;
  std::optional<std::string> default_memory;
  std::vector<std::string> bind_root, allow_egress, allow_domain, allow_udp;
  std::optional<std::string> ingress, cloudflare_account, cloudflare_zone, server;
  bool vm = false;
  std::optional<std::uint32_t> vm_cpus;
  std::optional<std::string> vm_memory, vm_disk;
};
struct Update {
  std::string name;
  std::optional<std::string> cpus, memory, disk, instances;
  std::optional<std::uint32_t> default_cpus;
  std::optional<std::string> default_memory;
  std::vector<std::string> allow_egress, allow_udp;
  bool json = false;
};
struct Ls {
  bool json = false;
};
struct Show {
  std::string name;
  bool json = false;
};
struct Nesting {
  std::string name;
  std::optional<std::string> state;
};
struct Rm {
  std::string name;
  bool force = false;
  bool delete_vm = false;
};
using OrgCmd = std::variant<Create, Update, Ls, Show, Nesting, Rm>;

args::Command org_command();
// The record of the parsed subcommand.
OrgCmd read(const std::string& sub, const args::Matches& m);

// The org's limit lines, without line ends.
std::vector<std::string> limit_lines(const nlohmann::json& org);
// The `show` page and the `ls` table.
std::string show_text(const kyv_core::org::OrgInfo& info);
std::string list_text(const std::vector<kyv_core::org::OrgInfo>& orgs);

// The arguments `update` sends for a cpus or instances text: the number
// when it is one, else the text as given.
nlohmann::json limit_arg(const std::string& text);

int org(const Ctx& ctx, const OrgCmd& cmd);

}  // namespace kyv::org
