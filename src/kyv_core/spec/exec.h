// The `exec:` block of a service: exec defaults with no docker equivalent.
#pragma once

#include <map>
#include <string>

#include "kyv_core/record.h"

namespace kyv_core::spec {

struct ExecSpec {
  // Only commands run through exec see it; never written into the instance.
  std::map<std::string, std::string> env;
  // Run argv through the user's login shell.
  bool login = false;

  bool operator==(const ExecSpec&) const = default;
  bool is_empty() const { return env.empty() && !login; }
  static const record::Table<ExecSpec>& table();
};

}  // namespace kyv_core::spec

namespace kyv_core::record {

// The table's reader and writer; buffered content may also name the two
// fields by their numbers, 0 and 1.
template <>
struct Codec<spec::ExecSpec> {
  static spec::ExecSpec read(const Node& n, Reader& r);
  static Node write(const spec::ExecSpec& e) { return spec::ExecSpec::table().write(e); }
  static Json schema(Schema& s) {
    return s.ref("ExecSpec", [](Schema& s2) { return spec::ExecSpec::table().definition(s2); });
  }
};

}  // namespace kyv_core::record
