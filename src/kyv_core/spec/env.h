// A service's `environment`: plain variables, and top-level secrets given
// to its programs as variables or as files. Read from a map (a value may be
// `{secret: NAME, as, on_change}`) or docker's KEY=VALUE list; always
// written as the map.
#pragma once

#include <map>
#include <string>

#include "kyv_core/record.h"
#include "kyv_core/spec/secret.h"

namespace kyv_core::spec::env {

// Four tables by variable name; the reader puts every name into exactly one
// of the first three.
struct Environment {
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> env_secrets;        // variable -> secret, delivered as the variable
  std::map<std::string, std::string> file_secrets;       // variable -> secret, at /run/secrets/SECRET via VAR_FILE
  std::map<std::string, secret::OnChange> change_modes;  // for secret entries that named one

  // Nothing to deliver: no variable and no secret (change modes alone
  // deliver nothing).
  bool empty() const { return vars.empty() && env_secrets.empty() && file_secrets.empty(); }
  bool operator==(const Environment&) const = default;
};

}  // namespace kyv_core::spec::env

namespace kyv_core::record {

// Read through the shapes of flex::EnvMapOrList; its schema is theirs.
template <>
struct Codec<spec::env::Environment> {
  static spec::env::Environment read(const Node& n, Reader& r);
  static Node write(const spec::env::Environment& e);
  static Json schema(Schema& s);
  static bool skip(const spec::env::Environment& e) { return e.empty(); }
};

}  // namespace kyv_core::record
