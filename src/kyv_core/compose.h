// The compose loader: finds a project's files, reads them as YAML trees,
// applies merge keys, drops extension keys, refuses the docker-compose keys
// kyv does not have, interpolates every text, merges the files and checks
// the project, with its services in dependency order.
//
// Each file is worked on as a YAML value tree (merge keys, extension keys,
// interpolation, list forms, merging) and checked on its own by the compose
// document's record reader; the merged tree is then read once more as the
// typed document, on which the project checks run.
//
// The loader never reads the process environment by itself: the caller
// passes the variables it wants seen (`LoadOptions::environment`), so a
// daemon can load a stack with only that stack's variables.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/interp.h"
#include "kyv_core/record/node.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/spec/secret.h"

namespace kyv_core::compose {

using record::node::Node;

// Any text as a name of lower-case ASCII letters, digits and single dashes
// that begins with a letter ("My App" -> "my-app", "123" -> "kyv-123").
// Total and deterministic, but not injective: callers check for clashes.
std::string sanitize_name(std::string_view text);

using Variables = std::map<std::string, std::string, std::less<>>;

struct LoadOptions {
  // The compose files in order (-f); empty: kyv.yaml or kyv.yml of the
  // current directory, with its override file.
  std::vector<std::filesystem::path> files;
  // The dotenv files in order (--env-file); empty: the base directory's .env.
  std::vector<std::filesystem::path> env_files;
  std::optional<std::string> project_name;
  // Explicit variables; they win over everything.
  Variables variables;
  // The environment the caller lets the document see, between the explicit
  // variables and the dotenv files (the command line passes
  // `process_environment()`, a daemon a stack's own variables).
  Variables environment;
};

// The process environment as a lookup source: every variable whose value is
// UTF-8 (others are passed over as if unset).
Variables process_environment();

struct Project {
  std::string name;
  std::filesystem::path dir;
  std::vector<std::filesystem::path> files;
  // The merged, interpolated and checked document, with the project name
  // and every derived name filled in.
  spec::ComposeFile compose;
  Variables variables;
  Variables environment;
  Variables dotenv;
  Variables store_values;

  // Explicit variables, then the environment, then the dotenv files.
  std::optional<std::string> lookup(std::string_view name) const;
  // The service's record; Invalid "no service {} in {} (have: {})".
  const spec::SandboxSpec& service(std::string_view name) const;
  // The named services and everything they depend on, in dependency order;
  // every service for an empty list.
  std::vector<std::string> select(const std::vector<std::string>& names) const;
  // Exactly the named services, in dependency order; every service for an
  // empty list.
  std::vector<std::string> select_exact(const std::vector<std::string>& names) const;
  // Every file, joined by ", ".
  std::string files_display() const;
  // The merged document as YAML text, by the record's writer.
  std::string to_yaml() const;
  // The top-level secrets that the services use and that come from the org's
  // secret store (defined with neither a `file` nor an `environment`
  // source), by name.
  std::map<std::string, spec::secret::SecretDef> store_backed_secrets() const;
  // Secret name to value: `file` and `environment` secrets read now (files
  // relative to `dir`, variables through `lookup`), store-backed ones taken
  // from `store_values`. Invalid "secret {}: {} secrets come from the org's
  // secret store, which was not read" for one that is missing there.
  std::map<std::string, std::string> secret_values() const;
};

// The loader's lookup order over the given maps, first match winning.
interp::Lookup make_lookup(const Variables& variables, const Variables& environment, const Variables& dotenv);

Project load(const LoadOptions& options);

// `kyv.yaml`, else `kyv.yml`, in the directory (regular files, links
// followed); never a parent directory's.
std::optional<std::filesystem::path> find_default(const std::filesystem::path& dir);
// `kyv.override.yaml`, else `kyv.override.yml`.
std::optional<std::filesystem::path> find_override(const std::filesystem::path& dir);

struct Document {
  std::filesystem::path path;
  std::string text;
};

// The pipeline on texts in memory: every failure is a Parse error naming the
// document, or every document joined by " + " for whole-project checks.
Project load_docs(const std::vector<Document>& docs, const std::filesystem::path& dir,
                  const std::optional<std::string>& project_name, const interp::Lookup& lookup);

// ---- tree steps, in the order the pipeline runs them ----

// Applies the `<<` merge keys throughout the tree: the entries of the
// mapping (or of each mapping of the list) are added where missing, entries
// already present winning. Throws Invalid when a `<<` value is neither.
void apply_merge_keys(Node& tree);

// Drops `version` and the top-level `x-*` keys, and the `x-*` keys of each
// service.
void strip_extensions(Node& document);

// The docker-compose keys kyv does not have, each with a hint; the message
// of the first one met, or none.
std::optional<std::string> check_keys(const Node& document);

// List forms as maps: a service's `environment`, `exec.env` and `labels`
// (KEY=VALUE lists, `normalize_lists`), and its `depends_on` and `secrets`
// lists (a name stands for its long form), so that a later file merges
// with an earlier one instead of replacing it.
void normalize_list_forms(Node& document, const interp::Lookup& lookup);

// Merges a later document into the accumulated one: services key by key,
// `volumes` by mount target, `ports` as a set, `secrets` by file, any other
// value deep-merged.
void merge_document(Node& accumulated, Node document);

// Mappings merged at every depth; anything else replaced by the later value.
void deep_merge(Node& earlier, Node later);

// The target of a `volumes` item without trailing slashes, or none.
std::optional<std::string> mount_target(const Node& item);

// The checks on the merged, named document; may fill a service's `cpus` and
// `mem_limit` from its deploy limits. The first failure's message, or none.
std::optional<std::string> check_project(spec::ComposeFile& document);

// Services in rounds, each after everything it depends on, a round in name
// order. Throws Invalid "depends_on has a cycle among: {}".
std::vector<std::string> dependency_order(const std::map<std::string, std::vector<std::string>>& depends_on);
// The same over a document's `services`.
std::vector<std::string> dependency_order(const spec::ComposeFile& document);

}  // namespace kyv_core::compose
