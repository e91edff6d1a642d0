#include "kyv_core/stack/controller/status.h"

namespace kyv_core::stack::controller {

namespace {

template <class T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json list(const std::vector<T>& items) {
  auto out = nlohmann::json::array();
  for (const auto& i : items) out.push_back(i.to_json());
  return out;
}

}  // namespace

nlohmann::json InstanceStatus::to_json() const {
  nlohmann::json j = {
      {"name", name},
      {"slot", slot},
      {"rev", rev},
      {"status", status},
      {"health", health},
      {"ip", opt(ip)},
      {"in_rotation", in_rotation},
      {"restarts", restarts},
      {"cpu_pct", opt(cpu_pct)},
      {"cpu_history", cpu_history},
      {"mem_bytes", opt(mem_bytes)},
      {"disk_bytes", opt(disk_bytes)},
  };
  if (!last_probe.empty()) j["last_probe"] = last_probe;
  if (!stale_secrets.empty()) {
    auto s = nlohmann::json::array();
    for (const auto& x : stale_secrets) s.push_back(nlohmann::json::parse(x.to_json().dump()));
    j["stale_secrets"] = std::move(s);
  }
  return j;
}

nlohmann::json SlotRollout::to_json() const {
  return {{"slot", slot},           {"old", opt(old)}, {"old_rev", opt(old_rev)}, {"old_state", old_state},
          {"new", opt(new_)}, {"new_state", new_state}};
}

nlohmann::json RolloutStatus::to_json() const {
  return {{"to_rev", to_rev}, {"order", order},           {"parallelism", parallelism}, {"done", done},
          {"total", total},   {"started_at", started_at}, {"slots", list(slots)}};
}

nlohmann::json PortStatus::to_json() const {
  nlohmann::json j = {{"listen", listen},     {"target", target}, {"backends", backends},
                      {"accepted", accepted}, {"active", active}, {"rate_history", rate_history}};
  if (error) j["error"] = *error;
  return j;
}

nlohmann::json ServiceStatus::to_json() const {
  nlohmann::json j = {{"service", service},
                      {"image", image},
                      {"rev", rev},
                      {"replicas", replicas},
                      {"running", running},
                      {"healthy", healthy},
                      {"state", state},
                      {"instances", list(instances)},
                      {"ports", list(ports)},
                      {"checked_at", checked_at}};
  if (message) j["message"] = *message;
  if (rollout) j["rollout"] = rollout->to_json();
  if (!domains.empty()) j["domains"] = domains;
  if (last_failed_attempt) j["last_failed_attempt"] = *last_failed_attempt;
  return j;
}

nlohmann::json StackStatus::to_json() const {
  return {{"name", name},
          {"org", org},
          {"deployed_at", deployed_at},
          {"deployed_by", deployed_by},
          {"has_previous", has_previous},
          {"converged", converged},
          {"services", list(services)}};
}

}  // namespace kyv_core::stack::controller
