#include "kyv_core/compose/up.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/lock.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/text.h"

namespace kyv_core::compose {

using error::Error;
using namespace std::chrono_literals;

namespace {

bool is_oci(const plan::ImageSource& src) { return src.protocol && *src.protocol == "oci"; }

bool has_file_secrets(const spec::SandboxSpec& s) { return !s.secrets.empty() || !s.environment.file_secrets.empty(); }

bool supervised_restart(const spec::SandboxSpec& s) {
  return s.restart && *s.restart != spec::RestartMode::No;
}

// The secret variables of OCI services end up as plain instance
// configuration; the warning names them as SERVICE.KEY.
std::optional<std::string> env_exposure_warning(const spec::ComposeFile& doc) {
  std::vector<std::string> names;
  for (const auto& [service, s] : doc.services) {
    if (s.environment.env_secrets.empty()) continue;
    bool oci = false;
    try {
      oci = is_oci(plan::ImageSource::parse(s.image));
    } catch (const Error&) {
    }
    if (!oci) continue;
    for (const auto& [var, _] : s.environment.env_secrets) names.push_back(fmt::format("{}.{}", service, var));
  }
  if (names.empty()) return std::nullopt;
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  return fmt::format(
      "{} secret variable{} ({}) {} plain text in instance config, readable by anyone with access to the incus "
      "project; `{{secret: NAME, as: file}}` delivers a file under /run/secrets and sets KEY_FILE instead",
      names.size(), names.size() > 1 ? "s" : "", joined, names.size() > 1 ? "are" : "is");
}

std::map<std::string, std::string> marks_of(const Project& project) {
  return {{std::string(kProjectKey), project.name}, {std::string(kDirKey), text::lossy_utf8(project.dir.native())}};
}

// The desired state of one service, with the project's marks on what it
// creates: the instance's creation request and the volumes' configuration
// (applied only at creation).
plan::Desired desired_of(const Project& project, const spec::SandboxSpec& spec, const plan::HostFacts& facts) {
  plan::Desired d = plan::resolve(spec, project.compose.volumes, facts, project.dir);
  d.create_config = marks_of(project);
  for (auto& v : d.volumes) {
    if (v.external) continue;
    for (const auto& [k, val] : marks_of(project)) v.config[k] = val;
  }
  return d;
}

bool made_here(const std::map<std::string, std::string>& config, const Project& project) {
  for (const auto& [k, v] : marks_of(project)) {
    auto it = config.find(k);
    if (it == config.end() || it->second != v) return false;
  }
  return true;
}

std::optional<std::string> value_of(const std::map<std::string, std::string>& config, std::string_view key) {
  auto it = config.find(std::string(key));
  if (it == config.end()) return std::nullopt;
  return it->second;
}

// Whose an existing instance is, as far as this project is concerned.
struct Claim {
  enum class Kind {
    Absent,
    Ours,      // both marks are this project's
    Unmarked,  // there before, not made by kyv: converged, never marked
    Orphan,    // made by kyv (it has a creation token) but never marked
    Moved,     // this project's name, and its old directory is gone
    Foreign,   // another project's, or another checkout of this one
  };
  Kind kind = Kind::Absent;
  std::string project;
  std::string dir;
};

Claim claim_of(const std::optional<std::map<std::string, std::string>>& config, const Project& project) {
  if (!config) return {};
  if (made_here(*config, project)) return {Claim::Kind::Ours, project.name, text::lossy_utf8(project.dir.native())};
  std::optional<std::string> owner = value_of(*config, kProjectKey);
  std::string dir = value_of(*config, kDirKey).value_or("");
  if (!owner) {
    const bool by_kyv = config->contains(std::string(sandbox::kCreateTokenKey));
    return {by_kyv ? Claim::Kind::Orphan : Claim::Kind::Unmarked, "", dir};
  }
  if (*owner == project.name && !dir.empty()) {
    std::error_code ec;
    // A directory that is gone means the checkout moved here; one that is
    // still there is another checkout, which keeps what it made.
    if (!std::filesystem::exists(dir, ec) && !ec) return {Claim::Kind::Moved, *owner, dir};
  }
  return {Claim::Kind::Foreign, *owner, dir};
}

std::string foreign_message(std::string_view instance, const Claim& c, const Project& project) {
  std::string out = fmt::format("instance {} belongs to project {} in {}", instance, c.project,
                                c.dir.empty() ? "an unknown directory" : c.dir);
  if (c.project == project.name) out += ", another checkout of this project (run `kyv down` there first)";
  return out;
}

std::string instance_of(const Project& project, const std::string& service) {
  const spec::SandboxSpec& spec = project.service(service);
  return spec.container_name.value_or(service);
}

// The selection's instances as one listing showed them.
class Listing {
 public:
  Listing(Engine& eng, const client::Client& client, const Project& project,
          const std::vector<std::string>& selection) {
    std::vector<std::string> names;
    for (const auto& name : selection) names.push_back(instance_of(project, name));
    by_name_ = eng.list_instances(client, names);
  }
  // The instance's record; null when it has none.
  const nlohmann::json& of(const std::string& instance) const {
    static const nlohmann::json none;
    auto it = by_name_.find(instance);
    return it == by_name_.end() ? none : it->second;
  }

