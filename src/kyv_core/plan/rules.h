// The engine's text rules: instance names, memory sizes, device names from
// paths, and bind-mount sources (with the address rules of plan.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/plan.h"

namespace kyv_core::plan {

// 1 to 63 of [a-z0-9-], starting with a letter, not ending with "-";
// Invalid otherwise.
void validate_instance_name(std::string_view name);

// incus's size text for a memory limit ("512m" -> "512MiB"), or the bare
// message for the caller to prefix.
std::expected<std::string, std::string> memory_limit(std::string_view size);

// normalize_addr and split_addr, the published-port address rules, are in
// kyv_core/plan.h.

// A device name of at most 48 bytes of [a-z0-9-]; long names keep their
// tail and gain a hash of the whole text so that they stay apart.
std::string device_name_for_path(std::string_view path);

// "~" expanded from HOME, relative sources joined to `base`, then made
// canonical; Invalid when the path does not exist.
std::string resolve_host_path(std::string_view source, const std::filesystem::path& base);

// Whether the text holds a Unicode white-space character (not only ASCII).
bool has_white_space(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kyv_core::plan
