// Coolify's magic variable names (SERVICE_<KIND>_<NAME>): which names are
// magic and what each stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "kyv_apps/templates/shared.h"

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

using Names = std::set<std::string>;
// Collects the magic names and the other referenced names of a value.
void scan(const shared::Node& v, Names& magic, Names& referenced);
void scan_text(std::string_view text, Names& magic, Names& referenced);

struct Decl {
  std::string service;
  std::string name;
  std::optional<std::string> path;
  std::optional<std::uint16_t> port;
  bool operator==(const Decl&) const = default;
};

// The magic context of one template: declared domains, their variables,
// and the rewriting of Coolify's $ references into template text.
class Cx {
 public:
  std::vector<Decl> decls;
  std::map<std::string, std::string> service_apps;
  std::vector<std::pair<std::string, std::string>> hosts;
  std::map<std::string, std::string> service_keys;
  std::map<std::string, std::string> domains;
  Names referenced;
  std::optional<std::uint16_t> header_port;

  static Cx make(const shared::Node& doc, const shared::Node& services, const shared::ServiceNames& names,
                 std::optional<std::uint16_t> header_port, shared::Tx& tx);
  std::string expr(std::string_view text, bool lenient, shared::Tx& tx, int depth = 0) const;
  std::string reference(const std::string& name, std::string_view rest, shared::Tx& tx, int depth = 0) const;
  std::string generated(const std::string& name, const Generator& g, shared::Tx& tx) const;
  void finish(shared::Tx& tx) const;
};

}  // namespace kyv_apps::templates::coolify::magic
