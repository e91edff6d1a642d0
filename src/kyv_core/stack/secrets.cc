#include "kyv_core/stack/secrets.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org.h"
#include "kyv_core/secrets.h"
#include "kyv_core/secrets/inline_value.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/spec/secret.h"
#include "kyv_core/text.h"

namespace kyv_core::stack::secrets {

using error::Error;

std::set<std::string> used_keys(const spec::ComposeFile& file) {
  std::set<std::string> out;
  for (const auto& [_, service] : file.services) {
    for (std::string_view k : service.secret_keys()) out.emplace(k);
  }
  return out;
}

std::map<std::string, std::string> resolve(const kyv_core::secrets::Secrets& store, const org::OrgId& org,
                                           const std::map<std::string, spec::secret::SecretDef>& declarations) {
  std::map<std::string, std::string> out;
  for (const auto& [key, def] : declarations) {
    if (auto ok = def.validate(); !ok) throw Error::invalid(fmt::format("secret {}: {}", text::quote(key), ok.error()));
    try {
      if (def.external) {
        out.emplace(key, store.get(org.str(), def.name.value_or(key)));
      } else if (def.age) {
        out.emplace(key, kyv_core::secrets::inline_value::decrypt_inline(store, *def.age));
      } else if (def.driver) {
        out.emplace(key, store.driver(*def.driver).get(org.str(), def.name.value_or("")));
      }
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("secret {}: {}", text::quote(key), e.message()));
    }
  }
  return out;
}

}  // namespace kyv_core::stack::secrets
