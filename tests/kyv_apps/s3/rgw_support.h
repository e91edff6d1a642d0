// Clients of the shared radosgw cluster for the tests: path-style on
// 127.0.0.1, virtual-hosted and TLS on "s3.test" names that a test
// resolver maps to 127.0.0.1, and the environment for the aws CLI and
// rclone as peers.
#pragma once

#include <string>

#include <fmt/format.h>

#include "kyv_apps/s3.h"
#include "kyv_core/net.h"
#include "support/rgw_cluster.h"

namespace kyv_apps::s3::testing {

inline kyv_core::net::Dialer s3_test_dialer() {
  kyv_core::net::Dialer d;
  d.resolver = [](const std::string& host, std::uint16_t) -> std::expected<std::vector<kyv_core::net::IpAddr>, std::string> {
    if (host == "s3.test" || host.ends_with(".s3.test")) return std::vector<kyv_core::net::IpAddr>{*kyv_core::net::parse_ip("127.0.0.1")};
    return std::unexpected(std::string("the test resolver knows only s3.test"));
  };
  return d;
}

enum class Addressing { PathStyle, VirtualHosted, Tls };

inline Bucket rgw_bucket(const std::string& name, Addressing how = Addressing::PathStyle) {
  const auto& r = kyv_test::shared_rgw();
  Bucket b;
  b.region = "us-east-1";
  b.bucket = name;
  b.access_key = r.access_key;
  b.secret_key = r.secret_key;
  b.allow_private = true;
  switch (how) {
    case Addressing::PathStyle:
      b.endpoint = r.http_endpoint();
      b.path_style = true;
      break;
    case Addressing::VirtualHosted:
      b.endpoint = fmt::format("http://s3.test:{}", r.http_port);
      b.path_style = false;
      break;
    case Addressing::Tls:
      b.endpoint = r.https_endpoint();
      b.path_style = false;
      break;
  }
  return b;
}

inline Client rgw_client(const Bucket& b, kyv_core::clock::Clock* clock = nullptr) {
  const auto& r = kyv_test::shared_rgw();
  TestOptions t;
  t.dialer = s3_test_dialer();
  auto roots = kyv_core::net::RootStore::from_pem(r.cert_pem);
  if (roots) t.tls = kyv_core::net::tls_with_roots(*roots);
  return Client(b, t, clock);
}

// A bucket of the test's own, created.
inline Client fresh_bucket(const std::string& hint, Addressing how = Addressing::PathStyle) {
  Client c = rgw_client(rgw_bucket(kyv_test::unique_bucket(hint), how));
  c.create_bucket();
  return c;
}

// Shell variables for the aws CLI and rclone against the cluster (config
// files of their own kept out of the way, and no CA bundle from the
// environment: the cluster is plain http).
inline std::string peer_env(const std::string& home) {
  const auto& r = kyv_test::shared_rgw();
  return fmt::format(
      "env -u AWS_CA_BUNDLE HOME={0} AWS_ACCESS_KEY_ID={1} AWS_SECRET_ACCESS_KEY={2} AWS_DEFAULT_REGION=us-east-1 "
      "AWS_CONFIG_FILE={0}/aws-config AWS_SHARED_CREDENTIALS_FILE={0}/aws-creds "
      "RCLONE_CONFIG={0}/rclone.conf RCLONE_CONFIG_RGW_TYPE=s3 RCLONE_CONFIG_RGW_PROVIDER=Ceph "
      "RCLONE_CONFIG_RGW_ACCESS_KEY_ID={1} RCLONE_CONFIG_RGW_SECRET_ACCESS_KEY={2} "
      "RCLONE_CONFIG_RGW_ENDPOINT={3} RCLONE_CONFIG_RGW_REGION=us-east-1",
      home, r.access_key, r.secret_key, r.http_endpoint());
}

inline std::string read_all(kyv_core::client::stream::ByteSource& src) {
  std::string out;
  char buf[65536];
  while (std::size_t n = src.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

}  // namespace kyv_apps::s3::testing
