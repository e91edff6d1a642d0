// In-place secret cycles: new versions of secrets whose policy is none or
// restart reach the running replicas without a rollout.
#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/controller/worker.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/supervise.h"

namespace kyv_core::stack::controller {

namespace {

// An absent setting gives the fallback, but text that does not parse throws instead of quietly
// falling back.
clock::Duration read_setting(const std::optional<std::string>& text, clock::Duration fallback) {
  if (!text) return fallback;
  auto d = flex::parse_duration(*text);
  if (!d) throw error::Error::invalid(d.error());
  return d->to_nanos();
}

// Joins the stale secrets for an event text: two of them read as "db v1 -> v2, tls v3 -> v4".
std::string stale_list(const std::vector<secrets::StaleSecret>& stale) {
  std::string out;
  for (const auto& s : stale) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} v{} -> v{}", s.key, s.running, s.current);
  }
  return out;
}

}  // namespace

// A spec that uses no secrets returns early, so such a service also works on a host without a
// secrets store. The org and the secret bindings come from def; the spec only says which keys are
// needed.
std::map<std::string, std::string> Worker::secret_values(const std::shared_ptr<const StackDef>& def,
                                                         const spec::SandboxSpec& spec) const {
  auto keys_set = spec.secret_keys();
  if (keys_set.empty()) return {};
  if (!inner_->secrets) throw error::Error::invalid("no secrets store to read the service's secrets from");
  std::vector<std::string> keys(keys_set.begin(), keys_set.end());
  return secrets::values(*inner_->secrets, def->org, def->secrets, keys);
}

// The label on the instance is written first and the in-memory replica after it, so if the request
// throws, replicas_ keeps the versions it had. A later pass then still compares against what the
// instance really carries.
void Worker::set_secrets_label(const std::string& instance, const std::map<std::string, std::uint64_t>& versions) {
  kyv_core::client::Json body = {{"config", {{"user.kyv.secrets", secrets::versions_label(versions)}}}};
  client_.mutate("PATCH", "/1.0/instances/" + kyv_core::client::encode_query(instance), &body,
                 "label secret versions", std::chrono::seconds(60));
  for (auto& r : replicas_) {
    if (r.name == instance) r.versions = versions;
  }
}

// Records the current secret versions on an instance that has just started. A replica that already
// carries them is left alone, which saves a request, and an instance not in replicas_ gets no
// label.
void Worker::mark_started(const std::shared_ptr<const StackDef>& def, const std::string& instance) {
  auto versions = live_versions(*def, service_);
  if (versions.empty()) return;
  for (const auto& r : replicas_) {
    if (r.name != instance) continue;
    if (r.versions && *r.versions == versions) return;
    set_secrets_label(instance, versions);
    return;
  }
}

