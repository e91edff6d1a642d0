// Coolify's magic variable names (SERVICE_<KIND>_<NAME>): which names are
// magic and what each stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kyv_apps::templates::coolify::magic {

struct Generator {
  enum class Kind { Password, User, Base64, RealBase64, Hex, Jwt };
  Kind kind = Kind::Password;
  std::uint32_t size = 0;
  bool symbols = false;  // Password
  bool lower = false;    // User: LOWERCASEUSER
  std::string role;      // Jwt
  bool operator==(const Generator&) const = default;
};

struct MagicKind {
  enum class Kind { Url, Fqdn, Name, Generated };
  Kind kind = Kind::Url;
  std::string name;                  // Url, Fqdn, Name: the name part
  std::optional<std::uint16_t> port; // Url, Fqdn
  Generator generator;               // Generated
  bool operator==(const MagicKind&) const = default;
};

// What a name stands for, or none when it is not magic.
std::optional<MagicKind> classify(std::string_view name);
// (name part, port) from the rest of a URL or FQDN name.
std::pair<std::string, std::optional<std::uint16_t>> split_port(std::string_view rest);
// The size prefix ("64_") of the rest among the sizes, else the default.
std::optional<std::uint32_t> sized(std::string_view rest, std::initializer_list<std::uint32_t> sizes,
                                   std::optional<std::uint32_t> dflt);
// The longest run of ASCII letters, digits and "_" at the position.
std::string_view name_at(std::string_view text, std::size_t pos);

}  // namespace kyv_apps::templates::coolify::magic
