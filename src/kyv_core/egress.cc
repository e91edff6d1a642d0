#include "kyv_core/egress.h"

#include <memory>

#include <fmt/format.h>

#include "kyv_core/egress/ca.h"
#include "kyv_core/error.h"
#include "kyv_core/sandbox/converge.h"

namespace kyv_core::egress {

plan::EgressContribution contribute(const policy::EgressSpec& egress, std::string_view project,
                                    std::string_view instance) {
  const std::string network = "kyvbrx" + plumb::digest8(project, instance);
  policy::Policy policy = policy::Policy::from_spec(egress, network);
  auto pl = std::make_shared<plumb::Plumbing>(plumb::Plumbing::make(project, instance, std::move(policy)));
  plan::EgressContribution out;
  out.config["user.kyv.egress"] = pl->policy_json();
  out.config["user.kyv.egress-for"] = pl->owner();
  for (const auto& b : pl->policy.secrets) out.config[fmt::format("environment.{}", b.env)] = b.placeholder;
  if (!pl->policy.secrets.empty()) {
    for (const auto& [var, path] : ca::guest_env()) out.config[fmt::format("environment.{}", var)] = path;
  }
  out.nic = pl->nic();
  out.plumbing = std::move(pl);
  return out;
}

void before_apply(const client::Client& client, const plumb::Plumbing& pl, const sandbox::Progress& progress) {
  if (!pl.policy.secrets.empty()) ca::Ca::ensure(pl.network);
  plumb::prepare(client, pl, progress);
}

void after_ready(const client::Client& client, const plumb::Plumbing& pl) {
  if (pl.policy.secrets.empty()) return;
  auto ca = ca::Ca::load(pl.network);
  if (!ca) {
    throw error::Error::invalid(fmt::format(
        "{}: the egress CA is missing from this host's state directory; recreate the sandbox", pl.instance));
  }
  ca::install(client, pl.instance, *ca);
}

void register_hooks() {
  plan::set_egress_contribute(contribute);
  sandbox::set_egress_steps(sandbox::EgressSteps{
      before_apply, after_ready,
      [](const client::Client& client, std::string_view name) { plumb::teardown(client, name); }});
}

}  // namespace kyv_core::egress
