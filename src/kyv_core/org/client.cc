/*
 * Points a client at the incus project of one org.
 */
#include "kyv_core/org/client.h"

namespace kyv_core::org {

kyv_core::client::Client client(const kyv_core::client::Client& base, const OrgId& org) {
  return base.in_project(org.project());
}

}  // namespace kyv_core::org
