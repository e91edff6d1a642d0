#include "kyv_core/stack/refresh.h"

#include <set>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/secrets.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::stack::secrets {

std::chrono::seconds refresh_interval(const StackDef& def, const std::string& key) {
  constexpr std::chrono::seconds kHour(3600);
  auto d = def.file.secrets.find(key);
  if (d == def.file.secrets.end() || !d->second.refresh) return kHour;
  auto parsed = flex::parse_duration(*d->second.refresh);
  if (!parsed) return kHour;
  return std::chrono::seconds(static_cast<std::int64_t>(parsed->secs));
}

std::vector<RefreshSchedule::Pair> RefreshSchedule::due(
    const std::vector<std::pair<std::string, std::shared_ptr<const StackDef>>>& stacks, clock::TimePoint now) {
  std::set<Pair> seen;
  std::vector<Pair> out;
  for (const auto& [stack, def] : stacks) {
    if (!def) continue;
    for (const auto& [key, b] : def->secrets) {
      if (b.driver == kyv_core::secrets::Secrets::kLocalDriver) continue;
      auto interval = refresh_interval(*def, key);
      Pair p{stack, key};
      if (!seen.insert(p).second) continue;
      auto it = next_.find(p);
      if (it == next_.end()) {
        next_.emplace(p, now + interval);
        continue;
      }
      if (now >= it->second) {
        it->second = now + interval;
        out.push_back(p);
      }
    }
  }
  std::erase_if(next_, [&](const auto& e) { return !seen.contains(e.first); });
  return out;
}

void RefreshSchedule::reset(const std::string& stack, const std::string& key, clock::Duration interval,
                            clock::TimePoint now) {
  next_.insert_or_assign(Pair{stack, key}, now + interval);
}

std::map<PollItem, std::variant<std::uint64_t, std::string>> poll_versions(const kyv_core::secrets::Secrets& store,
                                                                           const std::vector<PollItem>& items) {
  std::map<std::pair<std::string, std::string>, std::set<std::string>> groups;
  for (const auto& i : items) groups[{i.org.str(), i.driver}].insert(i.name);
  std::map<PollItem, std::variant<std::uint64_t, std::string>> out;
  for (const auto& [group, names] : groups) {
    std::vector<std::string> list(names.begin(), names.end());
    auto outcomes = store.versions_in(group.second, group.first, list);
    for (std::size_t i = 0; i < list.size() && i < outcomes.size(); ++i) {
      PollItem item{org::OrgId::parse(group.first), group.second, list[i]};
      if (outcomes[i]) {
        out.emplace(std::move(item), *outcomes[i]);
      } else {
        out.emplace(std::move(item), outcomes[i].error().message());
      }
    }
  }
  return out;
}

}  // namespace kyv_core::stack::secrets
