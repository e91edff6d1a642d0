/*
 * Turns an org's apps and stack services into candidates, then edits its monitor list so that the
 * automatic monitors follow them. The two collectors set has_domains from what the spec declares
 * and routed from the controller's live status. The reconciliation needs routed only to add a
 * monitor, never to keep one, so a stack whose status cannot be read does not lose the monitors it
 * has. Names and exclusions are built from the same stack and service pair. The list is changed in
 * memory only, and the returned changes name what went and what came.
 */
#include "kyv_apps/monitor/auto.h"

#include <algorithm>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/records.h"
#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/stack/controller/controller.h"

namespace kyv_apps::monitor::auto_ {

namespace {

// Only the service part is sanitized, so the result can still fail validate_name;
// service_monitor_name handles that. Stack "shop" with a service "web" that sanitizing leaves
// alone gives "stack-shop-web".
std::string plain_name(std::string_view stack, std::string_view service) {
  return fmt::format("stack-{}-{}", stack, kyv_core::compose::sanitize_name(service));
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The candidate a monitor watches, when it is one of theirs.
const Candidate* candidate_of(const Monitor& m, const std::vector<Candidate>& candidates) {
  for (const auto& c : candidates) {
    if (const auto* a = std::get_if<AppTarget>(&c.target.v)) {
      if (m.type == Kind::App && m.app && *m.app == a->name) return &c;
    } else if (const auto* s = std::get_if<ServiceTarget>(&c.target.v)) {
      if (m.type == Kind::Service && m.stack && m.service && *m.stack == s->stack && *m.service == s->service) {
        return &c;
      }
    }
  }
  // Null also covers a monitor whose type does not fit its fields; for an automatic monitor
  // reconcile then treats the target as gone.
  return nullptr;
}

// An absent optional never equals a string, so a monitor lacking its app, stack or service field
// watches nothing.
bool watches(const Monitor& m, const Target& t) {
  if (const auto* a = std::get_if<AppTarget>(&t.v)) return m.type == Kind::App && m.app == a->name;
  const auto& s = std::get<ServiceTarget>(t.v);
  return m.type == Kind::Service && m.stack == s.stack && m.service == s.service;
}

}  // namespace

// Entries match as exact text, case included; there are no patterns.
bool Target::excluded(const Settings& settings) const {
  if (const auto* a = std::get_if<AppTarget>(&v)) return contains(settings.exclude_apps, a->name);
  const auto& s = std::get<ServiceTarget>(v);
  return contains(settings.exclude_services, exclusion(s.stack, s.service));
}

// This text is both the key looked up in exclude_services and the input of hashed_name. Another
// format would stop saved exclusions from matching and change the hashed names.
std::string exclusion(std::string_view stack, std::string_view service) {
  return fmt::format("{}/{}", stack, service);
}

// FNV-1a in 64 bits over the raw "stack/service" text, so two services that sanitize to the same
// word still get different hashes, barring a collision in the low 24 bits kept.
std::string hashed_name(std::string_view stack, std::string_view service) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : exclusion(stack, service)) {
    // Without the cast a signed char above 127 would be sign-extended and flip the upper bits of
    // the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  // 56 characters, a dash and six hex digits make at most 63. The cut can fall right after a dash,
  // so trailing dashes are dropped before the suffix is joined.
  std::string stem = plain_name(stack, service).substr(0, 56);
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  return fmt::format("{}-{:06x}", stem, h & 0xffffff);
}

std::string service_monitor_name(std::string_view stack, std::string_view service) {
  auto name = plain_name(stack, service);
  try {
    validate_name(name);
    return name;
  } catch (const kyv_core::error::Error&) {
    return hashed_name(stack, service);
  }
}

std::vector<Candidate> apps(const kyv_core::stack::controller::Controller* controller, const OrgId& org,
                            const std::vector<kyv_apps::app::App>& list) {
  std::vector<Candidate> out;
  for (const auto& a : list) {
    // The candidate starts as not routed and is pushed even when the status call throws: reconcile
    // can then keep its monitor but adds none.
    Candidate c{{AppTarget{a.spec.name}}, !a.spec.domains.empty(), false};
    try {
      auto stack = kyv_apps::app::stack_name(a.spec.project, a.spec.environment);
      // The default org's stacks are keyed by bare name, those of other orgs as "org/stack".
      auto key = org.str() == "default" ? stack : fmt::format("{}/{}", org.str(), stack);
      if (controller) {
        for (const auto& st : controller->status(key).services) {
          if (st.service != a.spec.name) continue;
          for (const auto& d : st.domains) {
            if (d.contains("url") && d["url"].is_string()) c.routed = true;
          }
        }
      }
    } catch (const kyv_core::error::Error&) {
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Candidate> stack_services(const kyv_core::stack::controller::Controller& controller, const OrgId& org,
                                      const ManagedBy& managed_by) {
  std::vector<Candidate> out;
  for (const auto& def : controller.definitions()) {
    if (!def || def->org != org) continue;
    // An empty function must be tested first, since calling it throws std::bad_function_call.
    if (managed_by && managed_by(*def)) continue;
    const auto& services = def->file.services;
    // One labelled service is enough to leave out the whole stack, its unlabelled services too.
    bool app_stack = std::any_of(services.begin(), services.end(),
                                 [](const auto& kv) { return kv.second.labels.contains("kyv.app"); });
    if (app_stack) continue;
    // Asked once per stack and shared by its services; it stays empty when the call throws, which
    // leaves them unrouted.
    std::optional<kyv_core::stack::controller::StackStatus> status;
    try {
      status = controller.status(def->qualified());
    } catch (const kyv_core::error::Error&) {
    }
    for (const auto& [name, spec] : services) {
      if (spec.labels.contains("kyv.app")) continue;
      Candidate c{{ServiceTarget{def->name, name}}, !spec.domains.empty(), false};
      if (status) {
        for (const auto& st : status->services) {
          if (st.service != name) continue;
          for (const auto& d : st.domains) {
            bool has_url = d.contains("url") && d["url"].is_string();
            auto state = d.value("state", std::string());
            // Stricter than for apps: a URL alone is not enough, the domain's state must also be
            // one of these two.
            if (has_url && (state == "serving" || state == "no-replicas")) c.routed = true;
          }
        }
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Removal runs before adding, so names and places freed here can be reused in the same call.
Changes reconcile(std::vector<Monitor>& monitors, const Settings& settings, const std::vector<Candidate>& candidates,
                  std::uint64_t now) {
  Changes out;
  std::vector<Monitor> kept;
  for (auto& m : monitors) {
    // Monitors made by hand stay whatever the settings or candidates say.
    bool stay = !m.auto_;
    if (!stay) {
      const auto* c = candidate_of(m, candidates);
      stay = c && settings.auto_monitors && c->has_domains && !c->target.excluded(settings);
    }
    if (stay) {
      kept.push_back(std::move(m));
    } else {
      out.removed.push_back(m.name);
    }
  }
  monitors = std::move(kept);
  // With the setting off, the loop above has already removed the automatic monitors, and none are
  // added.
  if (!settings.auto_monitors) return out;
  auto taken = [&](const std::string& name) {
    return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) { return m.name == name; });
  };
  for (const auto& c : candidates) {
    if (!c.has_domains || c.target.excluded(settings) || !c.routed) continue;
    if (monitors.size() >= kMaxMonitors) continue;
    // Only automatic monitors count here, so one made by hand for the same target does not prevent
    // an automatic one.
    if (std::any_of(monitors.begin(), monitors.end(),
                    [&](const Monitor& m) { return m.auto_ && watches(m, c.target); })) {
      continue;
    }
    Monitor m;
    if (const auto* a = std::get_if<AppTarget>(&c.target.v)) {
      std::string name = "app-" + a->name;
      if (taken(name)) continue;
      m = Monitor::make(name, Kind::App);
      m.app = a->name;
    } else {
      const auto& s = std::get<ServiceTarget>(c.target.v);
      std::string name = service_monitor_name(s.stack, s.service);
      // A service has a second name to fall back on, whereas an app whose name is taken is skipped
      // until a later call finds it free.
      if (taken(name)) name = hashed_name(s.stack, s.service);
      if (taken(name)) continue;
      m = Monitor::make(name, Kind::Service);
      m.stack = s.stack;
      m.service = s.service;
    }
    m.auto_ = true;
    m.created_at = m.updated_at = now;
    // The name is copied before the move on the next line empties the monitor.
    out.added.push_back(m.name);
    monitors.push_back(std::move(m));
  }
  return out;
}

}  // namespace kyv_apps::monitor::auto_
