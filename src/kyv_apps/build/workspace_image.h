// Workspace images: incus images in the default project, known by an alias
// equal to their name, built from a recipe run as root in a throwaway
// container of the system project. A rebuild that would change nothing is
// skipped; a new image takes the alias over from the one it replaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/build.h"

namespace kyv_apps::build::workspace_image {

struct ImageBuild {
  std::string name;
  std::string recipe;
  std::string base;  // an image reference in ImageSource syntax
  std::string built_by;
  std::optional<std::string> description{};
  std::chrono::nanoseconds timeout = std::chrono::seconds(1800);
  bool force = false;

  // "kyv-workspace" from "images:ubuntu/24.04" with the built-in recipe.
  static ImageBuild default_recipe(std::string built_by);
  // The given description trimmed, else one generated for the recipe.
  std::string image_description() const;
};

// The built-in recipe, byte for byte.
std::string_view default_recipe_text();

struct Existing {
  std::string fingerprint;
  std::vector<std::string> aliases{};
  std::optional<std::string> recipe_sha256{};
  std::optional<std::string> base{};
  bool recipe_built = false;

  static Existing from_image(const nlohmann::json& image);
  bool operator==(const Existing&) const = default;
};

struct BuildPlan {
  enum class Kind { New, UpToDate, Replace };
  Kind kind = Kind::New;
  std::string fingerprint{};  // the current image's, for UpToDate and Replace
  bool operator==(const BuildPlan&) const = default;
};

struct Built {
  std::string name;
  std::string fingerprint;
  std::optional<std::uint64_t> size{};
  bool up_to_date = false;
  std::optional<std::string> replaced{};
  std::uint64_t seconds = 0;
  nlohmann::json to_json() const;
};

// Invalid with the first rule the request breaks.
void check(const ImageBuild& request);
// Builds, publishes and aliases the image, or finds it up to date.
Built build(const kyv_core::client::Client& client, const ImageBuild& request, const LineSink& sink);

// 64 lower-case hex digits of the recipe's SHA-256.
std::string recipe_sha256(std::string_view recipe);
// The recipe file alone when it starts with "#!", else /bin/sh and the file.
std::vector<std::string> recipe_argv(std::string_view recipe);
// The properties written onto the published image.
nlohmann::json properties(const ImageBuild& request);
// YYYY-MM-DD, UTC.
std::string today();
// "wsimg-NAME-XXXXXXXX".
std::string container_name(std::string_view name);

kyv_core::client::Client host(const kyv_core::client::Client& client);
// The image the alias holds; nothing when no alias of that name exists.
std::optional<Existing> existing(const kyv_core::client::Client& client, std::string_view name);
BuildPlan plan(const std::optional<Existing>& current, const ImageBuild& request);
// A client of "kyv-system", the project made first when it is missing.
kyv_core::client::Client system_project(const kyv_core::client::Client& client);
// Runs the recipe in a fresh container and publishes it; gives the new
// image's fingerprint.
std::string run_recipe(const kyv_core::client::Client& client, const kyv_core::client::Client& sys,
                       const ImageBuild& request, Deadline deadline, const LineSink& sink);
// Points the name at the new image; gives the fingerprint it replaced.
std::optional<std::string> publish_alias(const kyv_core::client::Client& client, const ImageBuild& request,
                                         const std::string& fingerprint, const BuildPlan& plan, const LineSink& sink);

// Every recipe-built image, newest first.
nlohmann::json list(const kyv_core::client::Client& client);
// Takes the name off its image, deleting the image when no other alias
// holds it; gives the image as it was.
Existing remove(const kyv_core::client::Client& client, std::string_view name);

}  // namespace kyv_apps::build::workspace_image
