// Whether the OCI images of a deploy exist on their registries, asked with
// skopeo and without credentials. Only a registry saying "no such image"
// stops a deploy; every other doubt is a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/clock.h"
#include "kyv_core/net.h"

namespace kyv_core::image_check {

struct ImageProbe {
  enum class Kind { Found, Missing, Denied, Unchecked };
  Kind kind = Kind::Found;
  std::optional<std::string> digest;  // Found only
  std::string detail;                 // Missing, Denied, Unchecked

  static ImageProbe found(std::optional<std::string> digest = std::nullopt) {
    return {Kind::Found, std::move(digest), {}};
  }
  static ImageProbe missing(std::string d) { return {Kind::Missing, std::nullopt, std::move(d)}; }
  static ImageProbe denied(std::string d) { return {Kind::Denied, std::nullopt, std::move(d)}; }
  static ImageProbe unchecked(std::string d) { return {Kind::Unchecked, std::nullopt, std::move(d)}; }
  bool operator==(const ImageProbe&) const = default;
};

// (probe address "docker://HOST/ALIAS", registry display name) of an image
// pulled over OCI from an HTTPS registry; nothing for anything else.
std::optional<std::pair<std::string, std::string>> remote(std::string_view image);

// A registry's HOST[:PORT] (an IPv6 host in brackets) as host and port,
// the port 443 when none or an unusable one is given.
std::pair<std::string, std::uint16_t> host_port(std::string_view hp);

struct ProbeOptions {
  std::string program = "skopeo";  // looked up on PATH
  net::Dialer dialer;              // resolves the registry host for the address guard
  clock::Clock* clock = nullptr;   // null: the system clock
};

// One skopeo inspect within the limit; never fails.
ImageProbe probe(std::string_view image, std::chrono::nanoseconds limit, const ProbeOptions& options = {});

// Missing, Denied or Unchecked from skopeo's standard error.
ImageProbe classify(std::string_view stderr_text);

// docker:NAME:TAG as docker:NAME/TAG (a tag that was meant as a path).
std::optional<std::string> suggestion(std::string_view image);

std::string not_found(std::string_view image, std::string_view registry, std::string_view detail,
                      const std::optional<std::string>& suggested);

using ProbeFn = std::function<ImageProbe(std::string_view image)>;

// Nothing or a warning; Invalid when the registry says the image does not
// exist.
std::optional<std::string> check(std::string_view image, const ProbeFn& probe_fn);

}  // namespace kyv_core::image_check
