// Pull-request previews: the names kept for them, the `previews` settings
// of an app specification, the stored record of one preview, and how a
// preview's specification is made from its app's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/env.h"
#include "kyv_apps/app/forge.h"
#include "kyv_apps/app/resources.h"
#include "kyv_core/record.h"

namespace kyv_apps::app {
struct AppSpec;
struct Rendered;
}  // namespace kyv_apps::app

namespace kyv_apps::app::preview {

// ---- naming ----

// Whether the name is "pr-N" or ends in "-pr-N", N one or more ASCII digits
// (the digits after the last "pr-"): names kept for preview environments
// and stacks.
bool is_pr_suffix(std::string_view name);

// The tag a preview's image is pushed under: "pr-N-COMMIT".
std::string preview_tag(std::uint64_t number, std::string_view commit);

// The host of a preview: "auto", or "APP-pr-N.SUFFIX" for a domain setting
// "*.SUFFIX"; the refusal's text otherwise.
std::expected<std::string, std::string> preview_host(std::string_view domain, std::string_view app,
                                                     std::uint64_t number);

// "P-E-pr-N", else "P-pr-N", the first whose instance names fit; Invalid
// when neither does.
std::string preview_stack(std::string_view project, std::string_view environment, std::string_view app,
                          std::uint64_t number);

// The build cache of a preview: one per fork's pull request, one shared by
// the app's own branches. The underscore is in no app name, so no app's
// production cache ("web-pr-3", "web-preview") is ever a preview's.
std::string cache_key(std::string_view app, std::uint64_t number, bool fork);

// ---- settings ----

// The `previews` member of an app specification.
struct PreviewSettings {
  bool enabled = false;
  std::vector<std::string> branches{};
  std::uint32_t max = 3;
  env::EnvFile env{};
  bool inherit_env = false;
  std::optional<std::string> domain{};
  std::optional<std::uint16_t> port{};
  std::uint32_t replicas = 1;
  std::optional<Resources> resources{};
  std::optional<std::string> ttl{};
  bool forks = false;
  std::vector<std::string> fork_secrets{};
  std::optional<forge::StatusSettings> status{};

  bool operator==(const PreviewSettings&) const = default;
  static const kyv_core::record::Table<PreviewSettings>& table();

  // The settings' checks against the whole specification; Invalid with
  // the first failure.
  void validate(const AppSpec& spec) const;
  // The org secrets `env` refers to (sorted, once each), then the status
  // token's.
  std::vector<std::string> secret_names() const;
  // The base branches whose pull requests get previews.
  std::vector<std::string> bases(const AppSpec& spec) const;
  // The `ttl` in whole seconds; none when absent or unreadable.
  std::optional<std::uint64_t> ttl_secs() const;
};

// ---- records ----

// "preview.json": one preview of one pull request.
struct Preview {
  std::string app{};
  std::uint64_t number = 0;
  std::string stack{};
  std::string provider{};
  bool fork = false;
  std::string title{};
  std::string head_ref{};
  std::string base_ref{};
  std::optional<std::string> head_sha{};
  std::optional<std::string> sha{};
  std::optional<std::string> image{};
  std::optional<std::string> url{};
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::uint64_t next_deployment = 1;
  std::optional<std::uint64_t> current{};
  bool removing = false;

  bool operator==(const Preview&) const = default;
  static const kyv_core::record::Table<Preview>& table();
};

// ---- specification and rendering ----

// The app's specification as a preview runs it; what it cannot carry
// over becomes a note.
AppSpec preview_spec(const AppSpec& app, const PreviewSettings& settings, std::uint64_t number, bool fork,
                     std::vector<std::string>& notes);

// The preview's specification rendered into its stack: labelled with the
// number, its named volumes its own.
Rendered render_preview(const AppSpec& spec, std::string_view image, std::string_view stack, std::uint64_t number,
                        std::vector<std::string>& notes);

}  // namespace kyv_apps::app::preview
