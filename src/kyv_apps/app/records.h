// The app records and their two JSON forms (pretty text for the stored
// files, values for tools, manifests and patches), each driven by one member
// table so that every reader and writer agrees.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/database.h"
#include "kyv_apps/app/env.h"
#include "kyv_apps/app/git.h"
#include "kyv_apps/app/preview.h"
#include "kyv_apps/app/resources.h"
#include "kyv_apps/build/builder.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/spec/secret.h"

namespace kyv_apps::app {

// Where an app's image comes from: a ready image by reference (kept as
// given), a git repository to build, or a managed database engine.
struct Source {
  std::variant<std::string, git::GitSource, database::DatabaseSource> value;

  static Source image(std::string ref) { return Source{std::move(ref)}; }
  const std::string* image() const { return std::get_if<std::string>(&value); }
  const git::GitSource* git() const { return std::get_if<git::GitSource>(&value); }
  const database::DatabaseSource* database() const { return std::get_if<database::DatabaseSource>(&value); }
  database::DatabaseSource* database() { return std::get_if<database::DatabaseSource>(&value); }
  bool operator==(const Source&) const = default;
};

struct BuildSettings {
  build::Builder builder{};
  std::map<std::string, std::string> args{};
  bool untrusted = false;

  bool operator==(const BuildSettings&) const = default;
  static const kyv_core::record::Table<BuildSettings>& table();
};

// Per-replica limits, as given (2 and "2" are the same).
// A file put into the app's instances from an org secret.
struct AppFile {
  std::string path{};
  std::string secret{};
  std::optional<std::string> mode{};

  bool operator==(const AppFile&) const = default;
  static const kyv_core::record::Table<AppFile>& table();
};

struct AppSpec {
  std::string name{};
  std::string project{};
  std::string environment = "production";
  Source source{};
  std::optional<BuildSettings> build{};
  env::EnvFile env{};
  std::vector<nlohmann::json> domains{};  // each an object
  std::vector<std::string> volumes{};
  std::vector<std::string> ports{};
  std::uint32_t replicas = 1;
  std::optional<std::uint16_t> port{};
  std::optional<nlohmann::json> healthcheck{};
  std::optional<Resources> resources{};
  std::optional<nlohmann::json> command{};
  std::optional<preview::PreviewSettings> previews{};
  std::vector<AppFile> files{};
  std::optional<std::string> user{};
  std::optional<std::string> working_dir{};
  std::optional<kyv_core::spec::secret::OnChange> secret_on_change{};

  bool operator==(const AppSpec&) const = default;
  static const kyv_core::record::Table<AppSpec>& table();

  // Whether the specification may be stored and deployed: names, stack and
  // instance names, source and build, replicas, volumes, previews, files
  // and domains, in that order; Invalid with the first failure. Reads only.
  void validate() const;

  // The JSON value (members by name) and back.
  nlohmann::json to_value() const;
  static AppSpec from_value(const nlohmann::json& v);
};

// The stored app record.
struct App {
  AppSpec spec{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint64_t next_deployment = 1;
  std::optional<std::uint64_t> current{};

  bool operator==(const App&) const = default;
  static const kyv_core::record::Table<App>& table();
};

// An app rendered for its stack.
struct Rendered {
  kyv_core::spec::SandboxSpec service{};
  std::map<std::string, kyv_core::spec::secret::SecretDef> secrets{};
  std::map<std::string, kyv_core::spec::NamedVolumeSpec> volumes{};

  static const kyv_core::record::Table<Rendered>& table();
};

// A compose stack attached to a project environment.
struct ComposeRef {
  std::string stack{};
  std::string environment{};
  std::int64_t added_at = 0;

  bool operator==(const ComposeRef&) const = default;
  static const kyv_core::record::Table<ComposeRef>& table();
};

struct Project {
  std::string name{};
  std::string description{};
  std::vector<std::string> environments{};
  std::int64_t created_at = 0;
  std::vector<ComposeRef> compose{};

  bool operator==(const Project&) const = default;
  static const kyv_core::record::Table<Project>& table();
};

// The pieces of an app volume NAME:TARGET[:OPTIONS]; Invalid when NAME is
// no volume name (never a host path), TARGET is not absolute or OPTIONS is
// neither ro nor rw.
struct VolumeParts {
  std::string name;
  std::string target;
  std::optional<std::string> options;
};
VolumeParts parse_volume(std::string_view volume);

// The input schema of a `resources` argument.
nlohmann::json resources_schema();

// Whether stack services take domains (the sandbox reader has `domains`).
bool compose_takes_domains();

}  // namespace kyv_apps::app

namespace kyv_core::record {

template <>
struct Codec<kyv_apps::app::Source> {
  static kyv_apps::app::Source read(const Node& n, Reader& r);
  static Node write(const kyv_apps::app::Source& s);
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
