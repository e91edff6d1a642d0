// The `egress` setting of a sandbox as written: deny all network, a list of
// allowed hosts, or hosts plus secrets the guest only sees as placeholders.
// This module reads, writes and describes the setting, and compiles it into
// the policy one sandbox's egress network enforces.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

inline constexpr std::size_t kMaxEntries = 256;
inline constexpr std::size_t kMaxSecrets = 16;

// The host lower-cased (ASCII only), trimmed, without trailing dots; an IP
// address, an over-long name or a bad label throws Invalid.
std::string normalize_host(std::string_view text);

// One allowed host and port: exactly `host`, or (wildcard) every name below
// the domain `host` but not the domain itself.
struct Entry {
  bool wildcard = false;
  std::string host;
  std::uint16_t port = 443;

  // Exact entries first, then by host bytes, then port.
  auto operator<=>(const Entry&) const = default;
  bool operator==(const Entry&) const = default;

  // host[:port] or *.domain[:port]; port 443 when none. Throws Invalid.
  static Entry from_str(std::string_view text);
  // "host:port" or "*.domain:port", which from_str reads back.
  std::string text() const;
  // The one admission rule: `host` is already normalized.
  bool matches(std::string_view host, std::uint16_t port) const;
};

// One compiled secret: the guest sees `placeholder` in `env`.
struct SecretBinding {
  std::string env;
  std::string secret;  // its name in the org's store
  std::vector<Entry> hosts;  // as written, duplicates kept
  std::string placeholder;

  bool operator==(const SecretBinding&) const = default;
};

// "kyv_placeholder_" and 32 hex digits derived from the network and the
// variable alone: stable across plannings, different per network.
std::string placeholder(std::string_view network, std::string_view env);

struct Policy {
  std::vector<Entry> entries;  // distinct, in entry order
  std::vector<SecretBinding> secrets;

  bool operator==(const Policy&) const = default;

  // Checks in written order, the limits last. Throws Invalid.
  static Policy from_spec(const EgressSpec& spec, std::string_view network);

  std::set<std::uint16_t> ports() const;
  std::set<std::string> dns_names() const;
  std::vector<SecretBinding> secrets_for(std::string_view host, std::uint16_t port) const;

  // {"entries", "secrets"} in the stored form; callers add their own keys.
  nlohmann::json to_json() const;
  // The stored form back: `entries` and `secrets` required, each binding's
  // four keys too, other keys ignored; every entry is checked again.
  // Throws Invalid.
  static Policy from_json(std::string_view text);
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
