// Image references: "ALIAS" (local), "REMOTE:NAME" (images:, ubuntu:,
// docker:, ghcr:, quay:), "oci:REGISTRY/PATH[:TAG]" and "registry:APP[:TAG]"
// (the org's own registry), taken apart into what incusd pulls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_core/org.h"

namespace kyv_core::plan {

// The image servers behind the remote words.
inline constexpr std::string_view kLinuxContainersServer = "https://images.linuxcontainers.org";
inline constexpr std::string_view kUbuntuReleasesServer = "https://cloud-images.ubuntu.com/releases";
inline constexpr std::string_view kUbuntuDailyServer = "https://cloud-images.ubuntu.com/daily";
inline constexpr std::string_view kUbuntuMinimalServer = "https://cloud-images.ubuntu.com/minimal/releases";
inline constexpr std::string_view kDockerHubServer = "https://docker.io";
inline constexpr std::string_view kGhcrServer = "https://ghcr.io";
inline constexpr std::string_view kQuayServer = "https://quay.io";

struct ImageSource {
  std::string spec;                     // as written
  std::string alias;                    // alias, OCI reference or fingerprint prefix
  std::optional<std::string> server;    // none: local, or an unbound org-registry image
  std::optional<std::string> protocol;  // "simplestreams" or "oci"; none: local
  bool local_registry = false;          // an org-registry image still to be bound

  // Invalid for an empty text, an unknown remote word or a bad reference.
  static ImageSource parse(std::string_view text);
  // An org-registry image pointed at the org's path on the host's registry;
  // any other source unchanged. Invalid without an org or a registry.
  ImageSource bind(const std::optional<org::OrgId>& org, const std::optional<std::string>& registry) const;
  // incusd's instance "source" object.
  nlohmann::json to_api(const std::optional<std::string>& fingerprint) const;
  // {"spec", "server", "protocol", "alias"[, "local_registry": true]}
  nlohmann::ordered_json serialize() const;

  bool operator==(const ImageSource&) const = default;
};

// The full OCI reference of a registry path: Docker Hub's official images
// gain "library/", a reference without tag or digest gains ":latest".
std::string oci_reference(std::string_view path, bool docker_hub);

// Whether a HOST[:PORT] text names the local machine.
bool is_loopback_host(std::string_view host);

}  // namespace kyv_core::plan
