/*
 * Reads an org name as a string, and reports a name that does not parse at its node.
 */
#include "kyv_core/org/json.h"

namespace kyv_core::record {

org::OrgId Codec<org::OrgId>::read(const Node& n, Reader& r) {
  std::string text = Codec<std::string>::read(n, r);
  try {
    return org::OrgId::parse(text);
  } catch (const error::Error& e) {
    r.fail(n, e.message());
  }
}

}  // namespace kyv_core::record