// Compares the versions each replica carries with those the definition wants. Secrets with
// on_change none are delivered as files inside the loop at once; replicas with a stale restart
// secret are collected and restarted afterwards, in groups.
void Worker::cycle_in_place(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec,
                            const std::optional<spec::UpdateConfig>& update) {
  std::map<std::string, std::uint64_t> wanted;
  std::map<std::string, spec::secret::OnChange> policy;
  for (const auto& [key, pv] : def->live_secrets(service_)) {
    wanted[key] = pv.second;
    policy[key] = pv.first;
  }
  if (wanted.empty()) {
    cycle_failure_.reset();
    return;
  }
  // A failed restart blocks further restarts only for the exact versions it failed on. As soon as
  // one version or the set of keys differs, the failure is forgotten and restarts are tried again.
  if (cycle_failure_ && cycle_failure_->first != wanted) cycle_failure_.reset();

  std::vector<std::string> to_restart;
  // A copy, because set_secrets_label writes to replicas_ while this loop runs.
  const std::vector<Inst> listed = replicas_;
  for (const auto& r : listed) {
    auto merged = r.versions.value_or(std::map<std::string, std::uint64_t>{});
    bool added = false;
    // A key the replica has no version for is taken as already current. With {a: 1} on the replica
    // and {a: 2, b: 5} wanted, merged becomes {a: 1, b: 5}, so only a can be stale. The emplace
    // stands left of the || so that it runs for each key, even once added is true.
    for (const auto& [key, v] : wanted) added = merged.emplace(key, v).second || added;
    std::erase_if(merged, [&](const auto& e) { return !wanted.contains(e.first); });
    if (added) set_secrets_label(r.name, merged);
    auto stale = secrets::stale(merged, wanted);
    if (stale.empty()) continue;
    bool restart = false;
    // One stale secret with the restart policy is enough to restart the replica, which then picks
    // up the new values of its other secrets too.
    for (const auto& s : stale) restart = restart || policy[s.key] == spec::secret::OnChange::Restart;
    if (restart) {
      to_restart.push_back(r.name);
      continue;
    }
    // The label keeps the old version for on_change none, since the app still runs with it, so the
    // replica stays stale on later passes. The applied versions in health_ are what stops the same
    // files from being delivered again each time.
    if (auto h = health_.find(r.name); h != health_.end() && h->second.applied == wanted) continue;
    auto values = secret_values(def, spec);
    auto sb = handle(r.name);
    supervise::push_secret_files(client_, r.name, spec, values);
    auto env = supervise::secret_env(spec, values);
    if (app_) {
      supervise::set_oci_env(sb, env);
    } else if (spec.command) {
      supervise::install_with(sb, service_, spec, supervise::has_secret_files(spec), env, false);
    }
    event("info", r.name,
          fmt::format("{}: delivered new secret files ({}); its app keeps the old value until it next starts "
                      "(on_change: none)",
                      r.name, stale_list(stale)));
    health_[r.name].applied = wanted;
  }
  // After a failure only the restarts are held back; the file deliveries above have already been
  // made.
  if (to_restart.empty() || cycle_failure_) return;

  std::uint32_t parallelism = 1;
  if (update && update->parallelism) {
    // A parallelism of 0 means all stale replicas in one group.
    parallelism = *update->parallelism == 0 ? static_cast<std::uint32_t>(to_restart.size()) : *update->parallelism;
  }
  auto delay = read_setting(update ? update->delay : std::nullopt, clock::Duration{0});
  auto monitor = read_setting(update ? update->monitor : std::nullopt, std::chrono::seconds(5));

  state_ = "updating";
  message_ = fmt::format("restarting {} replica(s) in place for new secret versions", to_restart.size());
  publish();
  auto& clk = clock::system();
  auto start = clk.now();
  std::size_t restarted = 0;
  // With 5 replicas and a parallelism of 2 the groups are 0-1, 2-3 and 4. The delay falls between
  // groups, and the replicas within a group are restarted one after another.
  for (std::size_t i = 0; i < to_restart.size(); i += parallelism) {
    if (i > 0 && delay > clock::Duration{0} && sleep_unless_superseded(def, delay)) return;
    if (superseded(*shared_, def)) return;
    for (std::size_t j = i; j < std::min(to_restart.size(), i + parallelism); ++j) {
      const auto& name = to_restart[j];
      try {
        restart_in_place(def, spec, name, wanted, monitor);
        ++restarted;
      } catch (const Superseded&) {
        // A newer definition has taken over, so this ends without recording a failure.
        return;
      } catch (const error::Error& e) {
        auto m = fmt::format(
            "{}: restart for new secret versions failed: {}; the other replicas keep the old value until the next "
            "version or deploy",
            name, e.message());
        event("error", name, m);
        // The first failure ends the whole cycle, so a bad secret version takes down one replica
        // and not the entire service.
        cycle_failure_ = std::make_pair(wanted, m);
        message_ = m;
        publish();
        return;
      }
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clk.now() - start);
  event("info", std::nullopt,
        fmt::format("restarted {} replica(s) in place for new secret versions in {}", restarted,
                    error::format_duration(took)));
  message_.reset();
}

void Worker::restart_in_place(const std::shared_ptr<const StackDef>& def, const spec::SandboxSpec& spec,
                              const std::string& name, const std::map<std::string, std::uint64_t>& wanted,
                              clock::Duration monitor) {
  // The values are read before the drain: if the store fails, the replica has not yet left
  // rotation and goes on serving.
  auto values = secret_values(def, spec);
  event("info", name, fmt::format("{}: restarting in place for new secret versions", name));
  drain(name);
  auto sb = handle(name);
  // Files and environment must be in place before the restart, or the app would come up with the
  // old values.
  supervise::push_secret_files(client_, name, spec, values);
  auto env = supervise::secret_env(spec, values);
  if (app_) {
    supervise::set_oci_env(sb, env);
    sb.stop(false, std::chrono::seconds(30));
    sb.start();
  } else if (spec.command) {
    // When install_with returns false, the app is restarted explicitly so that it reads the new
    // values.
    if (!supervise::install_with(sb, service_, spec, supervise::has_secret_files(spec), env, true)) {
      supervise::restart_app(sb, service_, false);
    }
  }
  // Written only after the restart went through; had that thrown, the old label would leave the
  // replica stale. It comes before wait_serving, so a replica that restarts but does not serve
  // already counts as being on the new versions.
  set_secrets_label(name, wanted);
  // The health history belongs to the process before the restart. Clearing it keeps old failures
  // from counting against the new one.
  auto& rt = health_[name];
  rt.since = clock::system().now();
  rt.failures = 0;
  rt.healthy.reset();
  rt.next_probe.reset();
  rt.applied = wanted;
  // Stands in when replicas_ has no entry of this name; otherwise the loop below replaces it with
  // the real one.
  Inst current{name, 0, "", "Running", wanted, std::nullopt, std::nullopt};
  for (const auto& r : replicas_) {
    if (r.name == name) current = r;
  }
  wait_serving(def, current, spec, monitor);
}

}  // namespace kyv_core::stack::controller
