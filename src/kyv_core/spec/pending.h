// TEMPORARY PLACEHOLDERS for the sandbox record's fields whose records
// (ports, readiness checks, health checks, dependencies, domains, idmap,
// the exec block) are not in this tree yet. Each holds the value exactly
// as written and writes it back unchanged; its schema admits any value.
// Remove this file once those records are merged.
#pragma once

#include <map>
#include <string>

#include "kyv_core/record.h"

namespace kyv_core::spec::pending {

// A value kept as written, for the definition named by Tag::name.
template <class Tag>
struct Raw {
  record::Node value;
};

struct IdmapTag { static constexpr const char* name = "IdmapSpec"; };
struct PortTag { static constexpr const char* name = "PortSpec"; };
struct ReadyTag { static constexpr const char* name = "ReadyCheck"; };
struct HealthTag { static constexpr const char* name = "Healthcheck"; };
struct DomainTag { static constexpr const char* name = "DomainSpec"; };
struct DependsTag { static constexpr const char* name = "DependsOnRepr"; };

using IdmapSpec = Raw<IdmapTag>;
using PortSpec = Raw<PortTag>;
using ReadyCheck = Raw<ReadyTag>;
using Healthcheck = Raw<HealthTag>;
using DomainSpec = Raw<DomainTag>;
using DependsOn = Raw<DependsTag>;

// The exec block: its variables and the login flag, which the exec
// defaults are made of.
struct ExecSpec {
  std::map<std::string, std::string> env;
  bool login = false;

  bool is_empty() const { return env.empty() && !login; }
  static const record::Table<ExecSpec>& table();
};

}  // namespace kyv_core::spec::pending

namespace kyv_core::record {

template <class Tag>
struct Codec<spec::pending::Raw<Tag>> {
  // Held as a JSON value would hold it, so that every road keeps the same.
  static spec::pending::Raw<Tag> read(const Node& n, Reader&) { return {json::from_value(json::to_value(n))}; }
  static Node write(const spec::pending::Raw<Tag>& v) { return v.value; }
  static Json schema(Schema& s) {
    return s.ref(Tag::name, [](Schema&) { return Json{{"description", "placeholder"}}; });
  }
  static bool skip(const spec::pending::Raw<Tag>& v) {
    return v.value.is_null() || (v.value.is_map() && v.value.entries.empty()) ||
           (v.value.is_seq() && v.value.items.empty());
  }
};

}  // namespace kyv_core::record
