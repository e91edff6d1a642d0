// Starts or stops the radosgw cluster that the S3 tests of one ctest run
// share: `rgw-cluster start DIR` returns once radosgw answers, `rgw-cluster
// stop DIR` stops its daemons and removes DIR.
#include <cstdio>
#include <exception>
#include <string>

#include "support/rgw_cluster.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rgw-cluster start|stop DIR\n");
    return 2;
  }
  const std::string verb = argv[1];
  try {
    if (verb == "start") {
      kyv_test::stop_rgw_cluster(argv[2]);  // what an earlier run left
      kyv_test::start_rgw_cluster(argv[2], 3ULL << 30);
      return 0;
    }
    if (verb == "stop") {
      kyv_test::stop_rgw_cluster(argv[2]);
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rgw-cluster: %s\n", e.what());
    kyv_test::stop_rgw_cluster(argv[2]);
    return 1;
  }
  std::fprintf(stderr, "usage: rgw-cluster start|stop DIR\n");
  return 2;
}
