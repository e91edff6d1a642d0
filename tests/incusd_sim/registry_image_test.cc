// The distribution registry image, pinned by digest: pulled from the
// remote catalog only under its digest, serving through a proxy device
// that connects to its unix socket inside the guest, and its own
// garbage collector.
#include <fstream>
#include <string>
#include <thread>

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
  EXPECT_EQ(inst.at("config").value("volatile.container.oci", ""), "true");

  std::string answer;
  for (int i = 0; i < 200 && answer.find("200") == std::string::npos; ++i) {
    answer = kyv_test::run_command(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/v2/", port)).out;
    if (answer.find("200") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(answer, "200") << "console: " << sim.request("GET", "/1.0/instances/registry/console").body;
  auto catalog = kyv_test::run_command(fmt::format("curl -s http://127.0.0.1:{}/v2/_catalog", port));
  EXPECT_EQ(json::parse(catalog.out).at("repositories"), json::array());

  // A one-layer OCI image pushed with skopeo lands in the registry's volume.
  if (kyv_test::run_command("command -v skopeo").status == 0) {
    const auto layout = sim.dir() / "layout";
    const auto script = sim.dir() / "layout.py";
    std::ofstream(script) << R"(import gzip, hashlib, io, json, os, sys, tarfile
out = sys.argv[1]
os.makedirs(out + "/blobs/sha256", exist_ok=True)
def blob(data):
    d = hashlib.sha256(data).hexdigest()
    open(out + "/blobs/sha256/" + d, "wb").write(data)
    return "sha256:" + d, len(data)
raw = io.BytesIO()
with tarfile.open(fileobj=raw, mode="w") as t:
    info = tarfile.TarInfo("hello.txt"); body = b"hello\n"; info.size = len(body)
    t.addfile(info, io.BytesIO(body))
layer, lsize = blob(gzip.compress(raw.getvalue()))
config, csize = blob(json.dumps({"architecture": "amd64", "os": "linux", "config": {},
    "rootfs": {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(raw.getvalue()).hexdigest()]}}).encode())
manifest, msize = blob(json.dumps({"schemaVersion": 2, "mediaType": "application/vnd.oci.image.manifest.v1+json",
    "config": {"mediaType": "application/vnd.oci.image.config.v1+json", "digest": config, "size": csize},
    "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip", "digest": layer, "size": lsize}]}).encode())
json.dump({"schemaVersion": 2, "manifests": [{"mediaType": "application/vnd.oci.image.manifest.v1+json",
    "digest": manifest, "size": msize, "annotations": {"org.opencontainers.image.ref.name": "latest"}}]},
    open(out + "/index.json", "w"))
json.dump({"imageLayoutVersion": "1.0.0"}, open(out + "/oci-layout", "w"))
)";
    ASSERT_EQ(kyv_test::run_command(fmt::format("python3 {} {}", script.string(), layout.string())).status, 0);
    auto copied = kyv_test::run_command(fmt::format(
        "skopeo copy --dest-tls-verify=false oci:{}:latest docker://127.0.0.1:{}/acme/app:1 2>&1", layout.string(), port));
    EXPECT_EQ(copied.status, 0) << copied.out;
    catalog = kyv_test::run_command(fmt::format("curl -s http://127.0.0.1:{}/v2/_catalog", port));
    EXPECT_EQ(json::parse(catalog.out).at("repositories"), json::array({"acme/app"}));
  } else {
    kyv_test::run_exec(sim, "registry",
                       {"mkdir", "-p", "/var/lib/registry/docker/registry/v2/repositories",
                        "/var/lib/registry/docker/registry/v2/blobs"});
  }

  auto [out, err, code] =
      kyv_test::run_exec(sim, "registry", {"registry", "garbage-collect", "/etc/docker/registry/config.yml"});
  EXPECT_EQ(code, 0) << out << err;
}

}  // namespace
