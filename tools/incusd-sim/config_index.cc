#include "config_index.h"

#include <algorithm>

#include "kyv_core/text.h"

namespace incusd_sim {

using kyv_core::text::to_lower_ascii;

void ConfigIndex::unlink(const Key& k) {
  auto it = indexed_.find(k);
  if (it == indexed_.end()) return;
  for (const Entry& e : it->second.entries) {
    auto v = by_value_.find({k.first, e.first, e.second});
    if (v == by_value_.end()) continue;
    v->second.erase(k.second);
    if (v->second.empty()) by_value_.erase(v);
  }
  if (it->second.loose) {
    auto l = loose_.find(k.first);
    if (l != loose_.end()) {
      l->second.erase(k.second);
      if (l->second.empty()) loose_.erase(l);
    }
  }
  indexed_.erase(it);
}

void ConfigIndex::forget(const Key& key) {
  dirty_.erase(key);
  unlink(key);
}

void ConfigIndex::reindex(const Key& k, const Json* config) {
  if (!config) {
    unlink(k);
    return;
  }
  Indexed now;
  if (config->is_object()) {
    for (auto it = config->begin(); it != config->end(); ++it) {
      // A filter compares a string as it is and anything else as JSON
      // text; an object may be read through by a dotted field.
      if (it.value().is_object()) now.loose = true;
      const Json& v = it.value();
      now.entries.emplace_back(to_lower_ascii(it.key()), v.is_string() ? v.get<std::string>() : v.dump());
    }
  }
  std::sort(now.entries.begin(), now.entries.end());
  // Most touches (an exec, a status change) leave the config as it was.
  auto old = indexed_.find(k);
  if (old != indexed_.end() && old->second.entries == now.entries && old->second.loose == now.loose) return;
  unlink(k);
  for (const Entry& e : now.entries) by_value_[{k.first, e.first, e.second}].insert(k.second);
  if (now.loose) loose_[k.first].insert(k.second);
  indexed_.emplace(k, std::move(now));
}

ConfigIndex::Candidates ConfigIndex::candidates(const std::string& project, const std::string& key,
                                                const std::string& value) const {
  Candidates c;
  auto v = by_value_.find({project, to_lower_ascii(key), value});
  if (v != by_value_.end()) c.exact = &v->second;
  auto l = loose_.find(project);
  if (l != loose_.end()) c.loose = &l->second;
  return c;
}

}  // namespace incusd_sim
