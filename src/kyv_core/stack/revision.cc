// The service revision: a hash over everything that shapes one replica.
#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/ports.h"

namespace kyv_core::stack {

using error::Error;

std::string StackDef::revision(std::string_view service) const {
  return revision_with(service, [&](std::string_view key) -> std::string {
    auto b = secrets.find(std::string(key));
    if (b == secrets.end()) return {};
    std::string id = b->second.name;
    id.push_back('\0');
    id += b->second.driver;
    id.push_back('\0');
    if (on_change(service, key) == spec::secret::OnChange::Roll) {
      id += std::to_string(b->second.version);
    } else {
      id += "live";
    }
    return id;
  });
}

std::string StackDef::revision_with(std::string_view service, const SecretIdentity& identity) const {
  const spec::SandboxSpec& spec = this->service(service);
  spec::SandboxSpec n = spec;
  n.container_name.reset();
  n.depends_on.clear();
  n.domains.clear();
  std::erase_if(n.ports, [](const spec::PortSpec& p) { return p.bind != spec::PortBind::Guest; });
  for (auto& s : n.secrets) s.on_change.reset();
  n.environment.change_modes.clear();
  if (n.deploy) {
    n.deploy->replicas.reset();
    n.deploy->update_config.reset();
    n.deploy->rollback_config.reset();
    if (*n.deploy == spec::Deploy{}) n.deploy.reset();
  }
  Fnv h;
  h.item(record::to_json(n));
  for (const auto& s : spec.secrets) {
    h.item(s.source);
    h.item(identity(s.source));
  }
  for (const auto& [var, key] : spec.environment.env_secrets) {
    h.item("env");
    h.item(var);
    h.item(identity(key));
  }
  for (const auto& [var, key] : spec.environment.file_secrets) {
    h.item("envfile");
    h.item(var);
    h.item(identity(key));
  }
  if (!file.volumes.empty()) {
    for (const auto& v : spec.volumes) {
      auto named = file.volumes.find(v.source);
      if (named != file.volumes.end()) h.item(record::to_json(named->second));
    }
  }
  std::uint64_t count = 0;
  if (auto f = force.find(std::string(service)); f != force.end()) count = f->second;
  char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((count >> (8 * i)) & 0xff);
  h.item(std::string_view(le, 8));
  if (auto img = images.find(std::string(service)); img != images.end()) {
    h.item("image");
    h.item(img->second);
  }
  try {
    for (const auto& p : ports::published(spec)) {
      if (p.udp) h.item(fmt::format("udp {} {}", p.addr.text(), p.target));
    }
  } catch (const Error&) {
    // invalid ports do not count; the deploy check refuses them apart
  }
  return fmt::format("{:08x}", h.value() & 0xffffffffULL);
}

}  // namespace kyv_core::stack
