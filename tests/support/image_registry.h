// A real OCI registry for image-check tests: Debian's docker-registry on a
// loopback port with TLS under a test host name (mapped in a private
// /etc/hosts of the test process), holding one image kyv/hello:present
// pushed with skopeo, and probe options whose resolver stands in for a
// public DNS answer, as the address guard's seam allows.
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
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_test::registry {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = kyv_core::net;
using kyv_core::image_check::ProbeOptions;

inline std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

using kyv_test::free_port;

inline bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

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
    registry_bin = find_program("docker-registry");
    skopeo_bin = find_program("skopeo");
    if (registry_bin.empty()) GTEST_SKIP() << "docker-registry is not installed (scripts/install-deps)";
    if (skopeo_bin.empty()) GTEST_SKIP() << "skopeo is not installed (scripts/install-deps)";

    port = free_port();
    fs::create_directories(dir.path() / "storage");
    // The registry speaks TLS with a certificate for its test name, which
    // skopeo trusts through the per-user certs.d directory of $HOME.
    fs::path cert = dir.path() / "registry.crt", key = dir.path() / "registry.key";
    auto made = kyv_test::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=" + std::string(kHost) +
        " -addext subjectAltName=DNS:" + std::string(kHost) + " -keyout " + key.string() + " -out " + cert.string() +
        " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    write(dir.path() / "config.yml", "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: " +
                                         (dir.path() / "storage").string() + "\nhttp:\n  addr: 127.0.0.1:" +
                                         std::to_string(port) + "\n  tls:\n    certificate: " + cert.string() +
                                         "\n    key: " + key.string() + "\n");
    registry = ::fork();
    ASSERT_GE(registry, 0);
    if (registry == 0) {
      std::string log = (dir.path() / "registry.log").string();
      FILE* f = std::freopen(log.c_str(), "w", stdout);
      (void)f;
      ::dup2(1, 2);
      ::execl(registry_bin.c_str(), registry_bin.c_str(), "serve", (dir.path() / "config.yml").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 400 && !listening(port); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(listening(port)) << "docker-registry did not listen";

    // Images on a loopback registry are the host's own and never checked, so
    // the registry goes by a name of its own: this test process gets a
    // private mount namespace whose /etc/hosts maps that name to loopback.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "needs a private mount namespace: " << std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "cannot make mounts private: " << std::strerror(errno);
    }
    write(dir.path() / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + std::string(kHost) + "\n");
    if (::mount((dir.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind a private /etc/hosts: " << std::strerror(errno);
    }

    fs::path certs = dir.path() / ".config" / "containers" / "certs.d" / registry_addr();
    fs::create_directories(certs);
    fs::copy_file(cert, certs / "ca.crt");
    env.set("HOME", dir.path().string());

    push_image();

    // The outbound guard refuses loopback; the test's resolver stands in for
    // a public DNS answer for the registry's name, as the guard's seam allows.
    opts.dialer.resolver = [](const std::string&, std::uint16_t) {
      return std::expected<std::vector<net::IpAddr>, std::string>(
          std::vector<net::IpAddr>{*net::parse_ip("93.184.216.34")});
    };
  }

  void TearDown() override {
    if (registry > 0) {
      ::kill(registry, SIGTERM);
      int st = 0;
      ::waitpid(registry, &st, 0);
    }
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

  static constexpr const char* kHost = "registry.kyv-test";
  std::string registry_addr() const { return std::string(kHost) + ":" + std::to_string(port); }
  std::string image(const std::string& path) const { return "oci:" + registry_addr() + "/" + path; }

  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  std::string registry_bin, skopeo_bin;
  int port = 0;
  pid_t registry = -1;
  std::string pushed_digest;
  ProbeOptions opts;
};


}  // namespace kyv_test::registry
