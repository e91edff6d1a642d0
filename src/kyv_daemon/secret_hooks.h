// What the secret tools ask of the rest of the daemon when an org secret
// changes: the stack controller's rotate, change and refresh steps, and the
// apps service's hook. Each slot may stay empty (no controller runs, no
// apps service): the tools then report no users of the secret.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kyv_core/org.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/secrets.h"

namespace kyv_daemon::daemon::secret_hooks {

using kyv_core::org::OrgId;
using kyv_core::stack::secrets::Applied;
using kyv_core::stack::secrets::Cycle;

struct Hooks {
  // Runs the rotate commands of the stacks that bind the entry before the
  // new value is written; an error means nothing may be written.
  std::function<std::vector<Applied>(const OrgId&, const std::string& name, const std::string& value)>
      rotate_before_set;
  // Takes up the entry's new version in every stack that binds it.
  std::function<std::vector<Cycle>(const OrgId&, const std::string& name)> secret_changed;
  // Fetches the entry anew from its driver and takes up the new version:
  // (driver, version) per refreshed holder, and the cycles.
  std::function<std::pair<std::vector<std::pair<std::string, std::uint64_t>>, std::vector<Cycle>>(
      const OrgId&, const std::string& name)>
      refresh_secret;
  // The apps service's hook, told after every change.
  std::function<void(const OrgId&, const std::string& name)> apps_changed;
  // Wakes the org's services that wait on a limit; how many it woke.
  std::function<std::size_t(const OrgId&)> org_limits_changed;
  // Writes the entry's new value into the org's running workspaces that
  // list it: (workspace, outcome) per such workspace.
  std::function<std::vector<std::pair<std::string, std::string>>(const OrgId&, const std::string& name)>
      workspaces_changed;
  // Whether any workspace of the org lists the entry.
  std::function<bool(const OrgId&, const std::string& name)> workspaces_use;
  // The deployed stacks' definitions; the stack store's files when empty.
  std::function<std::vector<std::shared_ptr<const kyv_core::stack::StackDef>>()> deployed;
};

// The hooks in effect: what `install` put there last, every slot empty
// before. Safe from any thread.
Hooks current();
// Start-up puts the controller's and the apps service's steps in here.
void install(Hooks hooks);

}  // namespace kyv_daemon::daemon::secret_hooks

namespace kyv_daemon::daemon {
struct Daemon;
}

namespace kyv_daemon::daemon::secret_hooks {

// The org's deployed stacks, by qualified name: the installed slot's, else
// the running controller's with every stored definition it does not hold.
std::vector<std::shared_ptr<const kyv_core::stack::StackDef>> deployed(const Daemon& d, const OrgId& org);

// The names of the org's deployed stacks that bind the entry, sorted.
std::vector<std::string> users_of(const Daemon& d, const OrgId& org, const std::string& name);

}  // namespace kyv_daemon::daemon::secret_hooks
