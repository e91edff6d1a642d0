/*
 * Turns an image reference into the source object sent to incusd. ImageSource::parse splits off
 * the remote word and picks server, protocol and alias, with oci_reference completing registry
 * paths. A "registry:" image stays unbound until bind supplies the org and the registry address.
 * Bind has to come before to_api, which takes a missing server to mean a local image.
 */
#include "kyv_core/plan/image.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/net.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/registry.h"
#include "kyv_core/text.h"

namespace kyv_core::plan {

using text::quote;

std::string oci_reference(std::string_view path, bool docker_hub) {
  if (path.empty() || has_white_space(path)) {
    throw error::Error::invalid(fmt::format("invalid OCI image reference {}", quote(path)));
  }
  std::string out(path);
  // Only a single-segment Docker Hub name gains the prefix: "nginx" becomes
  // "library/nginx:latest", while "team/app" becomes "team/app:latest".
  if (docker_hub && path.find('/') == std::string_view::npos) out = "library/" + out;
  std::size_t slash = out.rfind('/');
  // Only the last segment is searched for a tag or digest, because a colon in an earlier segment
  // is not a tag.
  std::string_view last = std::string_view(out).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last.find(':') == std::string_view::npos && last.find('@') == std::string_view::npos) out += ":latest";
  return out;
}

bool is_loopback_host(std::string_view text) {
  std::string_view host;
  if (text.starts_with("[")) {
    std::size_t close = text.find(']');
    // For "[::1]:5000" the bracket closes at index 4, so three characters are taken and the host
    // is "::1". The brackets keep the address's own colons apart from the port.
    host = text.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    std::size_t colon = text.rfind(':');
    host = text.substr(0, colon);
  }
  std::string h = text::to_lower_ascii(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "0.0.0.0" || h == "::1" || h == "::") return true;
  auto ip = net::parse_ip(h);
  if (ip && std::holds_alternative<net::Ipv4Addr>(*ip)) {
    std::uint32_t v = std::get<net::Ipv4Addr>(*ip).value;
    return (v >> 24) == 127 || v == 0;
  }
  if (ip && std::holds_alternative<net::Ipv6Addr>(*ip)) {
    const auto& b = std::get<net::Ipv6Addr>(*ip).bytes;
    bool zero_prefix = true;
    for (std::size_t i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
    return zero_prefix && (b[15] == 0 || b[15] == 1);  // "::" and "::1" in any spelling
  }
  return false;
}

ImageSource ImageSource::parse(std::string_view text) {
  if (text.empty()) throw error::Error::invalid("image is required");
  ImageSource out;
  out.spec = std::string(text);
  // The split is at the first colon, so "docker:nginx:1.25" gives the remote "docker" and keeps
  // the tag in "nginx:1.25".
  std::size_t colon = text.find(':');
  // A bare alias leaves server and protocol unset, which marks the image as local.
  if (colon == std::string_view::npos) {
    out.alias = out.spec;
    return out;
  }
  std::string_view remote = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  // Fills the shared result and returns a copy; the spec set above is kept as written.
  auto remote_image = [&](std::string_view server, std::string_view protocol, std::string alias) {
    out.server = std::string(server);
    out.protocol = std::string(protocol);
    out.alias = std::move(alias);
    return out;
  };
  if (remote == "images") return remote_image(kLinuxContainersServer, "simplestreams", std::string(rest));
  if (remote == "ubuntu") return remote_image(kUbuntuReleasesServer, "simplestreams", std::string(rest));
  if (remote == "ubuntu-daily") return remote_image(kUbuntuDailyServer, "simplestreams", std::string(rest));
  if (remote == "ubuntu-minimal") return remote_image(kUbuntuMinimalServer, "simplestreams", std::string(rest));
  if (remote == "docker") return remote_image(kDockerHubServer, "oci", oci_reference(rest, true));
  if (remote == "ghcr") return remote_image(kGhcrServer, "oci", oci_reference(rest, false));
  if (remote == "quay") return remote_image(kQuayServer, "oci", oci_reference(rest, false));
  if (remote == "oci") {
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      throw error::Error::invalid(fmt::format("{}: an oci: image is oci:REGISTRY/PATH[:TAG]", quote(text)));
    }
    std::string_view registry = rest.substr(0, slash);
    // Loopback registries are refused here so that the local registry is reached through
    // "registry:", where bind puts the org into the path.
    if (is_loopback_host(registry)) {
      throw error::Error::invalid(fmt::format(
          "{}: a loopback registry is the local one; name its images as registry:APP:TAG", quote(text)));
    }
    return remote_image(fmt::format("https://{}", registry), "oci", oci_reference(rest.substr(slash + 1), false));
  }
  if (remote == "registry") {
    // The server stays unset because its address is not known from the text; the flag tells bind
    // to fill it in.
    out.protocol = "oci";
    out.alias = registry::ImageRef::parse(rest).render();
    out.local_registry = true;
    return out;
  }
  throw error::Error::invalid(fmt::format(
      "unknown image remote {} in {} (known: images, ubuntu, ubuntu-daily, ubuntu-minimal, and OCI registries "
      "docker, ghcr, quay, oci:REGISTRY/...; local images need no prefix)",
      quote(remote), quote(text)));
}

ImageSource ImageSource::bind(const std::optional<org::OrgId>& org, const std::optional<std::string>& registry) const {
  // Since binding clears the flag, binding a second time returns the source unchanged.
  if (!local_registry) return *this;
  if (!org) {
    throw error::Error::invalid(
        fmt::format("{}: registry: images belong to an org; this project is not one", quote(spec)));
  }
  if (!registry) {
    throw error::Error::invalid(fmt::format("{}: no local registry on this host (kyv registry setup)", quote(spec)));
  }
  ImageSource out = *this;
  // The stored alias is the rendered reference from parse, so it can be parsed again here and
  // given the org's part.
  out.alias = registry::ImageRef::parse(alias).pull_alias(org->str());
  out.server = fmt::format("https://{}", *registry);
  out.local_registry = false;
  return out;
}

nlohmann::json ImageSource::to_api(const std::optional<std::string>& fingerprint) const {
  // A server takes precedence: the fingerprint is used only for a local image, where it replaces
  // the alias.
  if (server) {
    return nlohmann::json{{"type", "image"},
                          {"mode", "pull"},
                          {"server", *server},
                          {"protocol", protocol ? nlohmann::json(*protocol) : nlohmann::json(nullptr)},
                          {"alias", alias}};
  }
  if (fingerprint) return nlohmann::json{{"type", "image"}, {"fingerprint", *fingerprint}};
  return nlohmann::json{{"type", "image"}, {"alias", alias}};
}

nlohmann::ordered_json ImageSource::serialize() const {
  nlohmann::ordered_json out;
  out["spec"] = spec;
  out["server"] = server ? nlohmann::ordered_json(*server) : nlohmann::ordered_json(nullptr);
  out["protocol"] = protocol ? nlohmann::ordered_json(*protocol) : nlohmann::ordered_json(nullptr);
  out["alias"] = alias;
  // The key is written only when true, so readers must treat its absence as false.
  if (local_registry) out["local_registry"] = true;
  return out;
}

}  // namespace kyv_core::plan
