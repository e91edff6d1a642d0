// The one operation that puts a compose stack into the stack controller
// for a caller, or checks it in a dry run: the text loaded against the
// deploy's vars and the stack's environment, the owner project environment
// settled, secrets gathered and bound, images looked up, then planned or
// deployed with a deployment record, optionally waiting until it settles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_daemon/apps_port.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon::stack_deploy {

// How the deploy was asked for; the deployment record keeps it.
struct How {
  std::string action = "deploy";
  std::optional<std::uint64_t> rollback_of;
  std::vector<std::string> services;
};

struct DeployArgs {
  std::string name;
  std::optional<std::string> org;
  std::optional<std::string> compose;
  // A loaded compose document in place of `compose`, from a local caller.
  std::optional<kyv_core::spec::ComposeFile> file;
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> secrets;
  std::optional<std::string> base_dir;
  bool wait = false;
  bool dry_run = false;
  std::optional<bool> reuse_secrets;  // absent: true
  std::optional<std::string> timeout;
  std::optional<std::string> project;
  std::optional<std::string> environment;

  // Never read from JSON.
  How how;
  // The base directory comes from the stack's own definition or record,
  // so the remote-caller check of it is skipped.
  bool base_dir_trusted = false;
  // A check for a reader: a given secret value is never compared with the
  // stored one, so the answer cannot tell whether a guess is right.
  bool blind_secrets = false;

  static const kyv_core::record::Table<DeployArgs>& table();
};

inline constexpr ToolName<DeployArgs> kStackDeploy{"stack_deploy"};

nlohmann::json deploy(const Daemon& d, DeployArgs a, const Caller& caller);

// The project environment the stack belongs or will belong to.
StackOwner stack_owner(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack,
                       const std::optional<std::string>& project, const std::optional<std::string>& environment);

// "secret {}: no value given; reusing the value stored on {} (version {})".
std::string reused_note(const kyv_core::stack::secrets::Reused& reused);

}  // namespace kyv_daemon::daemon::stack_deploy
