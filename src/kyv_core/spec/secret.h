// What a new version of a secret does to the services using it, and how an
// environment secret reaches the program.
#pragma once

#include "kyv_core/record.h"

namespace kyv_core::spec::secret {

// Ordered weakest first: a service naming one secret with two modes gets
// the greater.
enum class OnChange { None, Restart, Roll };
const record::WordList<OnChange>& word_list(OnChange);

enum class SecretAs { Env, File };
const record::WordList<SecretAs>& word_list(SecretAs);

}  // namespace kyv_core::spec::secret
