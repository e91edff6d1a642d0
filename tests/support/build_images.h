// The images a build on the simulator needs: the registry's own image in
// the docker.io remote, so `registry::setup` finds it, and the tests'
// builder image (tests/support/builder: BuildKit's commands stood in for
// by buildah) under the real builder alias.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/build/builder_image.h"
#include "kyv_core/client.h"
#include "kyv_core/registry.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_test::build_images {

inline void add_registry_image(const Sim& sim) {
  const std::string image(kyv_core::registry::kRegistryImage);
  const auto r = sim.request("POST", "/sim/remote-images",
                             nlohmann::json{{"server", "https://docker.io"},
                                            {"protocol", "oci"},
                                            {"aliases", {"library/" + image.substr(std::string("docker:").size())}},
                                            {"type", "container"}}
                                 .dump());
  ASSERT_LT(r.status, 400) << r.body;
}

// The stand-ins and the files the recipe leaves, as a container image or,
// with `vm`, a virtual-machine one.
inline void put_builder_image(const Sim& sim, bool vm = false) {
  const std::filesystem::path dir = source_dir() / "tests/support/builder";
  auto slurp = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  nlohmann::json files = nlohmann::json::array();
  for (const char* tool : {"buildkitd", "buildctl", "railpack", "nixpacks"})
    files.push_back({{"path", std::string("/usr/local/bin/") + tool}, {"content", slurp(dir / tool)}, {"mode", 0755}});
  files.push_back({{"path", "/etc/containers/policy.json"}, {"content", slurp(dir / "policy.json")}});
  files.push_back({{"path", "/etc/kyv-builder"}, {"content", "buildkit=test\nrailpack=test\nnixpacks=test\n"}});
  files.push_back({{"path", "/etc/buildkit/buildkitd.toml"}, {"content", ""}});
  const auto r = sim.request("POST", "/sim/images",
                             nlohmann::json{{"aliases", {kyv_apps::build::builder_alias(vm)}},
                                            {"type", vm ? "virtual-machine" : "container"},
                                            {"files", files}}
                                 .dump());
  ASSERT_LT(r.status, 400) << r.body;
}

// The registry `registry::setup` makes under `state_root` (its CA in
// state_root/registry); the loopback port it listens on.
inline std::uint16_t setup_host_registry(const Sim& sim, const kyv_core::client::Client& client,
                                         const std::filesystem::path& state_root) {
  add_registry_image(sim);
  const auto port = static_cast<std::uint16_t>(free_port());
  kyv_core::registry::setup(client, state_root, port, false, [](const std::string&) {});
  return port;
}

// The tools a real build and a registry pull need, or why a test skips.
inline std::string tools_missing() {
  for (const char* tool : {"buildah", "skopeo", "umoci", "git"})
    if (run_command(std::string("command -v ") + tool + " >/dev/null").status != 0)
      return std::string(tool) + " is not installed (scripts/install-deps)";
  if (!std::filesystem::exists("/bin/busybox")) return "busybox-static is not installed (scripts/install-deps)";
  return {};
}

}  // namespace kyv_test::build_images
