// Where the system keeps its state, and the stack store: one JSON file per
// stack definition under the state root.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/org.h"

namespace kyv_core::stack {

struct StackDef;

// <root>/stacks/<stack>.json for the org `default`,
// <root>/orgs/<org>/stacks/<stack>.json for every other. No cache: every
// call goes to the file system. Saves of one stack are serialised by the
// caller.
class Store {
 public:
  // The state root: $XDG_STATE_HOME/kyv, else $HOME/.local/state/kyv, else
  // /var/lib/kyv (empty variables count as unset). Creates nothing.
  static std::filesystem::path default_dir();

  // Creates <root>/stacks; the root and it become 0700. Io errors.
  static Store open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path stacks_dir(const org::OrgId& org) const;
  // Invalid for a name that is no stack name.
  std::filesystem::path path(const org::OrgId& org, std::string_view name) const;

  // Replaces the definition's file atomically (mode 0600, directory 0700).
  void save(const StackDef& def) const;
  // Every definition file, sorted component by component.
  std::vector<std::filesystem::path> files() const;
  // A file that is not there is no error.
  void remove(const org::OrgId& org, std::string_view name) const;
  // Every definition that reads, sorted by qualified name. A file that does
  // not read, does not parse, or does not lie where its org and name put
  // it is passed over with "kyv serve: skipping {}: {}" (to `note`, by
  // default standard error); only a failed listing fails the call.
  std::vector<StackDef> load_all() const;
  std::vector<StackDef> load_all(const std::function<void(const std::string&)>& note) const;

 private:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace kyv_core::stack
