// Per-replica limits of an app or a preview.
#pragma once

#include <optional>
#include <string>

#include "kyv_core/record.h"

namespace kyv_apps::app {

struct Resources {
  std::optional<std::string> cpus{};
  std::optional<std::string> memory{};

  bool operator==(const Resources&) const = default;
  static const kyv_core::record::Table<Resources>& table();
};

}  // namespace kyv_apps::app
