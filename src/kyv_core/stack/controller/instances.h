// A stack's replicas as incusd holds them: found by their kyv.* labels,
// which are the only record of which replica belongs where.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::stack::controller {

// One replica as read back.
struct Inst {
  std::string name;
  std::uint32_t slot = 0;
  std::string rev;
  std::string status;
  std::optional<std::map<std::string, std::uint64_t>> versions;
  bool operator==(const Inst&) const = default;
};

}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::controller::instances {

// The replicas of the stack (bare name), or of one service, in the
// client's project, sorted by slot then name. incusd's filter is checked
// again here; a bad slot label reads as 0.
std::vector<Inst> list_instances(const kyv_core::client::Client& client, std::string_view stack,
                                 const std::optional<std::string>& service);

}  // namespace kyv_core::stack::controller::instances
