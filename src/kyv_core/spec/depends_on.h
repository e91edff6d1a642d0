// `depends_on`: the services to bring up first, and what "up" means for
// each.
#pragma once

#include <map>
#include <string>

#include "kyv_core/record.h"

namespace kyv_core::spec {

enum class DependCondition { ServiceStarted, ServiceHealthy };
const record::WordList<DependCondition>& word_list(DependCondition);

// The variant name shown in messages: "ServiceStarted", "ServiceHealthy".
std::string_view condition_name(DependCondition c);

struct Dependency {
  DependCondition condition = DependCondition::ServiceStarted;

  bool operator==(const Dependency&) const = default;
  static const record::Table<Dependency>& table();
};

using DependsOn = std::map<std::string, Dependency>;

// The field reader of `depends_on`: a list of names or a map of names to
// {condition: ...}, always written as the map.
struct DependsOnField {
  DependsOn read(const record::Node& n, record::Reader& r) const;
  record::Node write(const DependsOn& m) const { return record::Codec<DependsOn>::write(m); }
  // The definition `DependsOnRepr`.
  record::Json schema(record::Schema& s) const;
  bool skip(const DependsOn& m) const { return m.empty(); }
};
inline constexpr DependsOnField depends_on{};

}  // namespace kyv_core::spec
