// What a real build and a `registry:` deploy need in the simulator: the
// host registry `registry::setup` makes (its image catalogued as the remote
// docker.io's) and the tests' builder image under its real alias.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/build/builder_image.h"
#include "kyv_core/client.h"
#include "kyv_core/registry.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_test {

// The registry set up under `state_root` (its CA in state_root/registry);
// the loopback port it listens on.
inline std::uint16_t setup_host_registry(const Sim& sim, const kyv_core::client::Client& client,
                                         const std::filesystem::path& state_root) {
  const std::string image(kyv_core::registry::kRegistryImage);
  sim.request("POST", "/sim/remote-images",
              nlohmann::json{{"server", "https://docker.io"},
                             {"protocol", "oci"},
                             {"aliases", {"library/" + image.substr(std::string("docker:").size())}},
                             {"type", "container"}}
                  .dump());
  const auto port = static_cast<std::uint16_t>(free_port());
  kyv_core::registry::setup(client, state_root, port, false, [](const std::string&) {});
  return port;
}

// The tests' builder image (BuildKit's commands stood in for by buildah).
inline void put_builder_image(const Sim& sim) {
  const std::filesystem::path from = source_dir() / "tests/support/builder";
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  nlohmann::json files = nlohmann::json::array();
  for (const char* tool : {"buildkitd", "buildctl", "railpack", "nixpacks"})
    files.push_back({{"path", std::string("/usr/local/bin/") + tool}, {"content", slurp(from / tool)}, {"mode", 0755}});
  files.push_back({{"path", "/etc/containers/policy.json"}, {"content", slurp(from / "policy.json")}});
  files.push_back({{"path", "/etc/kyv-builder"}, {"content", "buildkit=test\nrailpack=test\nnixpacks=test\n"}});
  files.push_back({{"path", "/etc/buildkit/buildkitd.toml"}, {"content", ""}});
  const auto r = sim.request("POST", "/sim/images",
                             nlohmann::json{{"aliases", {kyv_apps::build::builder_alias(false)}}, {"files", files}}.dump());
  ASSERT_LT(r.status, 400) << r.body;
}

// The tools a real build and a registry pull need, or why a test skips.
inline std::string build_tools_missing() {
  for (const char* tool : {"buildah", "skopeo", "umoci", "git"})
    if (run_command(std::string("command -v ") + tool + " >/dev/null").status != 0)
      return std::string(tool) + " is not installed (scripts/install-deps)";
  if (!std::filesystem::exists("/bin/busybox")) return "busybox-static is not installed (scripts/install-deps)";
  return {};
}

}  // namespace kyv_test
