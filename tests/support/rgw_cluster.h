// A one-node ceph cluster with radosgw, the S3 store of the tests: a
// monitor, one OSD on memstore and radosgw with HTTP and HTTPS on loopback
// ports, all in a directory of their own. Starting takes 10-15 s, so one
// cluster serves a whole test run: the ctest fixture (tests/drivers/
// rgw_cluster) starts it before the tests that need it and stops it after;
// a test binary run on its own starts one for itself and stops it at exit.
// Each test takes buckets of its own (`unique_bucket`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_test {

struct RgwCluster {
  std::filesystem::path dir;
  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;
  std::string access_key;
  std::string secret_key;
  std::string cert_pem;  // the root the HTTPS endpoint's certificate chains to

  // "http://127.0.0.1:P", "https://s3.test:P"
  std::string http_endpoint() const;
  std::string https_endpoint() const;
};

// Starts a cluster in `dir` (created; memstore sized `memstore_bytes`) and
// returns once radosgw answers. Throws std::runtime_error with the step that
// failed and the end of its log.
RgwCluster start_rgw_cluster(const std::filesystem::path& dir, std::uint64_t memstore_bytes);
// Stops the cluster's daemons by their pid files and removes its directory.
void stop_rgw_cluster(const std::filesystem::path& dir);
// The cluster's state as the start left it in `dir/state`; false when none.
bool read_rgw_state(const std::filesystem::path& dir, RgwCluster& out);

// The cluster of this run (see above).
const RgwCluster& shared_rgw();
// A bucket name no other test of this run uses.
std::string unique_bucket(std::string_view hint);

}  // namespace kyv_test
