// The daemon's configuration record, as the serve command folds it from its
// options, and `serve`, the body of `kyv serve`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kyv_apps/build/releases.h"
#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/ingress/config.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_server/auth/config.h"
#include "kyv_server/auth/providers.h"

namespace kyv_daemon::daemon {

using Duration = kyv_core::flex::Duration;

struct ToolPolicy {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct RemotePolicy {
  std::vector<std::string> bind_roots;
  std::vector<std::string> publish_addresses;
  bool allow_privileged = false;
  bool allow_raw = false;
  bool any_instance = false;
};

struct AccessPair {
  std::string team_domain;
  std::string aud;
};

// The seven sign-in options, then the three client secrets that
// `secrets_from_env` reads.
using OAuthSettings = kyv_server::auth::oauth::OAuthSettings;

// The ingress settings are kyv_core's own record.
using IngressConfig = kyv_core::ingress::IngressConfig;
using Ca = kyv_core::ingress::Ca;

struct AgentConfig {
  std::string listen;
  std::filesystem::path tls_dir;
};

struct Heartbeat {
  std::string url;
  Duration interval;
};

// The accounts store's settings.
using AccountsSettings = kyv_server::auth::AuthConfig;

struct ServeConfig {
  std::vector<std::string> listen;
  std::optional<std::filesystem::path> socket;      // none: the daemon's default socket
  ToolPolicy tools;
  RemotePolicy remote;
  std::optional<std::filesystem::path> state_dir;   // none: the default state root
  std::vector<std::string> egress_pins;
  std::vector<std::string> egress_ca;
  // Let git sources and forge APIs be on private addresses; PEM files
  // trusted for them besides the system's roots.
  bool allow_private_forges = false;
  std::vector<std::string> forge_ca;
  // Where image builds fetch their tools' releases from, and pins.
  kyv_apps::build::Releases releases;
  // PEM files of the operator's own CA, trusted besides the built-in roots
  // by the clients run on its behalf (net::operator_tls).
  std::vector<std::string> ca_file;
  std::optional<AccessPair> access;
  std::optional<std::string> public_url;
  OAuthSettings oauth;
  std::optional<IngressConfig> ingress;
  std::optional<std::string> workspace_pool;
  std::optional<std::string> workspace_home_root;
  std::optional<std::string> preview_domain;
  std::optional<AgentConfig> agent;
  std::optional<std::string> superadmin_tailnet;
  std::optional<std::string> superadmin_access;
  std::optional<std::string> dev_superadmin;  // always absent in this build
  std::optional<Heartbeat> heartbeat;
  Duration interval;
  AccountsSettings accounts;
  Duration audit_retention;
  Duration history_retention;
  std::int64_t history_max_rows = 0;
  std::uint16_t workspace_mcp_port = 8481;
  bool allow_unauthenticated = false;
  bool open_signup = false;
  bool audit_all = false;
  // Start with new identity and audit stores over the secrets and org data
  // of a state directory that lost both.
  bool reinitialise = false;
  // Where the secrets key may come from, and `secrets.toml`.
  kyv_core::secrets::keys::KeySources key_sources;
  std::filesystem::path secrets_config;
  // incusd's socket; none: the client's default.
  std::optional<std::filesystem::path> incus_socket;
};

// The state root the configuration names, else the stack store's default.
std::filesystem::path state_root(const ServeConfig& config);

// Runs the daemon until SIGINT or SIGTERM, then stops it in order. A
// failed start-up stops what it had started and throws its error.
void serve(kyv_core::client::Client client, ServeConfig config);

}  // namespace kyv_daemon::daemon
