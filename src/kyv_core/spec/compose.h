// The compose document: everything one kyv.yaml declares once all compose
// files of a project are loaded. Finding, merging and interpolating files
// and checking references between services, volumes and secrets are the
// compose loader's work, not this record's.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/record.h"
#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/spec/secret.h"

namespace kyv_core::spec {

struct ComposeFile {
  std::optional<std::string> name;
  // Used only by a client bound to no project or to `default`; its
  // documented default is applied by the document's users.
  std::optional<std::string> incus_project;
  std::map<std::string, NamedVolumeSpec> volumes;
  std::map<std::string, SandboxSpec> services;
  std::map<std::string, secret::SecretDef> secrets;

  static const record::Table<ComposeFile>& table();

  // One document from YAML text, as record::from_yaml reads it, except that
  // a text holding no document at all is the empty document.
  static ComposeFile from_yaml_text(std::string_view text);

  // A deep, independent copy.
  ComposeFile clone() const { return *this; }
};

// The JSON Schema (2020-12) of the document, every key described; the same
// document on every call.
nlohmann::json compose_schema();

}  // namespace kyv_core::spec
