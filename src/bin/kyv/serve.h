// `kyv serve`: the daemon's options, the checks the command makes of them
// before anything starts, and `kyv serve install`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kyv/args.h"
#include "kyv/cli.h"
#include "kyv_core/flex.h"
#include "kyv_daemon/daemon.h"
#include "kyv_server/auth/providers.h"
#include "kyv_server/server/service.h"

namespace kyv::serve {

using Duration = kyv_core::flex::Duration;

struct Install {
  std::optional<std::string> listen;
  std::string machine;
  bool no_host_setup = false;
};

using ServeAction = std::variant<Install>;

struct ServeArgs {
  std::optional<ServeAction> action;
  std::vector<std::string> listen;
  std::optional<std::string> serve_socket;
  std::optional<std::string> state_dir;
  Duration interval;
  std::optional<std::string> access_team_domain;
  std::optional<std::string> access_aud;
  bool allow_unauthenticated = false;
  std::string allow_tools;
  std::string deny_tools;
  std::vector<std::string> bind_root;
  std::vector<std::string> publish_address;
  bool allow_privileged = false;
  bool allow_raw = false;
  bool any_instance = false;
  std::optional<std::string> superadmin_tailnet;
  std::optional<std::string> superadmin_access;
  std::optional<std::string> dev_superadmin;
  std::optional<std::string> public_url;
  std::optional<std::string> heartbeat_url;
  Duration heartbeat_interval;
  Duration session_max_age;
  Duration session_idle;
  // The sign-in provider options; the client secrets come from the environment later.
  kyv_server::auth::oauth::OAuthSettings oauth;
  bool open_signup = false;
  Duration audit_retention;
  bool audit_all = false;
  bool reinitialise = false;
  Duration history_retention;
  std::int64_t history_max_rows = 0;
  std::optional<std::string> ingress_http;
  std::optional<std::string> ingress_https;
  bool ingress_tunnels = false;
  std::uint16_t ingress_tunnel_port = 0;
  std::uint16_t workspace_mcp_port = 0;
  std::optional<std::string> workspace_pool;
  std::vector<std::string> egress_pin;
  std::vector<std::string> egress_ca;
  bool allow_private_forges = false;
  std::vector<std::string> forge_ca;
  std::vector<std::string> release_url;
  std::vector<std::string> release_pin;
  std::vector<std::string> ca_file;
  std::optional<std::string> workspace_home_root;
  std::optional<std::string> preview_domain;
  std::optional<std::string> ingress_public_ip;
  std::string acme_ca;
  std::optional<std::string> acme_email;
  std::optional<std::string> caddy_bin;
  bool agent = false;
  std::optional<std::string> agent_listen;
  std::optional<std::string> agent_tls;
};

// The `serve` command with its options and its `install` subcommand.
args::Command command();

// The record out of the serve level's matches. The requirement of --agent
// by --agent-listen and --agent-tls is a usage error (args::ParseError).
ServeArgs read(const args::Matches& m);

// What the user service installer reports.
using InstalledService = kyv_server::server::service::InstalledService;

// What the handler calls out to; tests replace them.
struct Services {
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<std::optional<kyv_core::net::IpAddr>()> detect_public_ip;
  std::function<bool()> host_is_set_up;
  std::function<void()> host_setup_with_sudo;
  std::function<InstalledService(const std::optional<std::string>& listen)> install_user_service;
  std::function<void(const kyv_daemon::daemon::ServeConfig&)> run_daemon;
};
Services default_services();

// The checks and folding of `kyv serve`, in their fixed order; throws the
// first refusal as an Invalid error.
kyv_daemon::daemon::ServeConfig fold(const ServeArgs& a, const Services& s);

// The ingress settings, or none when no listener is set and tunnels are off.
std::optional<kyv_daemon::daemon::IngressConfig> ingress_config(const ServeArgs& a, const Services& s);

// Runs `kyv serve` or `kyv serve install`; returns the exit status.
int serve(const Global& g, const ServeArgs& a, const Services& s = default_services());

}  // namespace kyv::serve
