// One step of a hop-by-hop check (the Cloudflare edge, the tunnel, the
// ingress, the replica) and the tunnel step: whether the org's cloudflared
// reports connections to Cloudflare on its readiness endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/org.h"
#include "kyv_core/record.h"

namespace kyv_apps::monitor {
struct Monitor;
namespace target {
struct Outcome;
struct CheckContext;
}  // namespace target
}  // namespace kyv_apps::monitor

namespace kyv_apps::monitor::chain {

inline constexpr std::uint16_t kFirstMetricsPort = 20241;
inline constexpr std::uint16_t kLastMetricsPort = 20245;

struct Hop {
  std::string hop;  // "edge", "tunnel", "ingress" or "replica"
  bool ok = false;
  std::optional<std::string> detail;

  bool operator==(const Hop&) const = default;
  static const kyv_core::record::Table<Hop>& table();
  // The words a note uses for the step.
  std::string label() const;
  // The step as an outcome shows it; `what` names what answered.
  static Hop of(std::string_view name, const target::Outcome& outcome, std::string_view what);
};

// The "tunnel" hop for the org's cloudflared ("kyv-tunnel"/"cloudflared").
Hop tunnel(const target::CheckContext& ctx, const kyv_core::org::OrgId& org, const Monitor& monitor);

}  // namespace kyv_apps::monitor::chain
