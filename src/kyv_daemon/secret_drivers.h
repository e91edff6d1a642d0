// The drivers the daemon adds to the secrets store beside its own, and the
// reader the sign-in providers get their client secrets through.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kyv_core/secrets.h"

namespace kyv_daemon::daemon {

// The token secret of the external password manager in each org.
inline constexpr const char* kOnePasswordToken = "onepassword-token";

// The org's token for the external password manager, read through a local
// driver of its own: none when the org has none.
std::optional<std::string> org_token(const kyv_core::secrets::Driver& local, std::string_view org);

// Adds the external password-manager driver after the store's own.
void with_external_drivers(kyv_core::secrets::Secrets& secrets, const std::filesystem::path& state_root);

// A deferred read of a secret's current value, trimmed; the error text when
// it cannot be read.
using SecretReader = std::function<std::expected<std::string, std::string>()>;
// A reader of the org `default`'s secret of that name, none when no driver
// holds it.
std::optional<SecretReader> client_secret(const std::shared_ptr<kyv_core::secrets::Secrets>& secrets,
                                          const std::string& name);

}  // namespace kyv_daemon::daemon
