// A radosgw cluster of a bench's own, started with the tests' fixture and
// stopped when the bench ends, and a client of one of its buckets.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "kyv_apps/s3.h"
#include "support/rgw_cluster.h"

namespace kyv_bench {

class OwnRgw {
 public:
  // `bytes`: the space the cluster's store needs. `error` says why it did
  // not start.
  OwnRgw(const std::filesystem::path& dir, std::uint64_t bytes) {
    try {
      rgw = kyv_test::start_rgw_cluster(dir, bytes);
      started_ = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  ~OwnRgw() {
    if (started_) kyv_test::stop_rgw_cluster(rgw.dir);
  }
  OwnRgw(const OwnRgw&) = delete;
  OwnRgw& operator=(const OwnRgw&) = delete;

  kyv_test::RgwCluster rgw;
  std::string error;

 private:
  bool started_ = false;
};

inline kyv_apps::s3::Client bucket_client(const kyv_test::RgwCluster& r, const std::string& bucket) {
  kyv_apps::s3::Bucket b;
  b.endpoint = r.http_endpoint();
  b.region = "us-east-1";
  b.bucket = bucket;
  b.access_key = r.access_key;
  b.secret_key = r.secret_key;
  b.path_style = true;
  b.allow_private = true;
  return kyv_apps::s3::Client(b);
}

}  // namespace kyv_bench
