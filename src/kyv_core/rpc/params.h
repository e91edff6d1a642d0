// The parameter records of library mode's methods and their one reader:
// every record is read from the request's `params` value as an object or as
// an array in field order, unknown keys refused, a failure reported as
// Invalid "params: {the reader's message}".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/exec_defaults.h"
#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/port_spec.h"
#include "kyv_core/spec/ready_check.h"
#include "kyv_core/spec/sandbox.h"

namespace kyv_core::rpc {

// Reads one record from a copy of `value`; null reads as an empty object.
template <class T>
T params(const nlohmann::json& value) {
  const nlohmann::json copy = value.is_null() ? nlohmann::json::object() : value;
  record::Reader r(record::Road::JsonTree);
  try {
    return record::Codec<T>::read(record::json::from_value(copy), r);
  } catch (const record::Failure& f) {
    throw error::Error::invalid("params: " + f.message);
  } catch (const error::Error& e) {
    // The tree builder's own refusals (nesting too deep).
    if (e.kind() != error::Kind::Json) throw;
    throw error::Error::invalid("params: " + e.message());
  }
}

struct NameParams {
  std::string name;
  std::optional<std::string> project;
  static const record::Table<NameParams>& table();
};

struct ListParams {
  std::vector<std::string> labels;
  std::optional<std::string> project;
  static const record::Table<ListParams>& table();
};

struct RemoveParams {
  std::string name;
  bool force = false;
  std::optional<std::string> project;
  static const record::Table<RemoveParams>& table();
};

struct StopParams {
  std::string name;
  bool force = false;
  std::optional<std::string> timeout;  // a duration text, read by the method
  std::optional<std::string> project;
  static const record::Table<StopParams>& table();
};

struct ReadyParams {
  std::string name;
  std::optional<std::vector<spec::ReadyCheck>> ready;
  std::optional<std::string> ready_timeout;
  spec::ExecDefaults exec;
  std::optional<std::string> project;
  static const record::Table<ReadyParams>& table();
};

struct SpecParams {
  spec::SandboxSpec spec;
  std::optional<std::string> base_dir;
  std::map<std::string, spec::NamedVolumeSpec> volumes;
  bool wait_ready = true;
  bool prune_devices = false;
  std::optional<std::string> project;
  static const record::Table<SpecParams>& table();
};

struct AddPortParams {
  std::string name;
  spec::PortSpec port;
  std::optional<std::string> project;
  static const record::Table<AddPortParams>& table();
};

struct DeviceParams {
  std::string name;
  std::string device;
  std::optional<std::string> project;
  static const record::Table<DeviceParams>& table();
};

struct PoolParams {
  std::optional<std::string> pool;
  std::optional<std::string> project;
  static const record::Table<PoolParams>& table();
};

struct VolumeParams {
  std::string name;
  std::optional<std::string> pool;
  std::map<std::string, std::string> config;
  std::optional<std::string> project;
  static const record::Table<VolumeParams>& table();
};

struct PruneParams {
  std::string label;
  bool dry_run = true;
  std::optional<std::string> project;
  static const record::Table<PruneParams>& table();
};

struct ComposeParams {
  std::vector<std::string> files;
  std::vector<std::string> env_files;
  std::optional<std::string> project_name;
  std::map<std::string, std::string> vars;
  std::vector<std::string> services;
  bool wait_ready = true;
  bool prune_devices = false;
  bool volumes = false;
  std::optional<std::string> project;
  static const record::Table<ComposeParams>& table();

  // The compose loader's options: files, env files, project name and
  // variables, copied.
  compose::LoadOptions load() const;
};

// A list of file system paths: an array of strings, each element refused
// with the expectation "path string" when it is not one.
struct PathList {
  static std::vector<std::string> read(const record::Node& n, record::Reader& r);
  static record::Node write(const std::vector<std::string>& v);
  static record::Json schema(record::Schema& s);
  static bool skip(const std::vector<std::string>& v) { return v.empty(); }
};

}  // namespace kyv_core::rpc
