#include "kyv_core/plan/secret_keys.h"

namespace kyv_core::plan {

std::string secret_keys_value(const std::set<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

std::set<std::string> secret_keys_of(const Props& config) {
  std::set<std::string> out;
  auto it = config.find(std::string(kSecretKeysKey));
  if (it == config.end()) return out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view word = rest.substr(0, comma);
    if (!word.empty()) out.emplace(word);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Props mask_secrets(const Props& config, const std::set<std::string>& extra) {
  Props out = config;
  auto listed = secret_keys_of(config);
  listed.insert(extra.begin(), extra.end());
  for (const auto& k : listed)
    if (auto it = out.find(k); it != out.end()) it->second = std::string(kSecretMask);
  return out;
}

}  // namespace kyv_core::plan
