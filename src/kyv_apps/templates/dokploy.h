// Dokploy blueprints: the helper expressions of template.toml texts and the
// docker-compose interpolation of the compose file, both turned into the
// template language.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_apps/templates/shared.h"

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace kyv_apps::templates::dokploy {

struct Helper {
  enum class Kind { Domain, Password, Base64, Hash, Uuid, RandomPort, Email, Username, Timestamp, JwtKey, Jwt };
  Kind kind = Kind::Domain;
  std::uint32_t length = 0;           // Password, Base64, Hash, JwtKey
  bool millis = false;                // Timestamp
  std::optional<std::string> at;      // Timestamp
  std::optional<std::string> secret;  // Jwt: a blueprint variable
  std::optional<std::string> payload; // Jwt: a blueprint variable
  bool operator==(const Helper&) const = default;
};

struct DPart {
  enum class Kind { Lit, Var, Helper };
  Kind kind = Kind::Lit;
  std::string text;  // Lit: the text; Var: the source name
  Helper helper;     // Helper
  bool operator==(const DPart&) const = default;
};

// The pieces of a template.toml text; what it cannot read stays literal.
std::vector<DPart> dparse(std::string_view text, const shared::VarTable& table);

// Nested defaults and alternatives allowed in one compose value.
inline constexpr int kMaxNesting = 16;

// The compose text with its interpolation rewritten against the blueprint's
// environment (name to template text); names treated as unset are added to
// `unset`. A message when the text cannot be read.
std::expected<std::string, std::string> interpolate(std::string_view text,
                                                    const std::map<std::string, std::string>& env,
                                                    std::set<std::string>& unset);

// The text of a template.toml value: strings as they are, numbers in plain
// decimal, booleans as words, anything else in a diagnostic rendering.
std::string scalar(const toml::node& v);

// One blueprint's entry of a catalog's meta.json.
struct Meta {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::optional<std::string> logo;
  std::map<std::string, std::string> links;
  std::vector<std::string> tags;
  bool operator==(const Meta&) const = default;
  // Invalid "missing field `id`" or a field of the wrong type.
  static Meta from_json(const Json& v);
};

// Turns a blueprint (its meta entry, docker-compose.yml and template.toml,
// empty when absent) into a template and its report. Never fails.
shared::Outcome translate(const Meta& meta, std::string_view compose, std::string_view toml_text);

}  // namespace kyv_apps::templates::dokploy
