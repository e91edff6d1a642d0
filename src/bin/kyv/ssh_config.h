// The SSH commands: `kyv ssh-proxy`, ssh's ProxyCommand over the daemon's
// SSH websocket, and `kyv ssh-config`, which writes the `Host` blocks that
// run it and pins the instances' host keys in kyv's own known_hosts; with
// the target parser and the host account picker `kyv key` shares.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv/args.h"
#include "kyv/commands_accounts.h"
#include "kyv/remote.h"
#include "kyv_core/org.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/auth/store.h"

namespace kyv::ssh {

// The process environment, as RemoteArgs reads it.
std::optional<std::string> process_env(const std::string& name);

// "ORG/INSTANCE", or "INSTANCE" in the default org ("default" without one).
// The org as OrgId checks it; the instance 1 to 64 of [a-z0-9-].
std::pair<kyv_core::org::OrgId, std::string> target(const std::string& text,
                                                    const std::optional<std::string>& default_org);

// The account a host-side command acts on: the one with that email, else
// the only active platform admin.
kyv_server::auth::User host_user(const kyv_server::auth::AuthStore& store, const std::optional<std::string>& email);

args::Command proxy_command();
// ssh's standard input and output over the SSH websocket of the target's
// org until the connection ends.
int proxy(const std::optional<std::string>& default_org, const std::string& target_text,
          const std::optional<std::string>& keys_of, const RemoteArgs& remote, const Getenv& getenv = process_env);

struct ConfigArgs {
  std::vector<std::string> targets;
  std::optional<std::string> user;
  std::optional<std::string> keys_of;
  std::optional<std::string> known_hosts;
  std::optional<std::string> identity;
  std::optional<std::string> kyv;
  std::optional<std::string> output;
  RemoteArgs remote;
  auth::AuthDb db;

  static ConfigArgs read(const args::Matches& m);
};

args::Command config_command();

// One daemon tool call in an org; by default through the resolved Remote.
using ToolCall = std::function<nlohmann::json(const std::string& org, const std::string& tool, nlohmann::json args)>;

int config(const std::optional<std::string>& default_org, const ConfigArgs& a, const Getenv& getenv = process_env,
           const ToolCall& tool = {});

// $XDG_CONFIG_HOME/kyv/known_hosts when that is absolute, else
// $HOME/.config/kyv/known_hosts, else ./kyv/known_hosts.
std::filesystem::path default_known_hosts(const Getenv& getenv = process_env);
// The path with the working directory in front when relative, links
// unresolved; unchanged when that fails.
std::string absolute(const std::string& path);

// Writes the text beside the path and renames it over, so a reader never
// sees half of it; "{path}: {why}" on failure, the old file kept.
void replace_file(const std::string& path, const std::string& text);

}  // namespace kyv::ssh