 private:
  std::map<std::string, nlohmann::json> by_name_;
};

std::optional<std::map<std::string, std::string>> config_of(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  return sandbox::SandboxInfo::from_api(record).config;
}

lock::NameLock project_lock(const client::Client& client, const Project& project, std::chrono::nanoseconds wait,
                            const Progress& progress, clock::Clock& clk) {
  return lock::NameLock::acquire_compose(
      client.project_or_default(), project.name, wait,
      [&](const std::filesystem::path& path) {
        progress(fmt::format("waiting for another kyv holding {}", path.string()));
      },
      clk);
}

// Multiplication and addition that stop at the largest duration instead of
// wrapping: a health check may ask for absurd intervals.
std::chrono::nanoseconds saturating_total(const spec::HealthProbe& p) {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr Rep max = std::numeric_limits<Rep>::max();
  Rep interval = std::max<Rep>(p.interval.count(), 0);
  Rep total = p.retries != 0 && interval > max / static_cast<Rep>(p.retries) ? max
                                                                             : interval * static_cast<Rep>(p.retries);
  Rep start = std::max<Rep>(p.start_period.count(), 0);
  total = total > max - start ? max : total + start;
  return std::chrono::nanoseconds(total);
}

}  // namespace

client::Client client_for(const client::Client& client, const Project& project) {
  const bool unbound = !client.project || client.project->empty() || *client.project == "default";
  if (unbound && project.compose.incus_project) return client.in_project(*project.compose.incus_project);
  return client;
}

std::map<std::string, std::string> Project::secret_values() const {
  supervise::SecretValues out =
      supervise::resolve_secret_values(compose, dir, [this](std::string_view name) { return lookup(name); });
  for (const auto& [name, def] : store_backed_secrets()) {
    auto it = store_values.find(name);
    if (it == store_values.end()) {
      std::string_view source = def.file          ? "file"
                                : def.environment ? "environment"
                                : def.external    ? "external"
                                : def.age         ? "age"
                                : !def.driver     ? "none"
                                                  : "driver";
      throw Error::invalid(fmt::format("secret {}: {} secrets come from the org's secret store, which was not read",
                                       text::quote(name), source));
    }
    out.insert_or_assign(name, it->second);
  }
  return out;
}

void wait_healthy(const sandbox::Sandbox& sandbox, std::string_view service, const spec::SandboxSpec& spec,
                  const Progress& progress, Engine& eng, clock::Clock& clk) {
  if (!spec.healthcheck) return;
  auto built = spec.healthcheck->probe();
  if (!built) throw Error::invalid(built.error());
  if (!*built) return;
  const spec::HealthProbe& probe = **built;
  const auto limit = std::max<std::chrono::nanoseconds>(saturating_total(probe), 60s);
  // An interval of zero would probe back to back and flood incusd; a
  // second between probes keeps the wait cheap.
  const auto pause = std::max<std::chrono::nanoseconds>(std::min(probe.interval, probe.start_interval), 1s);
  const std::string& instance = sandbox.instance_name();
  const auto start = clk.now();
  progress(fmt::format("{}: waiting for {} to be healthy", instance, service));
  for (;;) {
    supervise::ProbeReport r = eng.probe(sandbox, probe);
    if (r.ok) {
      progress(fmt::format("{}: healthy", instance));
      return;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(clk.now() - start);
    if (waited >= limit) throw Error(error::NotReady{instance, "healthcheck", r.output, waited});
    clk.sleep_for(pause);
  }
}

std::vector<UpEntry> up_handles(const client::Client& given, const Project& project,
                                const std::vector<std::string>& services, const EnsureOptions& options,
                                const Progress& progress, Engine& eng, clock::Clock& clk) {
  const client::Client client = client_for(given, project);
  const std::vector<std::string> selection = project.select(services);

  std::set<std::string> healthy_needed;
  for (const auto& name : selection) {
    for (const auto& [dep, d] : project.service(name).depends_on) {
      if (d.condition == spec::DependCondition::ServiceHealthy) healthy_needed.insert(dep);
    }
  }
  for (const auto& name : healthy_needed) {
    const spec::SandboxSpec& s = project.service(name);
    const std::string q = text::quote(name);
    if (!s.healthcheck) {
      throw Error::invalid(fmt::format("a service depends on {} being healthy, but {} has no healthcheck", q, q));
    }
    auto probe = s.healthcheck->probe();
    if (!probe) throw Error::invalid(probe.error());
    if (!*probe) {
      throw Error::invalid(fmt::format("a service depends on {} being healthy, but {} has no healthcheck", q, q));
    }
    const plan::ImageSource src = plan::ImageSource::parse(s.image);
    if (s.command && !supervised_restart(s) && !is_oci(src)) {
      throw Error::invalid(
          fmt::format("a service depends on {} being healthy, but its command only runs once every service is up; "
                      "set restart on {} so kyv supervises it",
                      q, q));
    }
  }

  supervise::SecretValues values;
  for (const auto& name : selection) {
    if (!project.service(name).secret_keys().empty()) {
      values = project.secret_values();
      break;
    }
  }

  for (const auto& name : selection) {
    const spec::SandboxSpec& s = project.service(name);
    if (s.deploy && s.deploy->replicas && *s.deploy->replicas > 1) {
      throw Error::invalid(fmt::format(
          "service {} asks for {} replicas; kyv up runs one, `kyv stack deploy` runs replicas behind a load balancer",
          text::quote(name), *s.deploy->replicas));
    }
  }

  if (auto w = env_exposure_warning(project.compose)) progress(fmt::format("warning: {}", *w));

  // One up, down or plan of this project at a time: two at once interleave
  // their creations and deletions.
  lock::NameLock held = project_lock(client, project, options.lock_wait, progress, clk);

  // One listing of the selection's instances, taken under the lock, says
  // whose each is before the first change: another project's instance is
  // never converged, even partly.
  const Listing listing(eng, client, project, selection);
  const auto images = options.images ? options.images : std::make_shared<sandbox::ImageFingerprints>();
  std::map<std::string, Claim> claims;
  for (const auto& name : selection) {
    const std::string instance = instance_of(project, name);
    Claim c = claim_of(config_of(listing.of(instance)), project);
    if (c.kind == Claim::Kind::Foreign) throw Error::invalid(foreign_message(instance, c, project));
    claims.emplace(name, std::move(c));
  }
  // The listing also serves the plans until this run changes or waits for
  // something; from then on time has passed, and each service reads its
  // own instance under its lock.
  bool listing_stands = true;

  std::vector<UpEntry> out;
  // The host's facts are the same for every service: read once, before the
  // first service that needs them.
  std::optional<plan::HostFacts> host;
  for (const auto& name : selection) {
    const spec::SandboxSpec& spec = project.service(name);
    const bool oci = is_oci(plan::ImageSource::parse(spec.image));
    const std::map<std::string, std::string> secret_vars = supervise::secret_env(spec, values);

    // An OCI service's secret variables are its configuration. A system
    // image's reach only the service's own command (its unit reads them
    // from its 0600 environment file), never the maintenance commands that
    // up and readiness run in the guest.
    spec::SandboxSpec with_vars = spec.clone();
    if (oci) {
      for (const auto& [var, value] : secret_vars) with_vars.environment.vars.insert_or_assign(var, value);
    }
    if (!host) host = eng.host_facts(client);
    plan::Desired desired = desired_of(project, with_vars, *host);

    const Claim& claim = claims.at(name);
    if (claim.kind == Claim::Kind::Orphan || claim.kind == Claim::Kind::Moved) {
      listing_stands = false;
      eng.mark(client, desired.name, marks_of(project));
      progress(claim.kind == Claim::Kind::Moved
                   ? fmt::format("{}: project {} moved from {} to {}; marked as here", desired.name, project.name,
                                 claim.dir, text::lossy_utf8(project.dir.native()))
                   : fmt::format("{}: made by kyv but never marked; marked as this project's", desired.name));
    }

    EnsureOptions ensure = options;
    ensure.images = images;
    if (listing_stands) ensure.listed = listing.of(desired.name);
    ApplyReport report = eng.ensure(client, desired, ensure, progress);
    const bool only_notes = std::all_of(report.applied.begin(), report.applied.end(),
                                        [](const plan::Action& a) { return a.get_if<plan::Note>() != nullptr; });
    if (only_notes) progress(fmt::format("{}: up to date", desired.name));
    if (!only_notes) listing_stands = false;

    // A one-shot command of a system image is the service itself: its
    // handle runs it with the secret variables.
    const bool one_shot = spec.command && !supervised_restart(spec) && !oci;
    std::unique_ptr<sandbox::Sandbox> handle;
    if (one_shot && !secret_vars.empty()) {
      plan::Desired with_secrets = desired;
      for (const auto& [var, value] : secret_vars) with_secrets.exec.env.insert_or_assign(var, value);
      handle = eng.handle(client, with_secrets);
    } else {
      handle = eng.handle(client, desired);
    }
    // A start empties the guest's /run, so the files go in after whatever
    // start the convergence made; an OCI service restarts only when a value
    // it was given before really changed, and gets its files again after
    // that start.
    const supervise::Pushed pushed =
        eng.push_secret_files(handle->client(), handle->instance_name(), spec, values);
    if (!pushed.changed.empty() && desired.is_oci()) {
      listing_stands = false;
      handle->stop(false, 30s);
      handle->start();
      (void)eng.push_secret_files(handle->client(), handle->instance_name(), spec, values);
    }
    if (supervised_restart(spec) && spec.command && !oci) {
      if (eng.install(*handle, name, spec, has_file_secrets(spec), secret_vars)) {
        listing_stands = false;
        progress(fmt::format("{}: supervising command as {}", desired.name, supervise::unit_name(name)));
      }
    }
    if (healthy_needed.contains(name)) {
      listing_stands = false;
      wait_healthy(*handle, name, spec, progress, eng, clk);
    }
    out.push_back(UpEntry{name, std::move(report), std::move(handle)});
  }
  return out;
}

std::vector<std::pair<std::string, ApplyReport>> up(const client::Client& client, const Project& project,
                                                    const std::vector<std::string>& services,
                                                    const EnsureOptions& options, const Progress& progress,
                                                    Engine& eng, clock::Clock& clk) {
  std::vector<std::pair<std::string, ApplyReport>> out;
  for (auto& e : up_handles(client, project, services, options, progress, eng, clk)) {
    out.emplace_back(std::move(e.service), std::move(e.report));
  }
  return out;
}

void down(const client::Client& given, const Project& project, const std::vector<std::string>& services, bool volumes,
          const Progress& progress, Engine& eng, clock::Clock& clk) {
  const client::Client client = client_for(given, project);
  std::vector<std::string> order = project.select_exact(services);
  std::reverse(order.begin(), order.end());
  lock::NameLock held = project_lock(client, project, 900s, progress, clk);
  for (const auto& name : order) {
    const std::string instance = instance_of(project, name);
    const Claim claim = claim_of(eng.instance_config(client, instance), project);
    switch (claim.kind) {
      case Claim::Kind::Absent:
        progress(fmt::format("{}: not present", instance));
        continue;
      case Claim::Kind::Unmarked:
      case Claim::Kind::Orphan:
        progress(fmt::format("{}: kept (not created by this project)", instance));
        continue;
      case Claim::Kind::Foreign:
        progress(fmt::format("{}: kept ({})", instance, foreign_message(instance, claim, project)));
        continue;
      case Claim::Kind::Ours:
      case Claim::Kind::Moved:
        break;
    }
    try {
      eng.remove(client, instance, true);
    } catch (const Error& e) {
      if (!e.is_not_found()) throw;
      progress(fmt::format("{}: not present", instance));
      continue;
    }
    progress(fmt::format("{}: deleted", instance));
  }
  if (!volumes) return;
  if (!services.empty()) {
    progress("volumes kept: they are shared by the file; remove them with a full down");
    return;
  }

  const plan::HostFacts facts = eng.host_facts(client);
  std::set<std::pair<std::string, std::string>> set;
  std::set<std::string> names;
  for (const auto& [service, s] : project.compose.services) {
    const std::string service_pool = facts.pick_pool(s.storage);
    for (const auto& m : s.volumes) {
      if (m.type != spec::mount::MountType::Volume || m.external) continue;
      auto it = project.compose.volumes.find(m.source);
      if (it == project.compose.volumes.end() || it->second.external) continue;
      std::optional<std::string> pool = m.pool ? m.pool : it->second.pool;
      if (!pool || *pool == "auto") pool = service_pool;
      std::string volume = it->second.name.value_or(m.source);
      names.insert(volume);
      set.emplace(*pool, std::move(volume));
    }
  }
  for (const auto& [key, v] : project.compose.volumes) {
    if (v.external) continue;
    std::string volume = v.name.value_or(key);
    if (names.contains(volume)) continue;
    std::optional<std::string> wanted = v.pool;
    if (wanted && *wanted == "auto") wanted.reset();
    set.emplace(facts.pick_pool(wanted), volume);
    names.insert(std::move(volume));
  }
  // A volume that cannot be looked at or deleted is reported and down goes
  // on with the next one; asked to delete the volumes, down then fails
  // naming them (one kept because another made it is no failure).
  std::vector<std::string> failed;
  for (const auto& [pool, volume] : set) {
    try {
      auto config = eng.volume_config(client, pool, volume);
      if (!config) continue;
      if (!made_here(*config, project)) {
        progress(fmt::format("volume {}: kept (not created by this project)", volume));
        continue;
      }
      eng.remove_volume(client, pool, volume);
      progress(fmt::format("volume {}: deleted", volume));
    } catch (const Error& e) {
      if (e.is_not_found()) continue;
      progress(fmt::format("volume {}: kept ({})", volume, e.message()));
      failed.push_back(fmt::format("{} ({})", volume, e.message()));
    }
  }
  if (!failed.empty()) {
    std::string joined;
    for (const auto& f : failed) joined += (joined.empty() ? "" : ", ") + f;
    throw Error::invalid(fmt::format("{} volume{} not deleted: {}", failed.size(), failed.size() > 1 ? "s" : "",
                                     joined));
  }
}

std::vector<plan::SandboxPlan> plan(const client::Client& given, const Project& project,
                                    const std::vector<std::string>& services, bool prune_devices, Engine& eng,
                                    clock::Clock& clk) {
  const client::Client client = client_for(given, project);
  const std::vector<std::string> selection = project.select(services);
  lock::NameLock held = project_lock(client, project, 900s, [](std::string_view) {}, clk);
  // Planning changes nothing: one listing serves every service.
  const Listing listing(eng, client, project, selection);
  sandbox::ImageFingerprints images;
  std::vector<plan::SandboxPlan> out;
  std::optional<plan::HostFacts> host;
  for (const auto& name : selection) {
    const std::string instance = instance_of(project, name);
    const Claim claim = claim_of(config_of(listing.of(instance)), project);
    if (claim.kind == Claim::Kind::Foreign) throw Error::invalid(foreign_message(instance, claim, project));
    const spec::SandboxSpec& spec = project.service(name);
    if (!host) host = eng.host_facts(client);
    plan::SandboxPlan p =
        eng.plan(client, desired_of(project, spec, *host), prune_devices, listing.of(instance), images);
    if (claim.kind == Claim::Kind::Moved) {
      p.actions.insert(p.actions.begin(), plan::Note{fmt::format("project {} moved from {}; up marks it as here",
                                                                 project.name, claim.dir)});
    } else if (claim.kind == Claim::Kind::Orphan) {
      p.actions.insert(p.actions.begin(),
                       plan::Note{"made by kyv but never marked; up marks it as this project's"});
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kyv_core::compose
