// The sandbox record: everything about one sandbox, one compose service.
// It keeps what the document says, checks the shape of each key's value
// and nothing that involves two keys or the host; its users apply the
// documented defaults and the remaining checks.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/egress/policy.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/depends_on.h"
#include "kyv_core/spec/deploy.h"
#include "kyv_core/spec/domain.h"
#include "kyv_core/spec/env.h"
#include "kyv_core/spec/exec.h"
#include "kyv_core/spec/exec_defaults.h"
#include "kyv_core/spec/healthcheck.h"
#include "kyv_core/spec/idmap.h"
#include "kyv_core/spec/instance_type.h"
#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/port_spec.h"
#include "kyv_core/spec/ready_check.h"
#include "kyv_core/spec/restart.h"
#include "kyv_core/spec/secret.h"

namespace kyv_core::spec {

struct SandboxSpec {
  std::optional<std::string> container_name;
  std::string image;
  InstanceType type = InstanceType::Container;
  std::optional<std::string> storage;
  std::optional<std::string> cpus;
  std::optional<std::string> cpuset;
  std::optional<std::string> mem_limit;
  std::optional<bool> privileged;
  std::optional<IdmapSpec> idmap;
  // Absent and empty differ for the four optional lists: absent lets the
  // users apply their defaults, empty means none.
  std::optional<std::vector<std::string>> incus_profiles;
  std::map<std::string, std::string> labels;
  env::Environment environment;
  std::vector<mount::VolumeSpec> volumes;
  std::vector<PortSpec> ports;
  std::optional<std::vector<ReadyCheck>> ready;
  std::optional<std::string> ready_timeout;
  std::optional<std::string> user;
  std::optional<std::string> working_dir;
  ExecSpec exec;
  std::optional<std::vector<std::string>> command;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<RestartMode> restart;
  std::optional<Healthcheck> healthcheck;
  DependsOn depends_on;
  std::optional<Deploy> deploy;
  std::vector<DomainSpec> domains;
  std::vector<SecretRef> secrets;
  std::optional<egress::policy::EgressSpec> egress;
  std::map<std::string, std::string> raw_config;
  std::map<std::string, std::map<std::string, std::string>> raw_devices;
  // Set only by code that builds a record for an org; no document key
  // names them.
  bool allow_nesting = false;  // the org lets this sandbox nest containers
  bool allow_udp = false;      // the org lets this sandbox publish UDP ports
  // Code that labels the sandboxes it makes (stack replicas, the daemon's
  // tools) may set kyv.* labels; a document may not.
  bool allow_kyv_labels = false;

  static const record::Table<SandboxSpec>& table();

  // The record the instance-creation command starts from: the name and the
  // image, everything else at its default.
  static SandboxSpec make(std::string name, std::string image);

  // A deep, independent copy.
  SandboxSpec clone() const { return *this; }

  // What every command run in this sandbox inherits: `user`, `working_dir`
  // and the exec block. The environment is instance config, which every
  // command sees already.
  ExecDefaults exec_defaults() const;

  // The top-level secrets the record uses, in byte order, each once; the
  // texts are borrowed from the record.
  std::set<std::string_view> secret_keys() const;

  // The strongest change mode the record asks for the secret; nothing when
  // no place naming it gives one.
  std::optional<secret::OnChange> secret_on_change(std::string_view name) const;
};

}  // namespace kyv_core::spec
