// The builder image every build sandbox starts from: prepared by the host
// itself, once per recipe and instance type, in a temporary instance of
// the system project, and kept in the image store under an alias taken
// from the hash of the recipe and the download script it sources.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "kyv_apps/build.h"

namespace kyv_apps::build {

// Serialises every preparation of this process (guards no data).
inline std::mutex PREPARE;

// The recipe, byte for byte.
std::string_view builder_recipe();
// "kyv-builder/HASH12" ("kyv-builder-vm/" for VMs) of the built-in recipe:
// the SHA-256 of its bytes followed by the download script's.
std::string builder_alias(bool vm);
// The same for another recipe.
std::string builder_alias_for(std::string_view recipe, bool vm);

// The alias of the builder image, prepared first when it is missing. One
// GET when it exists; otherwise preparation under PREPARE, bounded by the
// build's deadline, its lines to the sink.
std::string ensure_builder_image(const kyv_core::client::Client& client, bool vm, Deadline deadline,
                                 const LineSink& sink);
// The same with another recipe (its alias from its own hash).
std::string ensure_builder_image_with(const kyv_core::client::Client& client, bool vm, std::string_view recipe,
                                      Deadline deadline, const LineSink& sink);

// Stops the instance cleanly, else forcibly after logging PREFIX "a clean
// stop failed (WHY); forcing it"; only a failed forced stop throws.
void stop_instance(const kyv_core::client::Client& client, const std::string& name, std::string_view prefix,
                   const LineSink& sink);

}  // namespace kyv_apps::build
