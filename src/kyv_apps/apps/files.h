// Small file helpers of the apps service.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kyv_apps::apps::files {

// The whole file; none when it does not exist, Io for any other failure.
std::optional<std::string> read(const std::filesystem::path& path);

}  // namespace kyv_apps::apps::files
