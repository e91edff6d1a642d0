// The daemon's side of the egress proxy: the upstream settings read from
// `--egress-pin` and `--egress-ca`, the source of the secrets the proxy
// puts into requests, and the check that a policy names only secrets the
// org has.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/org.h"
#include "kyv_core/secrets.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_daemon/daemon.h"

namespace kyv_daemon::daemon::egress {

struct Pin {
  std::string name;  // lower case
  std::string address;
  std::optional<std::uint16_t> port;
  bool operator==(const Pin&) const = default;
};

struct Upstream {
  std::vector<Pin> pins;
  std::vector<std::string> certificates;  // PEM, one per certificate, in option order
};

// "NAME=IP[:PORT]"; Invalid with the option's wording otherwise.
Pin parse_pin(std::string_view entry);
// The certificates of a PEM file; Invalid when unreadable or without any.
std::vector<std::string> read_trust_file(const std::string& path);
// Every pin, then every trust file; the first failure ends it.
Upstream upstream(const ServeConfig& config);

// Where the proxy reads a sandbox's secrets: the org of the sandbox's
// project ("kyv-<org>"), else `default`.
class Store {
 public:
  explicit Store(std::shared_ptr<kyv_core::secrets::Secrets> secrets) : secrets_(std::move(secrets)) {}
  std::expected<std::string, std::string> get(std::string_view project, std::string_view name) const;
  static std::string org_of(std::string_view project);

 private:
  std::shared_ptr<kyv_core::secrets::Secrets> secrets_;
};

// Every secret the specification's egress names is in the org.
void check_secrets(const kyv_core::secrets::Secrets& secrets, const kyv_core::org::OrgId& org,
                   const kyv_core::spec::SandboxSpec& spec);

}  // namespace kyv_daemon::daemon::egress
