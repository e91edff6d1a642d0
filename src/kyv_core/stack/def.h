// A deployed stack's definition: the compose document it runs and what the
// daemon keeps beside it (secret bindings, pinned images, forced-rollout
// counters, managed domains, who deployed it and the definition before).
// Shared read-only between threads; a change is made on a copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/domain.h"
#include "kyv_core/spec/secret.h"

namespace kyv_core::secrets {
class Secrets;
}

namespace kyv_core::stack::secrets {

// Which org store entry a secret key of the stack reads.
struct SecretBinding {
  std::string name;
  std::string driver;
  std::uint64_t version = 0;
  bool owned = false;

  // The entry's current value (whatever the bound version); Invalid
  // "secret {}: {}" naming the entry.
  std::string read(const kyv_core::secrets::Secrets& store, const org::OrgId& org) const;
  bool operator==(const SecretBinding&) const = default;
  static const record::Table<SecretBinding>& record_table();
};

}  // namespace kyv_core::stack::secrets

namespace kyv_core::stack {

struct StackDef;

// The definition that ran before: absent or one nested definition, copied
// deeply.
class Previous {
 public:
  Previous() = default;
  explicit Previous(StackDef def);
  Previous(const Previous& o);
  Previous& operator=(const Previous& o);
  Previous(Previous&&) noexcept = default;
  Previous& operator=(Previous&&) noexcept = default;
  ~Previous();

  explicit operator bool() const { return p_ != nullptr; }
  const StackDef& operator*() const { return *p_; }
  StackDef& operator*() { return *p_; }
  const StackDef* operator->() const { return p_.get(); }
  StackDef* operator->() { return p_.get(); }
  // Out of line, where StackDef is complete (clang instantiates the
  // deleter where the member is defined).
  void reset();
  bool operator==(const Previous& o) const;

 private:
  std::unique_ptr<StackDef> p_;
};

using SecretIdentity = std::function<std::string(std::string_view key)>;

struct StackDef {
  std::string name;
  org::OrgId org = org::OrgId::default_org();
  spec::ComposeFile file;
  std::filesystem::path base_dir;
  std::map<std::string, secrets::SecretBinding> secrets;
  std::map<std::string, std::uint64_t> force;
  std::map<std::string, std::string> images;
  std::uint64_t deployed_at = 0;
  std::string deployed_by;
  std::optional<std::string> source;
  std::map<std::string, std::vector<spec::DomainSpec>> domains;
  Previous previous;

  bool operator==(const StackDef&) const;
  static const record::Table<StackDef>& record_table();

  // The definition file's text: pretty JSON, no final line break. A
  // base_dir that is not UTF-8 is a Json error.
  std::string to_json_pretty() const;
  // From the file's text (Json error naming line and column) or from a
  // parsed value; keys it does not know are passed over.
  static StackDef from_json_text(std::string_view text);
  static StackDef from_json_value(const nlohmann::json& value);

  // NotFound "service {} in stack {}".
  const spec::SandboxSpec& service(std::string_view service) const;
  std::string qualified() const;
  // A registry: image pinned to the digest recorded at deploy; any other
  // image unchanged.
  std::string instance_image(std::string_view service, std::string_view image) const;
  spec::secret::OnChange on_change(std::string_view service, std::string_view key) const;
  // The service's bound secrets applied without a rollout: key -> (policy,
  // version).
  std::map<std::string, std::pair<spec::secret::OnChange, std::uint64_t>> live_secrets(std::string_view service) const;
  // The store entries the services use.
  std::set<std::string> store_secrets() const;
  std::vector<std::string> services_using(std::string_view key) const;

  // Eight hex digits naming everything that shapes one replica of the
  // service; NotFound for a service the document lacks.
  std::string revision(std::string_view service) const;
  std::string revision_with(std::string_view service, const SecretIdentity& identity) const;
  // Replicas the service wants: deploy.replicas, else 1.
  std::uint32_t wanted_replicas(std::string_view service) const;
};

}  // namespace kyv_core::stack

namespace kyv_core::record {

template <>
struct Codec<stack::secrets::SecretBinding> {
  static stack::secrets::SecretBinding read(const Node& n, Reader& r);
  static Node write(const stack::secrets::SecretBinding& b) {
    return stack::secrets::SecretBinding::record_table().write(b);
  }
  static Json schema(Schema&) { return Json{{"type", "object"}}; }
};

template <>
struct Codec<stack::StackDef> {
  static stack::StackDef read(const Node& n, Reader& r);
  static Node write(const stack::StackDef& d) { return stack::StackDef::record_table().write(d); }
  static Json schema(Schema&) { return Json{{"type", "object"}}; }
};

template <>
struct Codec<stack::Previous> {
  static stack::Previous read(const Node& n, Reader& r);
  static Node write(const stack::Previous& p);
  static Json schema(Schema&) { return Json{{"type", "object"}}; }
  static bool skip(const stack::Previous& p) { return !p; }
};

}  // namespace kyv_core::record
