// What planning knows of an existing instance, read from incusd's instance
// object: only its own config and devices, never the profiles' expansion.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kyv_core/plan/action.h"

namespace kyv_core::plan {

struct Actual {
  std::string status;  // as incusd wrote it; empty when missing
  std::vector<std::string> profiles;
  std::string type;  // "container" or "virtual-machine"; empty when missing
  Props config;      // non-string values as compact JSON text
  std::map<std::string, Props> devices;

  bool operator==(const Actual&) const = default;

  // Never fails: missing or ill-typed members read as empty.
  static Actual from_api(const nlohmann::json& instance);
};

}  // namespace kyv_core::plan
