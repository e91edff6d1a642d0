#include "kyv_core/metrics_history/orgs.h"

#include <algorithm>

#include "kyv_core/error.h"
#include "kyv_core/org/info.h"

namespace kyv_core::metrics_history::orgs {

std::optional<std::vector<org::OrgId>> OrgSet::current(const client::Client& base,
                                                       const std::vector<metrics::InstanceSample>& instances) {
  const auto now = clock_->now();
  bool due = !read_at_ || now - *read_at_ >= std::chrono::seconds(30);
  if (!due && now - *read_at_ >= std::chrono::seconds(10) && orgs_) {
    // An instance of an org the list lacks: the org is likely new.
    for (const auto& i : instances) {
      if (!i.project.starts_with("kyv-") || !org::OrgId::valid(i.project.substr(4))) continue;
      const auto id = org::OrgId::parse(i.project.substr(4));
      if (std::find(orgs_->begin(), orgs_->end(), id) == orgs_->end()) {
        due = true;
        break;
      }
    }
  }
  if (!due) return orgs_;
  read_at_ = now;
  try {
    orgs_ = org::ids(base);
    read_ms_ = static_cast<std::uint64_t>(clock_->unix_seconds()) * 1000;
  } catch (const error::Error&) {
    // incusd did not answer: the old list stands until the next read.
  }
  return orgs_;
}

}  // namespace kyv_core::metrics_history::orgs
