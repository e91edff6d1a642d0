// Instances by their own config values, so that a listing filtered on
// `config.KEY eq VALUE` reads only the instances that may match instead
// of every record in the project (with thousands of instances the scan was
// most of the state lock's time). The index may name more instances than
// match, never fewer: the filter still runs on each one it names.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "http.h"

namespace incusd_sim {

class ConfigIndex {
 public:
  using Key = std::pair<std::string, std::string>;  // (project, name)

  // The instance may have changed: it is read again before the next lookup.
  void touch(const Key& key) { dirty_.insert(key); }
  void forget(const Key& key);
  // Reads again what was touched; `config_of` is an instance's config, or
  // null when it is gone.
  template <class ConfigOf>
  void refresh(ConfigOf&& config_of) {
    for (const Key& k : dirty_) reindex(k, config_of(k));
    dirty_.clear();
  }
  // The names in `project` whose config may hold `key` (ASCII case
  // ignored) set to `value`, in name order; `loose` names the instances
  // whose config the index cannot read (a value that is an object) and
  // which are therefore always candidates.
  struct Candidates {
    const std::set<std::string>* exact = nullptr;
    const std::set<std::string>* loose = nullptr;
    std::size_t size() const { return (exact ? exact->size() : 0) + (loose ? loose->size() : 0); }
  };
  Candidates candidates(const std::string& project, const std::string& key, const std::string& value) const;

 private:
  using Entry = std::pair<std::string, std::string>;  // (lower-case key, value as the filter compares it)
  void reindex(const Key& k, const Json* config);
  void unlink(const Key& k);

  std::set<Key> dirty_;
  std::map<std::tuple<std::string, std::string, std::string>, std::set<std::string>> by_value_;
  std::map<std::string, std::set<std::string>> loose_;  // by project
  struct Indexed {
    std::vector<Entry> entries;
    bool loose = false;
  };
  std::map<Key, Indexed> indexed_;
};

}  // namespace incusd_sim
