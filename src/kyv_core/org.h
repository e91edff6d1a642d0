// Orgs: an org is a tenant whose sandboxes live in the incus project
// "kyv-ORG".
#pragma once

#include <string>
#include <string_view>

namespace kyv_core::org {

// A validated org name.
class OrgId {
 public:
  // The org of that name; Invalid when it is not an org name (1 to 31 of
  // [a-z0-9-], starting with a letter; "system" is reserved).
  static OrgId parse(std::string_view name);
  // Whether `parse` would accept the name.
  static bool valid(std::string_view name);
  // The built-in org "default".
  static OrgId default_org() { return OrgId("default"); }

  const std::string& str() const { return name_; }
  bool operator==(const OrgId&) const = default;

 private:
  explicit OrgId(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace kyv_core::org
