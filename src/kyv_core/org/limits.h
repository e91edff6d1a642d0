// Rewrites incusd's project-limit refusals ("Reached maximum ...") into
// messages about the org's quota.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_core/error.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::org::limits {

struct Request {
  std::string path;
  nlohmann::json body;
};

// One resource of a project: its limit, what its instances hold and what
// is left (negative when incusd lets a project exceed a lowered limit).
struct Budget {
  std::int64_t limit = 0;
  std::int64_t allocated = 0;
  std::int64_t free = 0;

  // "ALLOCATED of LIMIT allocated, FREE free"; bytes in B to TiB, one
  // decimal only when not whole ("1.5GiB").
  std::string text(bool bytes) const;
};

// Nothing unless the text contains "Reached maximum "; never fails.
std::optional<error::Error> translate(const client::Client& client, std::string_view text,
                                      const Request* request);

}  // namespace kyv_core::org::limits
