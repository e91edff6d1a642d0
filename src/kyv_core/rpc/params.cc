#include "kyv_core/rpc/params.h"

namespace kyv_core::rpc {

using record::field;

std::vector<std::string> PathList::read(const record::Node& n, record::Reader& r) {
  if (!n.is_seq()) r.invalid_type(n, "a sequence");
  std::vector<std::string> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    if (!item.is_string()) r.invalid_type(item, "path string");
    out.push_back(item.text);
  }
  return out;
}

record::Node PathList::write(const std::vector<std::string>& v) {
  return record::Codec<std::vector<std::string>>::write(v);
}

record::Json PathList::schema(record::Schema& s) { return record::Codec<std::vector<std::string>>::schema(s); }

const record::Table<NameParams>& NameParams::table() {
  static const record::Table<NameParams> t("NameParams", {
      field("name", &NameParams::name).require(),
      field("project", &NameParams::project),
  });
  return t;
}

const record::Table<ListParams>& ListParams::table() {
  static const record::Table<ListParams> t("ListParams", {
      field("labels", &ListParams::labels),
      field("project", &ListParams::project),
  });
  return t;
}

const record::Table<RemoveParams>& RemoveParams::table() {
  static const record::Table<RemoveParams> t("RemoveParams", {
      field("name", &RemoveParams::name).require(),
      field("force", &RemoveParams::force),
      field("project", &RemoveParams::project),
  });
  return t;
}

const record::Table<StopParams>& StopParams::table() {
  static const record::Table<StopParams> t("StopParams", {
      field("name", &StopParams::name).require(),
      field("force", &StopParams::force),
      field("timeout", &StopParams::timeout),
      field("project", &StopParams::project),
  });
  return t;
}

const record::Table<ReadyParams>& ReadyParams::table() {
  static const record::Table<ReadyParams> t("ReadyParams", {
      field("name", &ReadyParams::name).require(),
      field("ready", &ReadyParams::ready),
      field("ready_timeout", &ReadyParams::ready_timeout),
      field("exec", &ReadyParams::exec),
      field("project", &ReadyParams::project),
  });
  return t;
}

const record::Table<SpecParams>& SpecParams::table() {
  static const record::Table<SpecParams> t("SpecParams", {
      field("spec", &SpecParams::spec).require(),
      field("base_dir", &SpecParams::base_dir),
      field("volumes", &SpecParams::volumes),
      field("wait_ready", &SpecParams::wait_ready),
      field("prune_devices", &SpecParams::prune_devices),
      field("project", &SpecParams::project),
  });
  return t;
}

const record::Table<AddPortParams>& AddPortParams::table() {
  static const record::Table<AddPortParams> t("AddPortParams", {
      field("name", &AddPortParams::name).require(),
      field("port", &AddPortParams::port).require(),
      field("project", &AddPortParams::project),
  });
  return t;
}

const record::Table<DeviceParams>& DeviceParams::table() {
  static const record::Table<DeviceParams> t("DeviceParams", {
      field("name", &DeviceParams::name).require(),
      field("device", &DeviceParams::device).require(),
      field("project", &DeviceParams::project),
  });
  return t;
}

const record::Table<PoolParams>& PoolParams::table() {
  static const record::Table<PoolParams> t("PoolParams", {
      field("pool", &PoolParams::pool),
      field("project", &PoolParams::project),
  });
  return t;
}

const record::Table<VolumeParams>& VolumeParams::table() {
  static const record::Table<VolumeParams> t("VolumeParams", {
      field("name", &VolumeParams::name).require(),
      field("pool", &VolumeParams::pool),
      field("config", &VolumeParams::config),
      field("project", &VolumeParams::project),
  });
  return t;
}

const record::Table<PruneParams>& PruneParams::table() {
  static const record::Table<PruneParams> t("PruneParams", {
      field("label", &PruneParams::label).require(),
      field("dry_run", &PruneParams::dry_run),
      field("project", &PruneParams::project),
  });
  return t;
}

const record::Table<ComposeParams>& ComposeParams::table() {
  static const record::Table<ComposeParams> t("ComposeParams", {
      field("files", &ComposeParams::files, PathList{}),
      field("env_files", &ComposeParams::env_files, PathList{}),
      field("project_name", &ComposeParams::project_name),
      field("vars", &ComposeParams::vars),
      field("services", &ComposeParams::services),
      field("wait_ready", &ComposeParams::wait_ready),
      field("prune_devices", &ComposeParams::prune_devices),
      field("volumes", &ComposeParams::volumes),
      field("project", &ComposeParams::project),
  });
  return t;
}

compose::LoadOptions ComposeParams::load() const {
  compose::LoadOptions o;
  o.files.assign(files.begin(), files.end());
  o.env_files.assign(env_files.begin(), env_files.end());
  o.project_name = project_name;
  o.variables.insert(vars.begin(), vars.end());
  return o;
}

}  // namespace kyv_core::rpc
