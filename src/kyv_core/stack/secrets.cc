#include "kyv_core/stack/secrets.h"

#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/sandbox.h"

namespace kyv_core::stack::secrets {

std::set<std::string> used_keys(const spec::ComposeFile& file) {
  std::set<std::string> out;
  for (const auto& [_, service] : file.services) {
    for (std::string_view k : service.secret_keys()) out.emplace(k);
  }
  return out;
}

}  // namespace kyv_core::stack::secrets
