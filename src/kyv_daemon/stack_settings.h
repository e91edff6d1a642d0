// A compose stack's own settings beside its definition: its environment
// (.env text its ${VAR} resolves against), its deployment records, and the
// redeploy of its kept text. The environment tools stack_env_get and
// stack_env_set live here too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/env.h"
#include "kyv_core/org.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/stack/changes.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/deployments.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/registry.h"
#include "kyv_daemon/stack_args.h"
#include "kyv_daemon/stack_deploy.h"
#include "kyv_server/server/mcp/registry.h"

namespace kyv_daemon::daemon::tools::stack_settings {

using kyv_apps::app::env::EnvFile;

// A deployment record being written: made before the controller deploys,
// started once the changes are known.
class Pending {
 public:
  // Fails only when the definition's compose text cannot be produced;
  // nothing is written then.
  Pending(const Daemon& d, const kyv_core::stack::StackDef& def, const EnvFile& env,
          const stack_deploy::How& how, const Caller& caller);

  void reused_secrets(std::vector<std::string> names) { record_.reused_secrets = std::move(names); }
  kyv_core::stack::deployments::Deployment& record() { return record_; }

  // Stores the record (numbered, earlier unfinished ones superseded) and
  // follows the rollout; the stored record's summary, or null (with a line
  // on standard error and a warn event) when it could not be stored.
  nlohmann::json start(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack,
                       const std::vector<kyv_core::stack::controller::DeployChange>& changes) &&;

 private:
  kyv_core::stack::deployments::Deployment record_;
  std::vector<std::string> named_;
};

struct Loaded {
  kyv_core::spec::ComposeFile file;
  bool uses_vars = false;  // the text refers to one of the deploy's vars
};

// The compose text loaded as "compose.yaml" in the base directory, ${VAR}
// from `vars`, then the environment; an environment variable bound to a
// secret reaches its service only as that delivered secret.
Loaded load_compose(std::string_view text, const std::filesystem::path& base_dir,
                    const std::optional<std::string>& project, const std::map<std::string, std::string>& vars,
                    const EnvFile& env);

// The variable's value in the environment, a secret reference read from
// the org's store; nothing when the environment has no such variable.
std::optional<std::string> env_value(const Daemon& d, const kyv_core::org::OrgId& org, const EnvFile& env,
                                     std::string_view name);

// The stack's stored environment, parsed.
EnvFile env_of(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack);

// The stack's kept text deployed again, recorded with the given action.
nlohmann::json redeploy(const Daemon& d, const Caller& caller, const kyv_core::org::OrgId& org,
                        std::string_view stack, std::string text, const std::filesystem::path& base_dir,
                        std::optional<std::uint64_t> rollback_of, std::vector<std::string> services,
                        std::string action);
// Copies `changes`, `deployment` and `reused_secrets` of a deploy's answer
// into a tool's answer, each when present.
void redeployed(nlohmann::json& answer, const nlohmann::json& deploy_answer);

// Refuses a stack another part of the system runs: a project
// environment's, or the org's tunnel stack.
void guard(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack);

// The deployment records' store of the daemon; Invalid when it has none.
const kyv_core::stack::deployments::StackMeta& meta(const Daemon& d);

// The domains view of a stack: per service of its compose file or its
// managed map, {file, managed}.
nlohmann::json domains_json(const Daemon& d, const kyv_core::org::OrgId& org, const kyv_core::stack::StackDef& def);

// The stack's domains.json as it is on disk (nothing: no file), for a
// failed redeploy to put back byte for byte.
std::optional<std::string> kept_domains(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack);
// Puts it back; a failure is noted at level "warn" ("managed domains not
// restored: {}") under the stack key, so the caller's own error stands.
void restore_domains(const Daemon& d, const kyv_core::org::OrgId& org, std::string_view stack,
                     const std::optional<std::string>& kept, const std::string& key);

// A test seam: called at the named steps of the changes here; a hook that
// throws fails that step. Unset in the daemon.
extern std::function<void(std::string_view point)> fault_hook;
void fault(std::string_view point);

// stack_env_get, stack_env_set, then the tools that join them.
void register_tools(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);
void stack_deployments_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);
void stack_deployment_get_tool(kyv_server::server::mcp::Registry& r, const std::shared_ptr<const Daemon>& d);

}  // namespace kyv_daemon::daemon::tools::stack_settings
