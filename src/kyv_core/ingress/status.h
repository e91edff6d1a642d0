// What the ingress reports: the status of each served domain and the one
// status document `kyv ingress` prints. Everything here reads a snapshot the
// caller copied (or holds locked); nothing outside is asked but the edge
// server's certificate storage on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/ingress/caddy.h"
#include "kyv_core/ingress/domain.h"
#include "kyv_core/net.h"

namespace kyv_core::ingress {

// The last certificate event of one host.
struct CertState {
  std::string state;  // "issued" or "failed"
  std::string issuer;
  std::optional<std::string> error;
  std::uint64_t at = 0;
  bool operator==(const CertState&) const = default;
};

// What one tunnel synchronisation did.
struct SyncReport {
  std::vector<std::string> created;
  std::vector<std::string> updated;
  std::vector<std::string> deleted;
  std::vector<std::string> skipped;
  std::uint64_t ingress_rules = 0;  // host rules, the catch-all not counted
  bool operator==(const SyncReport&) const = default;
};

// The tunnel state of one org whose provider is the tunnel.
struct TunnelStatus {
  std::string org;
  std::vector<std::string> hosts;  // of the last good sync, sorted, unique
  std::optional<std::string> origin;
  std::optional<SyncReport> last_sync;
  std::optional<std::string> error;
  std::uint64_t last_sync_at = 0;
  bool stack = false;
  bool api_managed = false;
  bool operator==(const TunnelStatus&) const = default;
};

// One refused domain of a (qualified stack, service).
struct Refusal {
  std::string host;
  std::string path;
  std::string reason;
  bool operator==(const Refusal&) const = default;
};
using RefusedMap = std::map<std::pair<std::string, std::string>, std::vector<Refusal>>;

// The status of one domain route.
struct DomainStatus {
  std::string host;
  std::string path;
  std::optional<std::string> url;
  bool https = false;
  std::string provider;  // "caddy", "cloudflare-tunnel", "" for conflict rows
  std::string state;     // "serving", "redirect", "no-replicas", "off", "conflict", "refused"
  std::string cert;      // "none", "issued", "pending", "failed", "unsupported", "cloudflare"
  std::optional<std::string> message;
  std::vector<std::string> upstreams;
  std::optional<std::string> origin;

  bool operator==(const DomainStatus&) const = default;
  // Keys in byte order; absent fields and an empty upstream list left out.
  nlohmann::json serialize() const;
};

// The settings the status reads.
struct StatusSettings {
  std::optional<net::SocketAddr> http;
  std::optional<net::SocketAddr> https;
  caddy::Ca ca;
  std::optional<net::IpAddr> public_ip;
  std::uint16_t tunnel_port = 8480;
  std::filesystem::path storage;  // the edge's storage root: <ingress dir>/caddy
};

// The state the status reads, as the last applier pass left it.
struct StatusView {
  const StatusSettings& settings;
  std::optional<nlohmann::json> edge;  // the edge's status once started
  const std::optional<std::string>& last_error;
  const std::vector<caddy::Served>& served;
  const std::vector<domain::Conflict>& conflicts;
  const RefusedMap& refused;
  const std::map<std::string, CertState>& certs;
  const std::map<std::string, TunnelStatus>& tunnels;
};

DomainStatus domain_status_of(const StatusView& view, const caddy::Served& served);

// The whole document; `readable` limits the rows to those orgs (absent: all).
nlohmann::json status_document(const StatusView& view, const std::optional<std::vector<std::string>>& readable);

nlohmann::json tunnel_json(const TunnelStatus& t);

}  // namespace kyv_core::ingress
