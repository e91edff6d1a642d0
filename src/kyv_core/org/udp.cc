#include "kyv_core/org/udp.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::org::udp {

namespace {

bool has(const std::map<std::string, std::string>& props, const char* key, std::string_view value) {
  auto it = props.find(key);
  return it != props.end() && it->second == value;
}

bool starts(const std::map<std::string, std::string>& props, const char* key, std::string_view prefix) {
  auto it = props.find(key);
  return it != props.end() && it->second.starts_with(prefix);
}

}  // namespace

void check_proxies(std::string_view name, const std::optional<OrgId>& org,
                   const std::map<std::string, std::map<std::string, std::string>>& devices, bool allow_udp) {
  if (!org) return;
  for (const auto& [device, props] : devices) {
    if (!has(props, "type", "proxy")) continue;
    // Without the allowance no proxy passes: an unconditional connect would
    // let a sandbox forward to any guest address.
    bool ok = allow_udp && has(props, "bind", "host") && has(props, "nat", "true") && starts(props, "listen", "udp:") &&
              starts(props, "connect", "udp:0.0.0.0:");
    if (!ok)
      throw error::Error::invalid(
          fmt::format("{}: proxy device {} is refused in org {}: an org publishes host ports through its stacks "
                      "(docs/concepts/orgs.md#udp-ports)",
                      name, text::quote(device), org->str()));
  }
}

}  // namespace kyv_core::org::udp
