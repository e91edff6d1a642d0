#include "kyv_core/org/client.h"

namespace kyv_core::org {

kyv_core::client::Client client(const kyv_core::client::Client& base, const OrgId& org) {
  if (org == OrgId::default_org()) return base.in_project("default");
  return base.in_project("kyv-" + org.str());
}

}  // namespace kyv_core::org
