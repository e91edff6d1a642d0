#include "kyv_core/plan/actual.h"

namespace kyv_core::plan {

namespace {

std::string text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Props props_of(const nlohmann::json& v) {
  Props out;
  if (!v.is_object()) return out;
  for (const auto& [k, member] : v.items()) out[k] = text_of(member);
  return out;
}

std::string string_member(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Actual Actual::from_api(const nlohmann::json& instance) {
  Actual a;
  if (!instance.is_object()) return a;
  a.status = string_member(instance, "status");
  a.type = string_member(instance, "type");
  if (auto it = instance.find("profiles"); it != instance.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) a.profiles.push_back(p.get<std::string>());
  if (auto it = instance.find("config"); it != instance.end()) a.config = props_of(*it);
  if (auto it = instance.find("devices"); it != instance.end() && it->is_object())
    for (const auto& [name, dev] : it->items()) a.devices[name] = props_of(dev);
  return a;
}

}  // namespace kyv_core::plan
