// Compose stacks in project environments: who owns a stack, attaching and
// detaching, which stack keeps a service name, the DNS scope of owned
// stacks and the adoption of unowned stacks at start.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/names.h"

namespace kyv_apps::apps {

namespace {

using kyv_core::error::Error;
using Defs = std::map<std::string, std::shared_ptr<const kyv_core::stack::StackDef>>;

std::int64_t now_secs() { return static_cast<std::int64_t>(kyv_core::stack::now_secs()); }

}  // namespace

// Gives a name of at most 19 characters. A stack "blog" yields "blog" for attempt 1 and "blog-2"
// for attempt 2. A 25-character stack at attempt 2 keeps its first 17 characters and adds "-2",
// again 19 in all.
std::string project_candidate(std::string_view stack, unsigned attempt) {
  std::string suffix = attempt <= 1 ? "" : fmt::format("-{}", attempt);
  if (stack.size() + suffix.size() < 20) return fmt::format("{}{}", stack, suffix);
  // The inner min keeps the unsigned subtraction from wrapping if the suffix were longer than 19.
  // Cutting can leave a dash at the end, which the loop drops so that the suffix doesn't produce
  // "--".
  std::string head(stack.substr(0, 19 - std::min<std::size_t>(suffix.size(), 19)));
  while (!head.empty() && head.back() == '-') head.pop_back();
  return head + suffix;
}

// Settles which stack keeps a service name that several stacks of one environment use. The result
// lists the losers: {stack, service as written} maps to the stack that holds the name. With stack
// a added at 100 and stack b at 200, both having "db", the result is {b, db} -> a.
std::map<std::pair<std::string, std::string>, std::string> contest(const std::string& app_stack,
                                                                   const std::set<std::string>& apps,
                                                                   const std::vector<Member>& members) {
  std::map<std::string, std::string> claims;
  // Apps claim their names before the members do, so an app wins over a compose stack whatever the
  // stack's age.
  for (const auto& a : apps) claims.emplace(kyv_core::compose::sanitize_name(a), app_stack);
  std::vector<const Member*> order;
  for (const auto& m : members) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) {
    // The stack name breaks ties between stacks added in the same second, so the winner doesn't
    // depend on the order of the input.
    return a->added_at != b->added_at ? a->added_at < b->added_at : a->stack < b->stack;
  });
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const Member* m : order) {
    for (const auto& s : m->services) {
      std::string n = kyv_core::compose::sanitize_name(s);
      // emplace leaves an existing claim untouched, so the first claimant stays. Two services of
      // one stack that sanitize to the same name are no conflict here.
      auto [it, fresh] = claims.emplace(n, m->stack);
      if (fresh || it->second == m->stack) continue;
      out[{m->stack, s}] = it->second;
    }
  }
  return out;
}

// Maps each referenced stack to its owner, from the cache or from the projects on a miss. The map
// is const and shared, so a caller can go on reading its snapshot after the lock is released.
// adopt_compose_stacks calls this while holding projects_lock, so the lock order is projects_lock,
// then owners_mu; taking projects_lock in here would reverse it.
std::shared_ptr<const OwnerMap> Apps::owners(const OrgId& org) const {
  std::lock_guard lock(inner_->owners_mu);
  auto it = inner_->owners_cache.find(org.str());
  if (it != inner_->owners_cache.end()) return it->second;
  std::vector<app::Project> projects;
  try {
    projects = projects_raw(org);
  } catch (const Error&) {
    // A failed read gives callers an empty map, not an exception.
    projects.clear();
  }
  auto map = std::make_shared<OwnerMap>();
  for (const auto& p : projects) {
    // If two projects refer to the same stack, the later one in the list is taken.
    for (const auto& r : p.compose) (*map)[r.stack] = ComposeOwner{p.name, r.environment, r.added_at};
  }
  std::shared_ptr<const OwnerMap> shared = map;
  inner_->owners_cache[org.str()] = shared;
  return shared;
}

// A reference alone doesn't make an owner: for a stack that is no longer live the answer is
// nullopt, even if a project still lists it.
std::optional<ComposeOwner> Apps::compose_owner(const OrgId& org, std::string_view stack) const {
  auto map = owners(org);
  auto it = map->find(std::string(stack));
  if (it == map->end() || !stack_live(org, stack)) return std::nullopt;
  return it->second;
}

