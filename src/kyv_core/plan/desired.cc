#include "kyv_core/plan/desired.h"

#include <mutex>

#include "kyv_core/error.h"

namespace kyv_core::plan {

nlohmann::ordered_json DesiredDevice::serialize() const { throw error::Error::invalid("not yet"); }
nlohmann::ordered_json EnsureVolume::serialize() const { throw error::Error::invalid("not yet"); }
nlohmann::ordered_json Desired::serialize() const { throw error::Error::invalid("not yet"); }

namespace {
std::mutex g_contribute_mutex;
EgressContribute g_contribute;
}  // namespace

void set_egress_contribute(EgressContribute contribute) {
  std::lock_guard lock(g_contribute_mutex);
  g_contribute = std::move(contribute);
}

EgressContribute egress_contribute() {
  std::lock_guard lock(g_contribute_mutex);
  return g_contribute;
}

Desired resolve(const spec::SandboxSpec& spec, const std::map<std::string, spec::NamedVolumeSpec>& named_volumes,
                const HostFacts& facts, const std::filesystem::path& base_dir) {
  return resolve(spec, named_volumes, facts, base_dir, egress_contribute());
}

Desired resolve(const spec::SandboxSpec&, const std::map<std::string, spec::NamedVolumeSpec>&, const HostFacts&,
                const std::filesystem::path&, const EgressContribute&) {
  throw error::Error::invalid("not yet");
}

}  // namespace kyv_core::plan
