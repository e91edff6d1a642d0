// Pull-request previews: the names kept for them, and the `previews`
// settings of an app specification.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"

namespace kyv_apps::app {
struct AppSpec;
}

namespace kyv_apps::app::preview {

// Whether the name is "pr-N" or ends in "-pr-N", N one or more ASCII digits
// (the digits after the last "pr-"): names kept for preview environments
// and stacks.
bool is_pr_suffix(std::string_view name);

// The `previews` member of an app specification: a JSON object, read and
// written as given until the preview settings have their own members.
struct PreviewSettings {
  nlohmann::json value = nlohmann::json::object();

  bool operator==(const PreviewSettings&) const = default;

  // The settings' checks against the whole specification; none yet.
  void validate(const AppSpec& spec) const;
  // The org secrets the settings refer to; none yet.
  std::vector<std::string> secret_names() const;
};

}  // namespace kyv_apps::app::preview

namespace kyv_core::record {

template <>
struct Codec<kyv_apps::app::preview::PreviewSettings> {
  static kyv_apps::app::preview::PreviewSettings read(const Node& n, Reader& r);
  static Node write(const kyv_apps::app::preview::PreviewSettings& p) { return json::from_value(p.value); }
  static Json schema(Schema&) { return Json{{"type", "object"}, {"description", "Pull-request previews."}}; }
};

}  // namespace kyv_core::record
