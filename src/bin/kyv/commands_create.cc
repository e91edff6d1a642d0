#include <fmt/format.h>

#include "kyv/commands.h"
#include "kyv_core/egress/policy.h"
#include "kyv_core/error.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/shorthand.h"

namespace kyv {

using kyv_core::error::Error;
namespace spec = kyv_core::spec;

kyv_core::spec::SandboxSpec instances::create_spec(const args::Matches& m) {
  spec::SandboxSpec s = spec::SandboxSpec::make(*m.get("name"), *m.get("image"));
  s.storage = m.get("storage");
  s.cpus = m.get("cpus");
  s.cpuset = m.get("cpuset_cpus");
  s.mem_limit = m.get("memory");
  if (auto idmap = m.get("idmap")) {
    if (*idmap == "auto") {
      s.idmap = spec::IdmapSpec{spec::IdmapMode::Auto};
    } else if (*idmap == "none") {
      s.idmap = spec::IdmapSpec{spec::IdmapMode::None};
    } else if (*idmap == "always") {
      s.idmap = spec::IdmapSpec{spec::IdmapMode::Always};
    } else {
      s.idmap = spec::IdmapSpec{spec::IdmapRaw{*idmap}};
    }
  }
  if (auto privileged = m.get("privileged")) s.privileged = *privileged == "true";
  if (m.flag("vm")) s.type = spec::InstanceType::VirtualMachine;
  for (const auto& t : m.list("labels")) {
    auto [k, v] = kyv_core::shorthand::key_value(t);
    s.labels[k] = v;
  }
  for (const auto& t : m.list("env")) {
    auto [k, v] = kyv_core::shorthand::key_value(t);
    s.environment.vars[k] = v;
  }
  for (const auto& t : m.list("config")) {
    auto [k, v] = kyv_core::shorthand::key_value(t);
    s.raw_config[k] = v;
  }
  for (const auto& t : m.list("volumes")) s.volumes.push_back(kyv_core::shorthand::volume(t));
  for (const auto& t : m.list("ports")) s.ports.push_back(kyv_core::shorthand::port(t));
  if (auto ready = m.list("ready"); !ready.empty()) {
    std::vector<spec::ReadyCheck> checks;
    for (const auto& t : ready) checks.push_back(kyv_core::shorthand::ready(t));
    s.ready = std::move(checks);
  }
  s.ready_timeout = m.get("ready_timeout");
  if (auto profiles = m.list("profiles"); !profiles.empty()) s.incus_profiles = profiles;
  auto egress = m.list("egress");
  auto secrets = m.list("secrets");
  if (!egress.empty() || !secrets.empty()) {
    kyv_core::egress::policy::EgressSpec e;
    bool any_none = std::find(egress.begin(), egress.end(), "none") != egress.end();
    if (any_none) {
      if (egress.size() != 1 || !secrets.empty()) {
        throw Error::invalid("--egress none cannot be combined with hosts or --secret");
      }
      e.none = true;
    } else {
      e.allow = egress;
      for (const auto& t : secrets) e.secrets.push_back(kyv_core::egress::policy::EgressSecretSpec::parse(t));
    }
    s.egress = std::move(e);
  }
  return s;
}

int instances::create(const Ctx& ctx, const args::Matches& m) {
  spec::SandboxSpec s = create_spec(m);
  auto client = ctx.client();
  kyv_core::sandbox::EnsureOptions options;
  options.lock_wait = std::chrono::seconds(900);
  options.prune_devices = false;
  options.wait_ready = !m.flag("no_ready");
  auto progress = ctx.report();
  if (m.flag("ensure")) {
    kyv_core::sandbox::Sandbox::connect_or_create_with(client, s, {}, options, progress);
  } else {
    kyv_core::sandbox::Sandbox::create_with(client, s, {}, options, progress);
  }
  return 0;
}

}  // namespace kyv
