// The registry's own certificate authority and its server certificate,
// kept as files in the registry's state directory and made or renewed only
// when missing, stale or about to expire.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kyv_core/net.h"

namespace kyv_core::registry::tls {

struct TlsFiles {
  std::string ca_cert;  // ca.crt
  std::string cert;     // tls.crt
  std::string key;      // tls.key
  bool operator==(const TlsFiles&) const = default;
};

// What a certificate says of its subject, without validity.
struct CertParams {
  std::string common_name;
  bool is_ca = false;
};

// The CA's parameters; also the issuer of every server certificate.
CertParams ca_params();

// Makes sure ca.key, ca.crt, tls.key, tls.crt and tls.for exist in `dir`
// and fit `addr`; `renew` forces a new server key and certificate, and a
// server certificate within 30 days of its end is renewed as well.
TlsFiles ensure(const std::filesystem::path& dir, const net::IpAddr& addr, bool renew);

// A private key file: written to a fresh 0600 temporary file beside it,
// synced, renamed over the path.
void write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kyv_core::registry::tls
