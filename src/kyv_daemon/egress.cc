/*
 * Turns a secret lookup that finds nothing into an invalid-argument error naming the entry and the
 * org.
 */
#include "kyv_daemon/egress.h"

#include <fmt/format.h>

#include "kyv_core/org.h"

namespace kyv_daemon::daemon::egress {

using kyv_core::error::Error;

namespace {

bool missing(const Error& e) { return e.is_not_found() || e.code() == "not_found"; }

}  // namespace

void check_secrets(const kyv_core::secrets::Secrets& secrets, const kyv_core::org::OrgId& org,
                   const kyv_core::spec::SandboxSpec& spec) {
  if (!spec.egress) return;
  for (const auto& b : spec.egress->secrets) {
    // An entry without `secret` is looked up under its variable's name: `env` TOKEN alone needs a
    // secret TOKEN.
    const std::string& name = b.secret ? *b.secret : b.env;
    try {
      secrets.holder(org.str(), name);
    } catch (const Error& e) {
      // Other failures pass unchanged, so they are not reported as a missing secret.
      if (!missing(e)) throw;
      throw Error::invalid(fmt::format("egress secret {}: org {} has no secret named {}", b.env, org.str(), name));
    }
  }
}

}  // namespace kyv_daemon::daemon::egress
