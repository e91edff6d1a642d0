// Manifests against the stored apps: what applying a document would do
// (its plan, with the removals it implies) and the apply itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_apps/app/manifest.h"
#include "kyv_apps/app/records.h"
#include "kyv_apps/apps.h"

namespace kyv_apps::apps::manifest {

using app::manifest::Problem;

struct Plan {
  std::string name;
  // "create", "update" or "unchanged".
  std::string action;
  // The members that change, in table order.
  std::vector<std::string> changes;
  // The unified diff of the stored app's document and the new one.
  std::string diff;
  // What the document drops of the stored app, each one line.
  std::vector<std::string> removals;
  std::optional<std::string> warning;
  // The document's specification, and the stored one it was planned
  // against (none for a new app).
  app::AppSpec spec;
  std::optional<app::AppSpec> stored;
};

// What `stored` has that `next` drops: "domain {}" (host), "env {}"
// (variable), "volume {}" (name), "port {}", "file {}" (path), then "{}
// reset to its default" for port, healthcheck, resources, command,
// previews, user and working_dir.
std::vector<std::string> removals(const app::AppSpec& stored, const app::AppSpec& next);

// The plan of a document, or the one problem that refuses it, placed in
// the text. Writes nothing.
std::expected<Plan, Problem> plan(const Apps& apps, const OrgId& org, std::string_view text);

// The stored app and, when it was created, its webhook secret.
struct Applied {
  app::App app;
  std::optional<std::string> webhook_secret;
};

// Creates, replaces or (unchanged) reads the app. A replace is refused
// when the stored app no longer equals the one the plan read.
Applied apply(const Apps& apps, const OrgId& org, const Plan& plan, const Apps::CallerCheck& check = nullptr);

}  // namespace kyv_apps::apps::manifest
