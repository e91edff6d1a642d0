// The host's local image registry, as the engine sees it: where it is
// (recorded on the "kyv-system" project) and how an org's images are named.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::registry {

struct Info {
  std::string addr;  // HOST:PORT
  std::string ca;    // PEM; may be empty
  bool operator==(const Info&) const = default;
};

// The registry settings from the config of project "kyv-system"; nothing
// when the address is absent or the project does not exist. Other incusd
// failures are thrown.
std::optional<Info> info(const client::Client& client);

// An org image reference: APP[:TAG][@sha256:DIGEST], the org implied.
struct ImageRef {
  std::string app;
  std::optional<std::string> tag;
  std::optional<std::string> digest;  // "sha256:" and 64 hex digits

  // Invalid "registry image ...: REASON (want ...)" when the text is not
  // such a reference.
  static ImageRef parse(std::string_view text);
  std::string render() const;
  // The same app and tag with `digest` in place of any digest.
  ImageRef pinned(std::string_view digest) const;
  // The path inside the registry: ORG/APP@DIGEST, else ORG/APP:TAG
  // ("latest" without a tag).
  std::string pull_alias(std::string_view org) const;
  bool operator==(const ImageRef&) const = default;
};

}  // namespace kyv_core::registry
