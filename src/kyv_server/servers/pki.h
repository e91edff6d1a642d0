// The fleet's certificate authority: the CA directory and its files, the
// control plane's client identity, one server certificate per agent, the
// mutual-TLS configurations built from them, certificate fingerprints and
// the atomic private-file write every fleet file goes through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/net.h"
#include "kyv_core/text.h"
#include "kyv_server/server/conn.h"

using EVP_PKEY = struct evp_pkey_st;

namespace kyv_server::servers::pki {

// A certificate and its private key, both PEM.
using Pair = std::pair<std::string, std::string>;

// What a certificate says; validity is seconds around the issue time.
struct CertParams {
  std::string common_name;
  std::int64_t not_before = -86400;
  std::int64_t not_after = 34300800;
  bool ca = false;                  // CA, path length 0
  std::optional<std::string> eku;   // "clientAuth" or "serverAuth"
  std::optional<std::string> san;   // "IP:..." or "DNS:..."
};

// The CA's parameters (validity set by Ca::open).
CertParams ca_params();

class Ca {
 public:
  // Opens the CA in `dir`, making it (and the client identity) when
  // missing. Certificates are written before their keys, so a creation cut
  // short leaves no key and the next open makes the CA again.
  static Ca open(const std::filesystem::path& dir);

  // client.crt and client.key as text.
  Pair client() const;
  Pair issue_client() const;
  // An agent's certificate for the address it is dialled at.
  Pair issue_server(const std::string& name, const std::string& address) const;
  Pair leaf(const CertParams& params, std::string_view kind) const;
  static CertParams leaf_params(std::string common_name);

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& cert_pem() const { return cert_pem_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<EVP_PKEY> key_;
  std::string cert_pem_;
};

// The control plane's client configuration: trusts the CA, checks the
// agent's name and its serverAuth usage, presents the client identity.
kyv_core::net::TlsConfigPtr client_config(const std::string& ca_pem, const Pair& identity);
// An agent's server configuration: a client certificate that chains to the
// CA and carries clientAuth is mandatory.
server::conn::TlsConfig server_config(const std::string& ca_pem, const Pair& identity);
// Refuses an agent's new pair that the CA did not issue, that lacks
// serverAuth, or whose key is not the certificate's.
void check_agent_pair(const std::string& ca_pem, const Pair& identity);
// Whether the certificate and key load and belong together.
bool pair_matches(const std::string& cert, const std::string& key);
// server_config from ca.crt, tls.crt and tls.key of a TLS directory.
server::conn::TlsConfig agent_server_config(const std::filesystem::path& dir);

// Temporary file beside the target (extension "tmp"), mode 0600, flushed,
// renamed over the target. Io on failure; the target keeps its contents.
void write_private(const std::filesystem::path& path, std::string_view bytes);
// The same with the given mode, for files others may read.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// SHA-256 of the first certificate's DER, lower-case hex.
std::string fingerprint_pem(std::string_view pem);
std::string fingerprint_der(std::string_view der);
// Two lower-case hex digits per byte.
using kyv_core::text::hex;

}  // namespace kyv_server::servers::pki
