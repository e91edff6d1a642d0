// The app model's shared ground: where an org's files live, how state files
// are replaced and records patched, the names of apps, projects and
// environments, and the stack an environment's apps run in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"

namespace kyv_apps::app {

// The data root itself for the org `default`, else DATA_ROOT/orgs/ORG.
std::filesystem::path org_root(const std::filesystem::path& data_root, const kyv_core::org::OrgId& org);

// Replaces the whole file with the bytes: missing parent directories are
// made, the bytes go to a fresh temporary file beside the target (the
// extension replaced by "tmp-" and 8 hex digits), which is flushed and
// renamed over the target; the directory is flushed too, so the new file
// survives a power loss. The file ends 0600 (less the umask). Readers see
// the whole old or the whole new content. Io errors; a failure leaves the
// target as it was.
void write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file; nothing, with `*err` set to the errno value, when it
// cannot be read, so that callers tell a missing file from others.
std::optional<std::string> read_file(const std::filesystem::path& path, int* err);

// The same, with the temporary name's random digits drawn by `random_hex`
// (4 bytes as 8 digits); for tests that plant something at that name.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, std::string (*random_hex)(std::size_t));

// An RFC 7396 merge patch applied to the target in place: a null member
// removes, an object merges member by member (into an empty object when the
// target's member is absent, null or no object, so nulls inside are
// dropped), anything else replaces. Invalid "patch nested too deeply (more
// than 128 levels)" before anything changes when the patch nests deeper.
void merge_patch(nlohmann::json& target, const nlohmann::json& patch);

// The app name rule: 1 to 30 of [a-z0-9-], a letter first, not ending in
// "-"; "projects" is the directory of project records. Invalid otherwise.
void validate_app_name(std::string_view name);

// kind is "project" or "environment": 1 to 24 of [a-z0-9-], a letter
// first, not ending in "-"; an environment name may not end like a
// preview's ("pr-N"). Invalid otherwise.
void validate_part(std::string_view kind, std::string_view name);

// "PROJECT-ENVIRONMENT"; Invalid "{} + {}: the stack name {} is over 30
// characters; shorten one" when it is no stack name.
std::string stack_name(std::string_view project, std::string_view environment);

// "production".
std::string default_env();

// A relative path that stays inside its base: not absolute, no ".."
// component, no leading "." component; repeated and trailing slashes and an
// inner "." make no component.
bool relative_inside(std::string_view p);

}  // namespace kyv_apps::app
