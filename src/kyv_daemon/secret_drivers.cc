#include "kyv_daemon/secret_drivers.h"

#include "kyv_core/secrets/local.h"
#include "kyv_core/secrets/onepassword.h"
#include "kyv_core/text.h"

namespace kyv_daemon::daemon {

using kyv_core::error::Error;

std::optional<std::string> org_token(const kyv_core::secrets::Driver& local, std::string_view org) {
  std::string value;
  try {
    value = local.get(org, kOnePasswordToken);
  } catch (const Error& e) {
    if (e.is_not_found() || e.code() == "not_found") return std::nullopt;
    throw;
  }
  if (!kyv_core::text::is_utf8(value)) throw Error::invalid("the 1Password token is not text");
  return std::string(kyv_core::text::trim(value));
}

void with_external_drivers(kyv_core::secrets::Secrets& secrets, const std::filesystem::path& state_root) {
  // A driver of its own over the same store, so reading a token never goes
  // back through the store that is asking for it.
  std::shared_ptr<kyv_core::secrets::Driver> local =
      kyv_core::secrets::local::LocalDriver::open(state_root, secrets.keyring(), false);
  secrets.with_driver(std::make_shared<kyv_core::secrets::OnePasswordDriver>(
      [local](std::string_view org) { return org_token(*local, org); }));
}

std::optional<SecretReader> client_secret(const std::shared_ptr<kyv_core::secrets::Secrets>& secrets,
                                          const std::string& name) {
  try {
    secrets->holder("default", name);
  } catch (const Error&) {
    return std::nullopt;
  }
  return SecretReader([secrets, name]() -> std::expected<std::string, std::string> {
    try {
      std::string v = secrets->get("default", name).value;
      if (!kyv_core::text::is_utf8(v)) return std::unexpected(std::string("the secret is not UTF-8"));
      return std::string(kyv_core::text::trim(v));
    } catch (const Error& e) {
      return std::unexpected(e.message());
    }
  });
}

}  // namespace kyv_daemon::daemon
