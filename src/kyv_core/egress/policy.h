// The `egress` setting of a sandbox as written: deny all network, a list of
// allowed hosts, or hosts plus secrets the guest only sees as placeholders.
// This module reads, writes and describes the setting; nothing here checks
// host names or compiles a policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/record.h"

namespace kyv_core::egress::policy {

// One secret a sandbox may use: the variable the guest sees, the secret's
// name in the store (the variable's name when absent) and the hosts its
// value may be sent to, all as written.
struct EgressSecretSpec {
  std::string env;
  std::optional<std::string> secret;
  std::vector<std::string> hosts;

  bool operator==(const EgressSecretSpec&) const = default;

  // ENV[=SECRET]@host1,host2: hosts split at every ',' and trimmed, nothing
  // else judged. Throws an Invalid error when there is no '@'.
  static EgressSecretSpec parse(std::string_view text);
};

struct EgressSpec {
  std::vector<std::string> allow;  // host[:port] texts as written
  std::vector<EgressSecretSpec> secrets;
  bool none = false;  // written as `none`: no network at all

  bool operator==(const EgressSpec&) const = default;
};

}  // namespace kyv_core::egress::policy

namespace kyv_core::record {

// `none`, a list of hosts, or {allow, secrets}; written in the shortest of
// these that says the same.
template <>
struct Codec<egress::policy::EgressSpec> {
  static egress::policy::EgressSpec read(const Node& n, Reader& r);
  static Node write(const egress::policy::EgressSpec& v);
  static Json schema(Schema& s);
};

// The short text, or {env, secret, hosts}; always written as the mapping.
template <>
struct Codec<egress::policy::EgressSecretSpec> {
  static egress::policy::EgressSecretSpec read(const Node& n, Reader& r);
  static Node write(const egress::policy::EgressSecretSpec& v);
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
