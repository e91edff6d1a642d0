// What a new version of a secret does to the services using it, and how an
// environment secret reaches the program.
#pragma once

#include <compare>

namespace kyv_core::spec::secret {

// Ordered weakest first: a service naming one secret with two modes gets
// the greater.
enum class OnChange { None, Restart, Roll };

enum class SecretAs { Env, File };

}  // namespace kyv_core::spec::secret
