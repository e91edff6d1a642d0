// An org name inside records: written as its text, read through the org
// name rule, so a file naming a bad org does not read.
#pragma once

#include "kyv_core/org.h"
#include "kyv_core/record.h"

namespace kyv_core::record {

template <>
struct Codec<org::OrgId> {
  static org::OrgId read(const Node& n, Reader& r);
  static Node write(const org::OrgId& o) { return Node::string(o.str()); }
  static Json schema(Schema&) { return Json{{"type", "string"}}; }
};

}  // namespace kyv_core::record
