// `kyv workspace`: the org's workspace on the daemon (its long-lived
// machine), the ports it publishes, the org's sandboxes and SSH to it. Each
// subcommand is one tool call; `ssh` and `ssh-config` hand over to the
// SSH commands once they know which workspace is meant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv/cli.h"
#include "kyv/remote.h"
#include "kyv/ssh_config.h"
#include "kyv/workspace_images.h"

namespace kyv::workspaces {

struct Create {
  std::optional<std::string> image, name, user;
  std::optional<std::uint32_t> cpus;
  std::optional<std::string> memory, root_size, home_size;
  std::vector<std::string> env, secrets;
  std::optional<std::string> token_role, home_bind, setup;
};
struct Show {
  std::optional<std::string> name;
  bool json = false;
};
struct Ls {
  bool json = false;
};
struct Start {
  std::optional<std::string> name;
};
struct Stop {
  std::optional<std::string> name;
  bool yes = false;
};
struct Restart {
  std::optional<std::string> name;
  bool yes = false;
};
struct Rebuild {
  std::optional<std::string> name, image;
  bool yes = false;
};
struct Update {
  std::optional<std::string> name, image;
  std::optional<std::uint32_t> cpus;
  std::optional<std::string> memory, root_size, home_size, token_role, setup;
  bool no_setup = false;
  bool yes = false;
};
struct Setup {
  std::optional<std::string> name;
  bool run = false;
};
struct Image {
  images::ImageCmd cmd;
};
struct Rm {
  std::optional<std::string> name;
  bool keep_home = false;
  bool yes = false;
};
struct RotateToken {
  std::optional<std::string> name;
};
struct Settings {
  std::optional<std::uint32_t> max_workspaces;
  std::optional<std::string> sandbox_expiry, sandbox_idle, secret_refresh, home_kind, home_pool;
};
struct Ssh {
  std::optional<std::string> name, keys_of;
  ssh::RemoteArgs remote;
};
struct SshConfig {
  std::optional<std::string> name;
  ssh::ConfigArgs config;
};
struct Sandboxes {
  bool json = false;
};

struct PortLs {
  std::optional<std::string> name;
  bool json = false;
};
struct PortAdd {
  std::uint16_t port = 0;
  std::optional<std::string> host, name;
};
struct PortRm {
  std::uint16_t port = 0;
  std::optional<std::string> name;
};
struct PortOpen {
  std::uint16_t port = 0;
  std::optional<std::string> origin, name;
};
using PortCmd = std::variant<PortLs, PortAdd, PortRm, PortOpen>;

struct Port {
  PortCmd cmd;
};
struct Extend {
  std::string sandbox;
  std::optional<std::string> by, idle_timeout;
};

using WorkspaceCmd = std::variant<Create, Show, Ls, Start, Stop, Restart, Rebuild, Update, Setup, Image, Rm,
                                  RotateToken, Settings, Ssh, SshConfig, Sandboxes, Port, Extend>;

// The `workspace` command with its subcommands.
args::Command workspace_command();
// The parsed `workspace` matches; the root command's usage errors.
WorkspaceCmd read(const args::Matches& top);
PortCmd read_port(const args::Matches& top);

// Sets `key` to the text when there is one.
void opt(nlohmann::json& args, const std::string& key, const std::optional<std::string>& value);
// `org` set from --org (KYV_ORG) when given, replacing one there.
nlohmann::json with_org(const Global& g, nlohmann::json args);
// workspace_create's and workspace_update's arguments: each setting given
// (a --setup file read).
nlohmann::json create_args(const Create& c);
nlohmann::json update_args(const Update& c);

// A script's text: "-" is standard input, anything else a file; at most
// 8 MiB either way, and UTF-8.
std::string read_file(const std::string& path, int input = 0);

// "-" without a time; "{} ago" or "in {}" against now.
std::string ago(std::optional<std::uint64_t> at);
std::string ago(std::optional<std::uint64_t> at, std::uint64_t now);

// The nine lines of one workspace, or the org's no-workspace line.
std::string show_text(const nlohmann::json& answer, std::uint64_t now);
void show(const nlohmann::json& answer);

// The org and workspace that `ssh` and `ssh-config` mean; the daemon is
// asked only without a name.
std::pair<std::string, std::string> workspace_target(const Global& g, const std::optional<std::string>& name,
                                                     const ssh::RemoteArgs& remote,
                                                     const ssh::Getenv& getenv = ssh::process_env);

// `platform` carries the image tools, which act in no org: over KYV_URL an
// org's route would narrow a platform admin to that org.
int workspace(const Global& g, WorkspaceCmd cmd, const apps::Call& call = kyv::call_named,
              const apps::Call& platform = kyv::call_platform_named);

}  // namespace kyv::workspaces
