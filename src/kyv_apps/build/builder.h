// How a git source becomes an image: railpack, nixpacks, a Dockerfile, or
// buildpacks (kept in records, refused by every build).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/record.h"

namespace kyv_apps::build {

struct Builder {
  enum class Kind { Railpack, Nixpacks, Dockerfile, Buildpacks };

  Kind kind = Kind::Railpack;
  std::string path = "Dockerfile";      // Dockerfile: relative to the context
  std::optional<std::string> target{};  // Dockerfile: the stage to stop at
  std::optional<std::string> builder{}; // Buildpacks: a builder image

  bool operator==(const Builder&) const = default;

  static Builder railpack() { return Builder{}; }
  static Builder nixpacks() { return Builder{.kind = Kind::Nixpacks}; }
  static Builder dockerfile(std::string path = "Dockerfile", std::optional<std::string> target = std::nullopt) {
    return Builder{.kind = Kind::Dockerfile, .path = std::move(path), .target = std::move(target)};
  }
  static Builder buildpacks(std::optional<std::string> image = std::nullopt) {
    return Builder{.kind = Kind::Buildpacks, .builder = std::move(image)};
  }

  // The kind's word: railpack, nixpacks, dockerfile, buildpacks.
  std::string_view name() const;

  // The checks a build request applies before anything starts: buildpacks
  // are refused, a Dockerfile path must stay inside the context and a
  // target must be a stage name. Invalid errors.
  void check() const;

  // The kind's name, with the fields of Dockerfile and Buildpacks in braces.
  std::string debug() const;
};

}  // namespace kyv_apps::build

namespace kyv_core::record {

// Internally tagged on "type", or an array of the word and the fields.
template <>
struct Codec<kyv_apps::build::Builder> {
  static kyv_apps::build::Builder read(const Node& n, Reader& r);
  static Node write(const kyv_apps::build::Builder& b);
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
