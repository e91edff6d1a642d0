// When the bound secrets of drivers other than `local` are asked for fresh
// versions, and the batched version query itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/org.h"

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::stack::secrets {

// The refresh interval of a binding: the declaration's `refresh`, else
// (none, or unreadable) one hour.
std::chrono::seconds refresh_interval(const StackDef& def, const std::string& key);

// (qualified stack, key) -> the next instant it is due. Guarded by its
// owner.
class RefreshSchedule {
 public:
  using Pair = std::pair<std::string, std::string>;
  // The pairs due now, each moved one interval on. A pair seen the first
  // time is scheduled, not due; pairs no longer seen are dropped.
  std::vector<Pair> due(const std::vector<std::pair<std::string, std::shared_ptr<const StackDef>>>& stacks,
                        clock::TimePoint now);
  void reset(const std::string& stack, const std::string& key, clock::Duration interval, clock::TimePoint now);
  std::size_t size() const { return next_.size(); }

 private:
  std::map<Pair, clock::TimePoint> next_;
};

struct PollItem {
  org::OrgId org = org::OrgId::default_org();
  std::string driver;
  std::string name;
  auto key() const { return std::tie(org.str(), driver, name); }
  bool operator<(const PollItem& o) const { return key() < o.key(); }
  bool operator==(const PollItem& o) const { return key() == o.key(); }
};

// One driver call per (org, driver) for all of its names; each item gets
// its version or the text of its error.
std::map<PollItem, std::variant<std::uint64_t, std::string>> poll_versions(const kyv_core::secrets::Secrets& store,
                                                                           const std::vector<PollItem>& items);

}  // namespace kyv_core::stack::secrets
