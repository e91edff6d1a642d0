// A real OCI registry for image-check tests: the shared loopback registry
// (support/oci_registry.h) holding one image kyv/hello:present pushed with
// skopeo, and probe options whose resolver stands in for a public DNS
// answer, as the address guard's seam allows.
#pragma once

#include <sched.h>
#include <cstring>
#include <cerrno>
#include <sys/mount.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/image_check.h"
#include "kyv_core/net.h"
#include "support/local_server.h"
#include "support/oci_registry.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_test::registry {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = kyv_core::net;
using kyv_core::image_check::ProbeOptions;

inline std::string sha256_of(const fs::path& file) {
  auto r = kyv_test::run_command("sha256sum " + file.string());
  return r.out.substr(0, 64);
}

// Moves a file into the layout's blobs under its digest; gives the descriptor.
inline nlohmann::json blob(const fs::path& layout, const fs::path& file, const std::string& media_type) {
  std::string hex = sha256_of(file);
  auto size = fs::file_size(file);
  fs::rename(file, layout / "blobs" / "sha256" / hex);
  return {{"mediaType", media_type}, {"digest", "sha256:" + hex}, {"size", size}};
}

inline void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class RealRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    bool failed = false;
    std::string why = server.start(dir.path(), env, {}, failed);
    if (!why.empty()) {
      if (failed) FAIL() << why;
      GTEST_SKIP() << why;
    }
    skopeo_bin = server.skopeo();
    push_image();
    opts.dialer.resolver = OciRegistry::public_resolver();
  }

  // One tiny layer, its config, a manifest and an index, laid out by hand
  // and copied to the registry as kyv/hello:present.
  void push_image() {
    fs::path layout = dir.path() / "layout";
    fs::create_directories(layout / "blobs" / "sha256");
    write(layout / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    fs::create_directories(dir.path() / "rootfs");
    write(dir.path() / "rootfs" / "hello", "hello\n");
    auto tar = kyv_test::run_command("tar -C " + (dir.path() / "rootfs").string() + " -cf " +
                                     (dir.path() / "layer.tar").string() + " hello");
    ASSERT_EQ(tar.status, 0);
    std::string diff_id = "sha256:" + sha256_of(dir.path() / "layer.tar");
    nlohmann::json layer = blob(layout, dir.path() / "layer.tar", "application/vnd.oci.image.layer.v1.tar");

    nlohmann::json config = {{"architecture", "amd64"},
                             {"os", "linux"},
                             {"config", {{"Cmd", {"/hello"}}}},
                             {"rootfs", {{"type", "layers"}, {"diff_ids", {diff_id}}}}};
    write(dir.path() / "config.json", config.dump());
    nlohmann::json config_desc = blob(layout, dir.path() / "config.json", "application/vnd.oci.image.config.v1+json");

    nlohmann::json manifest = {{"schemaVersion", 2},
                               {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                               {"config", config_desc},
                               {"layers", {layer}}};
    write(dir.path() / "manifest.json", manifest.dump());
    nlohmann::json manifest_desc =
        blob(layout, dir.path() / "manifest.json", "application/vnd.oci.image.manifest.v1+json");
    manifest_desc["annotations"] = {{"org.opencontainers.image.ref.name", "present"}};
    write(layout / "index.json",
          nlohmann::json{{"schemaVersion", 2}, {"manifests", {manifest_desc}}}.dump());

    // The registry's digest of what it stores (skopeo may recompress on the
    // way), written by skopeo itself.
    fs::path digest_file = dir.path() / "pushed.digest";
    auto copy = kyv_test::run_command(skopeo_bin + " copy --digestfile " + digest_file.string() +
                                      " --dest-tls-verify=false oci:" + layout.string() +
                                      ":present docker://" + registry_addr() +
                                      "/kyv/hello:present 2>&1");
    ASSERT_EQ(copy.status, 0) << copy.out;
    std::ifstream in(digest_file);
    std::getline(in, pushed_digest);
  }

  static constexpr const char* kHost = OciRegistry::kHost;
  std::string registry_addr() const { return server.addr(); }
  std::string image(const std::string& path) const { return server.image(path); }

  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  OciRegistry server;
  std::string skopeo_bin;
  std::string pushed_digest;
  ProbeOptions opts;
};


}  // namespace kyv_test::registry
