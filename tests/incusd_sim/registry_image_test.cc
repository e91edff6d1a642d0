// The distribution registry image, pinned by digest: pulled from the
// remote catalog only under its digest, serving through a proxy device
// that connects to its unix socket inside the guest, and its own
// garbage collector.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "incusd_sim/namespaces.h"
#include "state.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using nlohmann::json;

json registry_instance(const std::string& digest, int port) {
  return {{"name", "registry"},
          {"source",
           {{"type", "image"}, {"protocol", "oci"}, {"server", "https://docker.io"}, {"mode", "pull"},
            {"alias", "registry@sha256:" + digest}}},
          {"start", true},
          {"config",
           {{"environment.REGISTRY_HTTP_NET", "unix"},
            {"environment.REGISTRY_HTTP_ADDR", "/tmp/registry.sock"},
            {"environment.REGISTRY_STORAGE_DELETE_ENABLED", "true"},
            {"environment.REGISTRY_LOG_LEVEL", "warn"}}},
          {"devices",
           {{"https",
             {{"type", "proxy"}, {"listen", fmt::format("tcp:127.0.0.1:{}", port)}, {"connect", "unix:/tmp/registry.sock"},
              {"bind", "host"}}}}}};
}

TEST(SimRegistryImage, PinnedByDigestServesThroughItsUnixSocketAndCollectsGarbage) {
  KYV_NEED_GUEST_NAMESPACES();
  if (!std::filesystem::exists("/usr/bin/docker-registry")) GTEST_SKIP() << "docker-registry is not installed";
  kyv_test::Sim sim;
  const int port = kyv_test::free_port();

  // Another digest is a missing image.
  auto r = sim.request("POST", "/1.0/instances", registry_instance(std::string(64, 'b'), port).dump());
  ASSERT_EQ(r.status, 202) << r.body;
  json op = sim.wait(r.json().at("operation"));
  EXPECT_EQ(op.value("status_code", 0), 400);
  EXPECT_EQ(op.value("err", ""),
            "Failed getting remote image info: Failed getting image: The requested image couldn't be found");

  r = sim.request("POST", "/1.0/instances", registry_instance(incusd_sim::kRegistryImageDigest, port).dump());
  ASSERT_EQ(r.status, 202) << r.body;
  op = sim.wait(r.json().at("operation"));
  ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
  json inst = sim.get("/1.0/instances/registry");
  EXPECT_EQ(inst.at("config").value("oci.entrypoint", ""), "/entrypoint.sh /etc/docker/registry/config.yml");

  std::string answer;
  for (int i = 0; i < 200 && answer.find("200") == std::string::npos; ++i) {
    answer = kyv_test::run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/v2/", port)).out;
    if (answer.find("200") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(answer, "200") << "console: " << sim.request("GET", "/1.0/instances/registry/console").body;
  auto catalog = kyv_test::run_command(fmt::format("curl -s http://127.0.0.1:{}/v2/_catalog", port));
  EXPECT_EQ(json::parse(catalog.out).at("repositories"), json::array());

  // The collector walks the repositories the registry keeps (none yet).
  auto [out, err, code] = kyv_test::run_exec(
      sim, "registry",
      {"sh", "-c",
       "mkdir -p /var/lib/registry/docker/registry/v2/repositories /var/lib/registry/docker/registry/v2/blobs && "
       "registry garbage-collect --delete-untagged /etc/docker/registry/config.yml"});
  EXPECT_EQ(code, 0) << out << err;
}

}  // namespace
