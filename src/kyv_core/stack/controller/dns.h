// Service host names: the scope the apps give a stack's names, and the
// start-up clean-up of the hosts files the workers keep.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kyv_core/org.h"

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::stack::controller::dns {

// The environment a stack belongs to, as the apps see it: the scope name
// used in host names and the services that get the scoped names.
struct DnsScope {
  std::string name;
  std::set<std::string> services;
  bool operator==(const DnsScope&) const = default;
};

// (org, stack name) -> the stack's scope, nothing when it has none. Called
// on worker threads without any controller lock held.
using ScopeFn = std::function<std::optional<DnsScope>(const org::OrgId& org, const std::string& stack)>;

// The scope name a service publishes under: the answer's name, unless it
// is the stack's own name or the answer leaves the service out.
std::optional<std::string> scope_name(const std::optional<DnsScope>& scope, const std::string& stack,
                                      const std::string& service);

// Empties every org directory under `root` of the files no stored stack
// owns: an org without stored stacks keeps nothing, so names of a stack
// removed while the daemon was down go too. Never fails.
void prune(const std::filesystem::path& root, const std::vector<std::shared_ptr<const StackDef>>& defs);

}  // namespace kyv_core::stack::controller::dns
