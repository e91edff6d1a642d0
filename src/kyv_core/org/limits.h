// Rewrites incusd's project-limit refusals ("Reached maximum ...") into
// messages about the org's quota.
#pragma once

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

// Nothing unless the text contains "Reached maximum "; never fails.
std::optional<error::Error> translate(const client::Client& client, std::string_view text,
                                      const Request* request);

}  // namespace kyv_core::org::limits
