// Which configuration keys of an instance hold secret values. The list is
// kept on the instance itself so that anything showing the instance later
// (listings, inspect, plans) can mask them without the sandbox record.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "kyv_core/plan/action.h"

namespace kyv_core::plan {

// Comma-separated names of the configuration keys whose values are secret.
inline constexpr std::string_view kSecretKeysKey = "user.kyv.secret-keys";

// The value of kSecretKeysKey for these keys: sorted, comma-separated.
std::string secret_keys_value(const std::set<std::string>& keys);

// The keys listed under kSecretKeysKey of a configuration (none when absent).
std::set<std::string> secret_keys_of(const Props& config);

// A copy with the value of every listed key, and of every key the
// configuration's own kSecretKeysKey lists, replaced by "(secret)".
Props mask_secrets(const Props& config, const std::set<std::string>& extra = {});

}  // namespace kyv_core::plan
