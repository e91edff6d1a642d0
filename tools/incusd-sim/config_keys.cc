/*
 * Checks configuration maps and devices against a table of (scope, key pattern) pairs. The public
 * checks choose a scope, such as "instance", "network:" plus the type or "device:" plus the type,
 * and look each key up through known and fits. The first bad key or value ends the check with an
 * HttpError 400, and nothing is changed on the way. The table is constant, so the checks share no
 * other state and need no order of calls.
 */
#include "config_keys.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace incusd_sim {

namespace {

const std::vector<std::pair<std::string_view, std::string_view>> kKeys = {
#include "incus_config_keys.inc"
};

// Whether `key` fits `pattern`: "<name>" and upper-case placeholders such as
// POOL_NAME stand for one dot-free segment, a final "*" for any non-empty rest.
bool fits(std::string_view pattern, std::string_view key) {
  // Consumes pattern and key together from the front. With pattern "<name>.size" and key
  // "data.size", the placeholder drops "<name>" and "data", then ".size" is compared letter by
  // letter until both are empty.
  bool segment_start = true;
  while (!pattern.empty()) {
    // The rest may contain dots: "user.*" takes "user.a.b", but not "user.", where nothing is left
    // for the star.
    if (pattern == "*") return !key.empty();
    // Two capitals, or a capital and an underscore, mark a placeholder only at the start of a
    // segment, so capitals further inside a segment are compared literally.
    bool placeholder = segment_start &&
                       (pattern.front() == '<' ||
                        (pattern.size() > 1 && std::isupper(static_cast<unsigned char>(pattern[0])) &&
                         (pattern[1] == '_' || std::isupper(static_cast<unsigned char>(pattern[1])))));
    if (placeholder) {
      // A "<...>" placeholder ends after its ">", an upper-case one before the next dot. Without
      // that end, it takes the whole remaining pattern.
      std::size_t end = pattern.front() == '<' ? pattern.find('>') : pattern.find('.');
      end = end == std::string_view::npos ? pattern.size() : (pattern.front() == '<' ? end + 1 : end);
      std::size_t seg = key.find('.');
      // A placeholder needs at least one character, so a key with an empty segment there does not
      // fit.
      if (seg == 0 || key.empty()) return false;
      if (seg == std::string_view::npos) seg = key.size();
      pattern.remove_prefix(end);
      key.remove_prefix(seg);
      segment_start = false;
      continue;
    }
    if (key.empty() || key.front() != pattern.front()) return false;
    segment_start = pattern.front() == '.';
    pattern.remove_prefix(1);
    key.remove_prefix(1);
  }
  // Leftover key text is a mismatch: "sizes" does not fit the pattern "size".
  return key.empty();
}

bool known(std::string_view scope, std::string_view key) {
  for (const auto& [s, pattern] : kKeys) {
    if (s == scope && fits(pattern, key)) return true;
  }
  return false;
}

// Lets check_devices tell a device type the table has no entries for from a known type with a
// wrong key.
bool scope_exists(std::string_view scope) {
  for (const auto& [s, pattern] : kKeys) {
    if (s == scope) return true;
  }
  return false;
}

void check_map(const Json& config, std::string_view scope, bool image_keys) {
  if (config.is_null()) return;
  if (!config.is_object()) throw HttpError{400, "Config must be a map"};
  for (auto it = config.begin(); it != config.end(); ++it) {
    // Tested before the image.* exemption, so those keys must hold strings too.
    if (!it.value().is_string()) {
      throw HttpError{400, fmt::format("Invalid value for configuration key {}: must be a string", it.key())};
    }
    // Image properties are copied into instances as image.* keys.
    if (image_keys && it.key().starts_with("image.")) continue;
    if (!known(scope, it.key())) throw HttpError{400, fmt::format("Unknown configuration key: {}", it.key())};
  }
}

}  // namespace

void check_instance_config(const Json& config) { check_map(config, "instance", true); }

void check_project_config(const Json& config) { check_map(config, "project", false); }

// There is no scope_exists test here: for a type without entries in the table, any key is refused
// and only an empty or null config passes.
void check_network_config(const std::string& type, const Json& config) {
  check_map(config, "network:" + type, false);
}

void check_acl_config(const Json& config) { check_map(config, "network-acl", false); }

void check_devices(const Json& devices, bool vm) {
  if (devices.is_null()) return;
  if (!devices.is_object()) throw HttpError{400, "Devices must be a map"};
  for (auto it = devices.begin(); it != devices.end(); ++it) {
    const std::string& name = it.key();
    const Json& d = it.value();
    if (!d.is_object()) throw HttpError{400, fmt::format("Invalid device {}", kyv_core::text::quote(name))};
    std::string type = d.value("type", std::string());
    if (type.empty()) throw HttpError{400, fmt::format("Missing device type for device {}", kyv_core::text::quote(name))};
    std::string scope = "device:" + type;
    // A type without entries in the table still has its values checked to be strings, but its keys
    // are accepted as they are.
    bool checked = scope_exists(scope);
    for (auto kv = d.begin(); kv != d.end(); ++kv) {
      if (!kv.value().is_string()) {
        throw HttpError{400, fmt::format("Device {}: value of {} must be a string", name, kv.key())};
      }
      // "type" has already selected the scope, so it is not looked up as a key.
      if (kv.key() == "type" || !checked) continue;
      if (type == "nic" && kv.key() == "nictype") continue;
      if (!known(scope, kv.key())) {
        throw HttpError{400, fmt::format("Device {}: unknown configuration key: {}", name, kv.key())};
      }
    }
    // Each value is known to be a string by now, so the value() calls below cannot fail on a type
    // mismatch.
    if (type == "disk") {
      std::string path = d.value("path", std::string());
      const bool volume = !d.value("pool", std::string()).empty() && !d.value("source", std::string()).empty();
      if (path.empty() && !(vm && volume)) throw HttpError{400, fmt::format("Device {}: disk devices need a path", name)};
      // Only a disk at "/" may lack a source. A disk without a path got past the line above by
      // having both pool and source, so it passes here as well.
      if (path != "/" && d.value("source", std::string()).empty()) {
        throw HttpError{400, fmt::format("Device {}: disk devices need a source", name)};
      }
    }
  }
}

Json string_map(const Json& j) {
  Json out = Json::object();
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) throw HttpError{400, fmt::format("Config value of {} must be a string", it.key())};
    out[it.key()] = it.value();
  }
  return out;
}

}  // namespace incusd_sim
