// The secrets a compose document's services use.
#pragma once

#include <map>
#include <set>
#include <string>

namespace kyv_core::spec {
struct ComposeFile;
namespace secret {
struct SecretDef;
}
}  // namespace kyv_core::spec

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::org {
class OrgId;
}

namespace kyv_core::stack::secrets {

// The names of the top-level secrets any service uses, through its
// `secrets` list or its environment's secret entries.
std::set<std::string> used_keys(const spec::ComposeFile& file);

// The values of the declarations the store provides, by key: an external
// secret's entry (its `name`, else the key), an inline `age` value opened
// with the store's key, a driver's entry; file and environment sources are
// left out. A declaration that breaks its rules, or whose value cannot be
// had, is Invalid "secret {}: {}" (the key quoted).
std::map<std::string, std::string> resolve(const kyv_core::secrets::Secrets& store, const org::OrgId& org,
                                           const std::map<std::string, spec::secret::SecretDef>& declarations);

}  // namespace kyv_core::stack::secrets
