#include "kyv_daemon/secret_hooks.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "kyv_core/stack/store.h"
#include "kyv_daemon/context.h"

namespace kyv_daemon::daemon::secret_hooks {

namespace {

std::mutex& hooks_mu() {
  static std::mutex mu;
  return mu;
}

Hooks& hooks_slot() {
  static Hooks h;
  return h;
}

}  // namespace

Hooks current() {
  std::lock_guard l(hooks_mu());
  return hooks_slot();
}

void install(Hooks hooks) {
  std::lock_guard l(hooks_mu());
  hooks_slot() = std::move(hooks);
}

std::vector<std::shared_ptr<const kyv_core::stack::StackDef>> deployed(const Daemon& d, const OrgId& org) {
  std::vector<std::shared_ptr<const kyv_core::stack::StackDef>> all;
  if (auto h = current(); h.deployed) {
    all = h.deployed();
  } else {
    // The running controller's definitions, and any stored one it does not
    // hold: a stack file under the state root is deployed, the controller
    // resumes it at its next start.
    if (d.controller) all = d.controller->definitions();
    if (!d.state_dir.empty()) {
      std::set<std::string> held;
      for (const auto& def : all) held.insert(def->qualified());
      auto store = kyv_core::stack::Store::open(d.state_dir);
      for (auto& def : store.load_all([](const std::string&) {})) {
        if (held.count(def.qualified())) continue;
        all.push_back(std::make_shared<const kyv_core::stack::StackDef>(std::move(def)));
      }
    }
  }
  std::vector<std::shared_ptr<const kyv_core::stack::StackDef>> out;
  for (auto& def : all) {
    if (def && def->org == org) out.push_back(std::move(def));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->qualified() < b->qualified(); });
  return out;
}

std::vector<std::string> users_of(const Daemon& d, const OrgId& org, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& def : deployed(d, org)) {
    for (const auto& [key, binding] : def->secrets) {
      if (binding.name == name) {
        out.push_back(def->name);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kyv_daemon::daemon::secret_hooks
