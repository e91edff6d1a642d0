// The accounts store's settings. `kyv serve` fills the two session
// durations from its options; the rest are fixed values.
#pragma once

#include <cstdint>

#include "kyv_core/flex.h"

namespace kyv_server::auth {

struct AuthConfig {
  using Duration = kyv_core::flex::Duration;
  struct Limit {
    std::uint32_t burst;        // attempts a key may make at once
    std::uint32_t refill_secs;  // one attempt regained per this many seconds
  };

  Duration session_max_age{2592000, 0};
  Duration session_idle{604800, 0};
  std::uint64_t invitation_secs = 604800;
  std::uint64_t password_reset_secs = 3600;
  Limit signin_per_email{5, 60};
  Limit signin_per_client{20, 6};
  Limit reset_per_email{3, 900};
  std::uint32_t argon2_memory_kib = 19456;
  std::uint32_t argon2_iterations = 2;
  std::uint32_t argon2_parallelism = 1;
};

}  // namespace kyv_server::auth
