#include "kyv_apps/app/preview.h"

#include <algorithm>

namespace kyv_apps::app::preview {

bool is_pr_suffix(std::string_view name) {
  auto at = name.rfind("pr-");
  std::string_view digits = at == std::string_view::npos ? name : name.substr(at + 3);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // The digits follow the last "pr-", so the name is "pr-N" exactly when
  // that "pr-" starts it, and ends in "-pr-N" when a '-' comes before it.
  if (at == std::string_view::npos) return false;
  return at == 0 || name[at - 1] == '-';
}

}  // namespace kyv_apps::app::preview

namespace kyv_apps::app::preview {

void PreviewSettings::validate(const AppSpec&) const {}

std::vector<std::string> PreviewSettings::secret_names() const { return {}; }

}  // namespace kyv_apps::app::preview

namespace kyv_core::record {

kyv_apps::app::preview::PreviewSettings Codec<kyv_apps::app::preview::PreviewSettings>::read(const Node& n, Reader& r) {
  if (!n.is_map()) r.invalid_type(n, "struct PreviewSettings");
  return kyv_apps::app::preview::PreviewSettings{json::to_value(n)};
}

}  // namespace kyv_core::record
