// Automatic monitors: an org's apps and stack services as candidates, and
// the reconciliation of the org's monitor list against them (automatic
// monitors whose target stopped qualifying go, qualifying routed targets
// without one get one).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kyv_apps/monitor.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::stack::controller {
class Controller;
}
namespace kyv_apps::app {
struct App;
}

namespace kyv_apps::monitor::auto_ {

struct AppTarget {
  std::string name;
  bool operator==(const AppTarget&) const = default;
};
struct ServiceTarget {
  std::string stack;  // the stack's own name, without the org
  std::string service;
  bool operator==(const ServiceTarget&) const = default;
};

struct Target {
  std::variant<AppTarget, ServiceTarget> v;
  bool operator==(const Target&) const = default;
  bool excluded(const Settings& settings) const;
};

struct Candidate {
  Target target;
  bool has_domains = false;
  bool routed = false;
};

struct Changes {
  std::vector<std::string> removed;
  std::vector<std::string> added;
};

// Whether a manager (the apps service: the tunnel's stack, a project
// environment's stack) owns the stack; empty: none does.
using ManagedBy = std::function<bool(const kyv_core::stack::StackDef&)>;

// One candidate per app, in the order given: routed when the app's
// service in its stack's status lists a domain with a URL.
std::vector<Candidate> apps(const kyv_core::stack::controller::Controller* controller, const OrgId& org,
                            const std::vector<kyv_apps::app::App>& apps);
// One candidate per service of the org's deployed stacks, in the
// controller's order and then by service name; stacks that a manager owns
// and app stacks (a service labelled kyv.app) are left out.
std::vector<Candidate> stack_services(const kyv_core::stack::controller::Controller& controller, const OrgId& org,
                                      const ManagedBy& managed_by = {});

Changes reconcile(std::vector<Monitor>& monitors, const Settings& settings, const std::vector<Candidate>& candidates,
                  std::uint64_t now);

std::string service_monitor_name(std::string_view stack, std::string_view service);
std::string hashed_name(std::string_view stack, std::string_view service);
std::string exclusion(std::string_view stack, std::string_view service);

}  // namespace kyv_apps::monitor::auto_
