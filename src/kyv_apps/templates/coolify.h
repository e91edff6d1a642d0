// Coolify service templates: one compose file per template, whose leading
// comment block carries its listing facts and whose services use Coolify's
// magic variables, translated into a template with its report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_apps/templates/shared.h"

namespace kyv_apps::templates::coolify {

// The listing facts of one template, read from its header.
struct Meta {
  std::string id;
  std::string name;
  std::string description;
  std::string category;
  std::vector<std::string> tags;
  std::optional<std::string> logo;
  std::optional<std::string> documentation;
  std::optional<std::uint16_t> port;
  bool ignore = false;
  bool operator==(const Meta&) const = default;
};

// The leading comment block as (key, value) pairs, duplicates kept.
std::vector<std::pair<std::string, std::string>> header(std::string_view text);
// A display name: the id's pieces between -, _ and . capitalised and
// joined by blanks.
std::string titled(std::string_view id);
// The facts of one compose file; `base` is the catalog's raw-file base when
// it is fetched (logos exist only then).
Meta meta(std::string_view id, std::string_view text, const std::optional<std::string>& base);
// The "docs" link of a documentation address, if any.
std::map<std::string, std::string> links(const std::optional<std::string>& documentation);

// Turns one compose file into a template and its report. Never fails.
shared::Outcome translate(const Meta& meta, std::string_view text);

}  // namespace kyv_apps::templates::coolify