// Tells whether something other than a user's compose file runs the stack. With project shop and
// environment prod, "shop-prod" and "shop-prod-pr-12" give "apps", while "shop-db" gives nullopt
// unless another project matches it. Projects that can't be read also give nullopt.
std::optional<std::string> Apps::managed_by(const OrgId& org, std::string_view stack) const {
  if (stack == "kyv-tunnel") return "ingress";
  std::vector<app::Project> projects;
  try {
    projects = projects_raw(org);
  } catch (const Error&) {
    return std::nullopt;
  }
  for (const auto& p : projects) {
    for (const auto& e : p.environments) {
      std::string env_stack = fmt::format("{}-{}", p.name, e);
      if (stack == env_stack || stack.starts_with(env_stack + "-pr-")) return "apps";
    }
  }
  return std::nullopt;
}

// Picks a project and environment for a stack that has none, saving nothing. The last element says
// whether the project has yet to be created; adopt_compose_stacks passes it to attach_locked as
// may_create.
std::tuple<std::string, std::string, bool> Apps::default_owner(const OrgId& org, std::string_view stack) const {
  auto projects = projects_raw(org);
  auto find = [&](std::string_view name) -> const app::Project* {
    for (const auto& p : projects) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  // A project with the stack's own name is reused if it has an environment: the default one if
  // present, otherwise its first. A project without environments falls through to the loop, where
  // its name counts as taken.
  if (const auto* p = find(stack); p && !p->environments.empty()) {
    bool prod = std::ranges::find(p->environments, app::default_env()) != p->environments.end();
    return {p->name, prod ? app::default_env() : p->environments.front(), false};
  }
  for (unsigned attempt = 1; attempt <= 999; ++attempt) {
    std::string candidate = project_candidate(stack, attempt);
    try {
      app::validate_part("project", candidate);
    } catch (const Error&) {
      // Further attempts would change little but the number at the end, so an invalid name ends
      // the search at once.
      throw Error::invalid(fmt::format("stack {}: no project name can be made from it; pass a project", stack));
    }
    if (find(candidate)) continue;
    std::string prod = fmt::format("{}-{}", candidate, app::default_env());
    // The new project's apps will run as candidate plus default environment, so that name must be
    // neither this stack nor another compose stack. The first case can arise only when a long
    // stack name was shortened.
    if (prod == stack || compose_stack_exists(org, prod)) continue;
    return {candidate, app::default_env(), true};
  }
  throw Error::invalid(fmt::format("stack {}: every project name made from it is taken; pass a project", stack));
}

// The caller must hold projects_lock, since this reads the projects, changes them and saves them
// back. The refusals come before the first save, so a rejected attach leaves the projects as they
// were.
ComposeOwner Apps::attach_locked(const OrgId& org, std::string_view project, std::string_view environment,
                                 std::string_view stack, bool may_create) const {
  kyv_core::stack::validate_stack_name(stack);
  auto projects = projects_raw(org);
  for (const auto& p : projects) {
    for (const auto& e : p.environments) {
      if (fmt::format("{}-{}", p.name, e) == stack) {
        throw Error::invalid(
            fmt::format("stack {} is where project {}'s environment {} runs its apps; pick another name", stack, p.name, e));
      }
    }
  }
  // The loop above knows only recorded projects and environments; this covers the requested pair
  // when it doesn't exist yet.
  if (fmt::format("{}-{}", project, environment) == stack) {
    throw Error::invalid(fmt::format("stack {} would be where project {}'s environment {} runs its apps; pick another name",
                                     stack, project, environment));
  }
  const bool live = stack_live(org, stack);
  for (const auto& p : projects) {
    for (const auto& r : p.compose) {
      if (r.stack != stack) continue;
      // Attaching again to the same place changes nothing and returns the original added_at, so
      // the stack keeps its rank in contest.
      if (p.name == project && r.environment == environment) return ComposeOwner{p.name, r.environment, r.added_at};
      // Only a live stack is bound to its owner. A reference left by a stack that is gone doesn't
      // block a new attach and is removed further down.
      if (live) {
        throw Error::invalid(fmt::format("stack {} belongs to {}/{}; a stack stays where it is", stack, p.name,
                                         r.environment));
      }
      break;
    }
  }
  app::Project target;
  auto found = std::ranges::find_if(projects, [&](const app::Project& p) { return p.name == project; });
  if (found != projects.end()) {
    if (std::ranges::find(found->environments, environment) == found->environments.end()) {
      throw Error::not_found(fmt::format("environment {} in project {} (it has {})", environment, project,
                                         fmt::join(found->environments, ", ")));
    }
    target = *found;
  } else if (!may_create) {
    throw Error::not_found(fmt::format("project {} in org {}", project, org.str()));
  } else {
    app::validate_part("project", project);
    app::validate_part("environment", environment);
    std::string env_stack = app::stack_name(project, environment);
    // Without this, the new project's first app deployment would land on an existing compose stack
    // of the same name.
    if (compose_stack_exists(org, env_stack)) {
      throw Error::invalid(fmt::format(
          "project {}: its environment {} would run as stack {}, which is a compose stack; pick another project name",
          project, environment, env_stack));
    }
    target.name = std::string(project);
    target.environments = {std::string(environment)};
    target.created_at = now_secs();
  }
  // A newly attached stack gets the current time and so ranks behind the stacks already there when
  // service names clash.
  std::int64_t added = now_secs();
  std::erase_if(target.compose, [&](const app::ComposeRef& r) { return r.stack == stack; });
  target.compose.push_back(app::ComposeRef{std::string(stack), std::string(environment), added});
  // The new reference is saved before the old ones are dropped, so a failure in between leaves the
  // stack listed twice and not lost.
  save_project(org, target);
  for (auto& p : projects) {
    // The target's entry in this list is the copy read before the change; saving it would undo the
    // new reference.
    if (p.name == target.name) continue;
    if (std::erase_if(p.compose, [&](const app::ComposeRef& r) { return r.stack == stack; }) > 0) save_project(org, p);
  }
  return ComposeOwner{std::string(project), std::string(environment), added};
}

// DNS is republished after the save and outside projects_lock, so the scopes are worked out from
// the new ownership.
ComposeOwner Apps::compose_attach(const OrgId& org, std::string_view project, std::string_view environment,
                                  std::string_view stack, bool may_create) const {
  ComposeOwner owner;
  {
    std::lock_guard lock(inner_->projects_lock);
    owner = attach_locked(org, project, environment, stack, may_create);
  }
  inner_->controller.republish_dns(org);
  return owner;
}

// Drops the stack from every project that lists it. A stack without a reference is no error:
// nothing is saved or republished.
void Apps::compose_detach(const OrgId& org, std::string_view stack) const {
  bool saved = false;
  {
    std::lock_guard lock(inner_->projects_lock);
    for (auto& p : projects_raw(org)) {
      if (std::erase_if(p.compose, [&](const app::ComposeRef& r) { return r.stack == stack; }) == 0) continue;
      save_project(org, p);
      saved = true;
    }
  }
  if (saved) inner_->controller.republish_dns(org);
}

// Keyed by the bare stack name, which is enough because other orgs' definitions are filtered out.
Defs Apps::org_defs(const OrgId& org) const {
  Defs out;
  for (auto& d : inner_->controller.definitions()) {
    if (d && d->org == org) out[d->name] = d;
  }
  return out;
}

// Joins ownership with definitions: a stack counts only if it has both. Service names stay as
// written, and contest sanitizes them itself. The result is in the order of the owner map, not by
// age.
std::vector<Member> Apps::members(const OwnerMap& owners, std::string_view project, std::string_view environment,
                                  const Defs& defs) {
  std::vector<Member> out;
  for (const auto& [stack, o] : owners) {
    if (o.project != project || o.environment != environment) continue;
    auto it = defs.find(stack);
    if (it == defs.end()) continue;
    Member m{stack, o.added_at, {}};
    for (const auto& [name, _] : it->second->file.services) m.services.push_back(name);
    out.push_back(std::move(m));
  }
  return out;
}

// Without an environment, the stacks of all the project's environments are returned.
std::vector<std::string> Apps::live_compose(const OrgId& org, std::string_view project,
                                            std::optional<std::string_view> environment) const {
  std::vector<std::string> out;
  for (const auto& [stack, o] : *owners(org)) {
    if (o.project != project || (environment && o.environment != *environment)) continue;
    if (stack_live(org, stack)) out.push_back(stack);
  }
  return out;
}

// The apps of an environment are the services of its app stack, so an environment whose app stack
// has no definition yields an empty set.
std::set<std::string> Apps::app_names(const Defs& defs, const std::string& app_stack) {
  std::set<std::string> out;
  auto it = defs.find(app_stack);
  if (it == defs.end()) return out;
  for (const auto& [name, _] : it->second->file.services) out.insert(name);
  return out;
}

// Refuses services whose DNS names are already in use in the environment, before they can become
// conflicts. With an app "db" in shop/prod, a new stack's service "db" is rejected because both
// would be db.shop-prod.
void Apps::compose_check(const OrgId& org, std::string_view project, std::string_view environment,
                         std::string_view stack, const std::vector<std::string>& services) const {
  if (managed_by(org, stack) == "apps" || stack == fmt::format("{}-{}", project, environment)) {
    throw Error::invalid(
        fmt::format("stack {} is run by a project's apps; change it through them (app_update, app_deploy)", stack));
  }
  auto defs = org_defs(org);
  auto map = owners(org);
  // Names the stack already has in this environment may stay, even if they clash. Otherwise a
  // stack with an old conflict could no longer be updated at all.
  std::set<std::string> exempt;
  if (auto d = defs.find(std::string(stack)); d != defs.end()) {
    auto o = map->find(std::string(stack));
    if (o != map->end() && o->second.project == project && o->second.environment == environment) {
      for (const auto& [name, _] : d->second->file.services) exempt.insert(kyv_core::compose::sanitize_name(name));
    }
  }
  std::set<std::string> apps;
  // Apps are taken from their records here, so one counts even if the app stack's definition has
  // no service for it.
  for (const auto& a : list(org)) {
    if (a.spec.project == project && a.spec.environment == environment) apps.insert(a.spec.name);
  }
  auto ms = members(*map, project, environment, defs);
  // The stack's present definition must not count against its own replacement.
  std::erase_if(ms, [&](const Member& m) { return m.stack == stack; });
  for (const auto& s : services) {
    std::string n = kyv_core::compose::sanitize_name(s);
    if (exempt.contains(n)) continue;
    for (const auto& a : apps) {
      if (kyv_core::compose::sanitize_name(a) != n) continue;
      throw Error::invalid(
          fmt::format("service {} of stack {}: {}/{} has an app named {}, and both would be {}.{}-{}; rename one", s,
                      stack, project, environment, n, n, project, environment));
    }
    for (const auto& m : ms) {
      for (const auto& t : m.services) {
        if (kyv_core::compose::sanitize_name(t) != n) continue;
        throw Error::invalid(
            fmt::format("service {} of stack {}: stack {} in {}/{} has a service {}, and both would be {}.{}-{}; rename one",
                        s, stack, m.stack, project, environment, t, n, project, environment));
      }
    }
  }
}

EnvironmentCompose Apps::environment_compose(const OrgId& org, std::string_view project,
                                             std::string_view environment) const {
  auto map = owners(org);
  auto defs = org_defs(org);
  EnvironmentCompose out;
  // Only the stacks the controller holds: a reference left by a stack
  // removed without its detach is no stack of the environment.
  out.stacks = members(*map, project, environment, defs);
  const std::string app_stack = fmt::format("{}-{}", project, environment);
  // The key is {stack, service}, whereas Conflict takes the service first, then the losing stack
  // and the winner.
  for (const auto& [key, winner] : contest(app_stack, app_names(defs, app_stack), out.stacks)) {
    out.conflicts.push_back(Conflict{key.second, key.first, winner});
  }
  if (inner_->after_compose_read) inner_->after_compose_read();
  return out;
}

// Gives the names a stack may publish in its environment's shared scope. If a and b both have "db"
// in shop/prod and a is older, b's scope is shop-prod without "db". nullopt means no scope: the
// stack has no owner, is the app stack itself or has no definition.
std::optional<kyv_core::stack::controller::dns::DnsScope> Apps::dns_scope(const OrgId& org,
                                                                          std::string_view stack) const {
  auto map = owners(org);
  auto o = map->find(std::string(stack));
  if (o == map->end()) return std::nullopt;
  std::string app_stack = fmt::format("{}-{}", o->second.project, o->second.environment);
  if (app_stack == stack) return std::nullopt;
  // Only the environment's stacks take part: the controller is asked for
  // those alone, since it is asked once per stack at every republish.
  Defs defs;
  auto put = [&](const std::string& name) {
    try {
      // The right side is evaluated first, so a throw leaves no null entry in defs for app_names
      // or members to dereference.
      defs[name] = inner_->controller.get_def(kyv_core::stack::qualified(org, name));
    } catch (const Error& e) {
      // A missing definition is normal, as the environment may have no apps yet. Other errors must
      // pass through: leaving a stack out would drop its claims and could hand its names to
      // another stack.
      if (!e.is_not_found()) throw;
    }
  };
  put(app_stack);
  for (const auto& [s, owner] : *map) {
    if (owner.project == o->second.project && owner.environment == o->second.environment) put(s);
  }
  auto d = defs.find(std::string(stack));
  if (d == defs.end()) return std::nullopt;
  // This is the same ranking environment_compose reports, so the conflicts shown there match the
  // names withheld here.
  auto conflicts = contest(app_stack, app_names(defs, app_stack),
                           members(*map, o->second.project, o->second.environment, defs));
  kyv_core::stack::controller::dns::DnsScope scope;
  scope.name = app_stack;
  for (const auto& [name, _] : d->second->file.services) {
    if (!conflicts.contains({std::string(stack), name})) scope.services.insert(name);
  }
  return scope;
}

// The callback holds Inner weakly so that it doesn't keep it alive; a strong pointer would form a
// cycle if Inner owned the callback's holder. Once Inner is gone the answer is nullopt, and during
// a call the locked pointer keeps it in place.
kyv_core::stack::controller::dns::ScopeFn Apps::scope_fn() const {
  std::weak_ptr<Inner> weak = inner_;
  return [weak](const OrgId& org, const std::string& stack) -> std::optional<kyv_core::stack::controller::dns::DnsScope> {
    auto inner = weak.lock();
    if (!inner) return std::nullopt;
    return Apps(inner).dns_scope(org, stack);
  };
}

// Finds a project for each stack without one. Skipped stacks leave no entry, so results can't be
// matched to the input by position. A failure becomes an entry of its own and doesn't stop the
// rest.
std::vector<std::expected<std::string, Error>> Apps::adopt_compose_stacks(
    const std::vector<std::pair<OrgId, std::string>>& stacks) const {
  std::vector<std::expected<std::string, Error>> out;
  std::set<std::string> touched;
  for (const auto& [org, stack] : stacks) {
    std::optional<std::expected<std::string, Error>> result;
    {
      // Held from the ownership checks through the attach, so the name default_owner chose can't
      // be taken in between by another holder of the lock. It is released after each stack, and
      // the next one sees any project just created.
      std::lock_guard lock(inner_->projects_lock);
      if (managed_by(org, stack)) continue;
      if (owners(org)->contains(stack)) continue;
      try {
        // A stack rendered from apps is not a user's compose stack, even if no project matches its
        // name. If the definition can't be read, adoption goes ahead.
        if (app_rendered(inner_->controller.definition(kyv_core::stack::qualified(org, stack)))) continue;
      } catch (const Error&) {
      }
      try {
        auto [project, environment, created] = default_owner(org, stack);
        attach_locked(org, project, environment, stack, created);
        result = fmt::format("org {}: stack {} belongs to {}/{}{}", org.str(), stack, project, environment,
                             created ? " (a new project)" : "");
      } catch (const Error& e) {
        result = std::unexpected(
            Error::invalid(fmt::format("org {}: stack {} has no project: {}", org.str(), stack, e.message())));
      }
    }
    touched.insert(org.str());
    out.push_back(std::move(*result));
  }
  // Each org is republished once, after its last stack and with projects_lock released, however
  // many of its stacks were handled.
  for (const auto& o : touched) inner_->controller.republish_dns(OrgId::parse(o));
  return out;
}

}  // namespace kyv_apps::apps
