// The secrets a compose document's services use.
#pragma once

#include <set>
#include <string>

namespace kyv_core::spec {
struct ComposeFile;
}

namespace kyv_core::stack::secrets {

// The names of the top-level secrets any service uses, through its
// `secrets` list or its environment's secret entries.
std::set<std::string> used_keys(const spec::ComposeFile& file);

}  // namespace kyv_core::stack::secrets
