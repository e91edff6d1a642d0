// Orgs: an org is a tenant whose sandboxes live in the incus project
// "kyv-ORG".
#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kyv_core::org {

// A validated org name.
class OrgId {
 public:
  // The org of that name; Invalid when it is not an org name (1 to 31 of
  // [a-z0-9-], starting with a letter and not ending with "-", since the
  // name is a DNS label of its service names; "system" is reserved).
  static OrgId parse(std::string_view name);
  // Whether `parse` would accept the name.
  static bool valid(std::string_view name);
  // The built-in org "default".
  static OrgId default_org() { return OrgId("default"); }

  const std::string& str() const { return name_; }
  // The org's incus project.
  std::string project() const { return "kyv-" + name_; }
  // Where the org's files live under a state root: the built-in org keeps
  // them at the root itself, every other org under orgs/ORG.
  std::filesystem::path state_dir(const std::filesystem::path& root) const;

  // Byte order of the names.
  bool operator==(const OrgId&) const = default;
  std::strong_ordering operator<=>(const OrgId& o) const { return name_.compare(o.name_) <=> 0; }

 private:
  explicit OrgId(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace kyv_core::org

// An org shows as its name.
template <>
struct fmt::formatter<kyv_core::org::OrgId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const kyv_core::org::OrgId& org, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(org.str(), ctx);
  }
};
