#include "kyv/serve.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kyv/host.h"
#include "kyv_core/error.h"
#include "kyv_core/ingress/config.h"
#include "kyv_core/net.h"
#include "kyv/ctx.h"
#include "kyv_server/server/service.h"
#include "kyv_core/text.h"

namespace kyv::serve {

namespace {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
namespace daemon = kyv_daemon::daemon;

enum class Kind { Text, Path, Dur, Bool, Port, Int, TextList, PathList };

struct Opt {
  const char* id;
  const char* value_name;
  Kind kind;
  const char* default_text;  // nullptr: none
  const char* env;           // nullptr: none
  const char* help;
  bool hidden = false;
  bool secret_env = false;  // help names the variable, never its value
};

// Every option of `kyv serve`, in declaration order.
const std::vector<Opt>& options() {
  static const std::vector<Opt> table = {
      {"listen", "LISTEN", Kind::TextList, nullptr, "KYV_SERVE_LISTEN",
       "Addresses for remote MCP (`/mcp`), the web UI and `/healthz` (comma-separated): loopback, or a tailnet "
       "address with --superadmin-tailnet"},
      {"serve_socket", "SERVE_SOCKET", Kind::Path, nullptr, "KYV_SERVE_SOCKET", "Unix socket for the local CLI"},
      {"state_dir", "STATE_DIR", Kind::Path, nullptr, "KYV_SERVE_STATE_DIR", "Where stack definitions are kept"},
      {"interval", "INTERVAL", Kind::Dur, "5s", nullptr, "How often each service is reconciled and health-checked"},
      {"access_team_domain", "ACCESS_TEAM_DOMAIN", Kind::Text, nullptr, "CF_ACCESS_TEAM_DOMAIN",
       "Cloudflare Access team domain (https://TEAM.cloudflareaccess.com)"},
      {"access_aud", "ACCESS_AUD", Kind::Text, nullptr, "CF_ACCESS_AUD",
       "Cloudflare Access application audience (AUD tag)"},
      {"allow_unauthenticated", "ALLOW_UNAUTHENTICATED", Kind::Bool, "false", "KYV_SERVE_ALLOW_UNAUTHENTICATED",
       "Serve remote MCP with no Access validation (local testing only); a bare flag (--allow-unauthenticated, "
       "or =true)"},
      {"allow_tools", "ALLOW_TOOLS", Kind::Text, "", "KYV_SERVE_ALLOW_TOOLS",
       "Tools remote callers may use: names or globs, comma-separated"},
      {"deny_tools", "DENY_TOOLS", Kind::Text, "", "KYV_SERVE_DENY_TOOLS",
       "Tools hidden from remote callers (wins over --allow-tools)"},
      {"bind_root", "BIND_ROOT", Kind::PathList, nullptr, "KYV_SERVE_BIND_ROOTS",
       "Host directories remote callers may bind-mount from (comma-separated)"},
      {"publish_address", "PUBLISH_ADDRESS", Kind::TextList, nullptr, "KYV_SERVE_PUBLISH_ADDRESSES",
       "Host addresses remote callers may publish ports on, besides loopback"},
      {"allow_privileged", "ALLOW_PRIVILEGED", Kind::Bool, "false", "KYV_SERVE_ALLOW_PRIVILEGED",
       "Let remote callers create privileged containers"},
      {"allow_raw", "ALLOW_RAW", Kind::Bool, "false", "KYV_SERVE_ALLOW_RAW",
       "Let remote callers use raw_config, raw_devices, incus_profiles, idmap maps and guest-bound ports"},
      {"any_instance", "ANY_INSTANCE", Kind::Bool, "false", "KYV_SERVE_ANY_INSTANCE",
       "Let remote callers reach every instance, not only managed ones"},
      {"superadmin_tailnet", "LIST", Kind::Text, nullptr, "KYV_SUPERADMIN_TAILNET",
       "Superadmins by tailnet identity: login names (alice@example.com) and node tags (tag:agents), "
       "comma-separated. They get the unix socket's reach from a tailnet --listen address"},
      {"superadmin_access", "LIST", Kind::Text, nullptr, "KYV_SUPERADMIN_ACCESS",
       "Superadmins by Cloudflare Access identity: emails and service token client ids, comma-separated, exact. "
       "Needs Access and --public-url"},
      {"dev_superadmin", "EMAIL", Kind::Text, nullptr, "KYV_DEV_SUPERADMIN",
       "Debug builds: every loopback request with no credential is a superadmin acting as this email (for "
       "developing kyv)",
       true},
      {"public_url", "PUBLIC_URL", Kind::Text, nullptr, "KYV_PUBLIC_URL",
       "Where users reach kyv (https://kyv.example.com), for invitation and password-reset links"},
      {"heartbeat_url", "HEARTBEAT_URL", Kind::Text, nullptr, "KYV_HEARTBEAT_URL",
       "A dead man's switch: GET this URL every --heartbeat-interval (healthchecks.io, Uptime Kuma push, ...), so "
       "an outside service alerts when the host or daemon dies. Its path is usually a token: prefer the "
       "environment variable to the flag",
       false, true},
      {"heartbeat_interval", "HEARTBEAT_INTERVAL", Kind::Dur, "60s", "KYV_HEARTBEAT_INTERVAL",
       "How often the heartbeat is sent"},
      {"session_max_age", "SESSION_MAX_AGE", Kind::Dur, "30d", "KYV_SESSION_MAX_AGE",
       "A browser session ends this long after sign-in"},
      {"session_idle", "SESSION_IDLE", Kind::Dur, "7d", "KYV_SESSION_IDLE",
       "A browser session ends after this long unused"},
      {"github_client_id", "GITHUB_CLIENT_ID", Kind::Text, nullptr, "KYV_GITHUB_CLIENT_ID",
       "GitHub OAuth app client id (secret: KYV_GITHUB_CLIENT_SECRET in the environment, or a secret of that "
       "name in the default org)"},
      {"github_url", "GITHUB_URL", Kind::Text, nullptr, "KYV_GITHUB_URL",
       "GitHub Enterprise Server: its web URL (default https://github.com)", true},
      {"github_api_url", "GITHUB_API_URL", Kind::Text, nullptr, "KYV_GITHUB_API_URL",
       "GitHub Enterprise Server: its API URL (default https://api.github.com)", true},
      {"google_client_id", "GOOGLE_CLIENT_ID", Kind::Text, nullptr, "KYV_GOOGLE_CLIENT_ID",
       "Google OAuth client id (secret: KYV_GOOGLE_CLIENT_SECRET, as for GitHub)"},
      {"oidc_issuer", "OIDC_ISSUER", Kind::Text, nullptr, "KYV_OIDC_ISSUER",
       "Generic OpenID Connect issuer (https://login.example.com)"},
      {"oidc_client_id", "OIDC_CLIENT_ID", Kind::Text, nullptr, "KYV_OIDC_CLIENT_ID",
       "Generic OIDC client id (secret: KYV_OIDC_CLIENT_SECRET, as for GitHub)"},
      {"oidc_name", "OIDC_NAME", Kind::Text, nullptr, "KYV_OIDC_NAME",
       "The generic OIDC button's label (default \"SSO\")"},
      {"open_signup", "OPEN_SIGNUP", Kind::Bool, "false", "KYV_OPEN_SIGNUP",
       "Let a verified provider email make an account without an invitation"},
      {"audit_retention", "AUDIT_RETENTION", Kind::Dur, "90d", "KYV_AUDIT_RETENTION",
       "How long the audit log keeps entries"},
      {"audit_all", "AUDIT_ALL", Kind::Bool, "false", "KYV_AUDIT_ALL",
       "Record read-only tool calls too (secret reads always are)"},
      {"reinitialise", "REINITIALISE", Kind::Bool, "false", nullptr,
       "When kyv.db and audit.db were both lost but secrets or org data remain: start with new ones over that "
       "data, first-run setup open to whoever completes it first (logged, and the new audit log's first row)"},
      {"history_retention", "HISTORY_RETENTION", Kind::Dur, "365d", "KYV_HISTORY_RETENTION",
       "How long the history keeps rows (controller and incus events)"},
      {"history_max_rows", "HISTORY_MAX_ROWS", Kind::Int, "5000000", "KYV_HISTORY_MAX_ROWS",
       "At most this many history rows; past it, the oldest go first"},
      {"ingress_http", "ADDR", Kind::Text, nullptr, "KYV_INGRESS_HTTP",
       "Ingress: serve stack domains over plain HTTP here (and redirect HTTPS domains), e.g. 0.0.0.0:80. Turns "
       "the ingress on"},
      {"ingress_https", "ADDR", Kind::Text, nullptr, "KYV_INGRESS_HTTPS",
       "Ingress: serve HTTPS domains here, e.g. 0.0.0.0:443. Turns the ingress on"},
      {"ingress_tunnels", "INGRESS_TUNNELS", Kind::Bool, "false", "KYV_INGRESS_TUNNELS",
       "Ingress: serve Cloudflare-tunnel orgs even without public listeners"},
      {"ingress_tunnel_port", "INGRESS_TUNNEL_PORT", Kind::Port, "8480", "KYV_INGRESS_TUNNEL_PORT",
       "The port each tunnel org's listener takes on its bridge address"},
      {"workspace_mcp_port", "WORKSPACE_MCP_PORT", Kind::Port, "8481", "KYV_WORKSPACE_MCP_PORT",
       "The port each org's workspace reaches kyv's MCP on, on its bridge address (docs/concepts/workspaces.md)"},
      {"workspace_pool", "WORKSPACE_POOL", Kind::Text, nullptr, "KYV_WORKSPACE_POOL",
       "The storage pool new workspace homes go in (an org's own setting wins); default: the org's default pool. "
       "Prefer a copy-on-write pool (zfs, btrfs): on `dir` every home snapshot is a full copy"},
      {"egress_pin", "NAME=IP", Kind::TextList, nullptr, "KYV_EGRESS_PINS",
       "Sandbox egress: connect to NAME at this address instead of resolving it, and allow it to be a private "
       "one: `NAME=IP[:PORT]`, comma-separated (docs/guides/egress.md)"},
      {"egress_ca", "FILE", Kind::PathList, nullptr, "KYV_EGRESS_CA",
       "Sandbox egress: PEM certificates to trust for the hosts a sandbox reaches, besides the system's (a "
       "private CA)"},
      {"allow_private_forges", "ALLOW_PRIVATE_FORGES", Kind::Bool, "false", "KYV_ALLOW_PRIVATE_FORGES",
       "Let git sources and forge APIs be on loopback, private and link-local addresses"},
      {"forge_ca", "FILE", Kind::PathList, nullptr, "KYV_FORGE_CA",
       "PEM certificates to trust for git over HTTPS and forge APIs, besides the system's"},
      {"release_url", "TOOL=URL", Kind::TextList, nullptr, "KYV_RELEASE_URLS",
       "Image builds: fetch a tool's releases (buildkit, railpack, nixpacks, mise, node, bun, uv, claude, omp, "
       "herdr) from this base URL instead of its publisher's, e.g. a mirror with the same layout: "
       "`TOOL=https://HOST/PATH`, comma-separated"},
      {"release_pin", "FILE=SHA256", Kind::TextList, nullptr, "KYV_RELEASE_PINS",
       "Image builds: the SHA-256 a downloaded release file must have, instead of the one its release's "
       "checksum file lists: `FILE=SHA256`, comma-separated"},
      {"ca_file", "FILE", Kind::PathList, nullptr, "KYV_CA_FILE",
       "PEM certificates of your own CA, trusted besides the built-in roots when kyv reaches your servers: SMTP "
       "relays, S3 backup destinations, monitors' HTTPS targets, template catalogs"},
      {"workspace_home_root", "DIR", Kind::Path, nullptr, "KYV_WORKSPACE_HOME_ROOT",
       "Make workspace homes host folders, `<DIR>/<org>/home`, bound into the workspace (the host backs them up, "
       "e.g. restic) instead of managed volumes. An org's home_kind setting can opt out"},
      {"preview_domain", "DOMAIN", Kind::Text, nullptr, "KYV_PREVIEW_DOMAIN",
       "A domain whose subdomains reach this listener (a wildcard DNS name through the tunnel): each published "
       "workspace port is previewed at its own origin under it, `https://<port>-<workspace>-<org>.DOMAIN`. "
       "`[http(s)://]DOMAIN[:PORT]`. Without it, previews work when kyv is reached on localhost (under "
       "`.localhost`)"},
      {"ingress_public_ip", "IP", Kind::Text, nullptr, "KYV_INGRESS_PUBLIC_IP",
       "The public IPv4 address `host: auto` names resolve to (sslip.io); default: the default route's source "
       "address, if it is public"},
      {"acme_ca", "ACME_CA", Kind::Text, "letsencrypt", "KYV_ACME_CA",
       "Who certificates come from: letsencrypt (default), letsencrypt-staging, internal (Caddy's own CA), or an "
       "ACME directory URL"},
      {"acme_email", "ACME_EMAIL", Kind::Text, nullptr, "KYV_ACME_EMAIL", "The ACME account's contact email"},
      {"caddy_bin", "CADDY_BIN", Kind::Path, nullptr, "KYV_CADDY_BIN",
       "A Caddy binary to run instead of the pinned release kyv downloads"},
      {"agent", "AGENT", Kind::Bool, "false", "KYV_AGENT",
       "Run as a server's agent for a control plane (`kyv server add` sets this up): no identity store or web "
       "UI, an mTLS listener instead"},
      {"agent_listen", "AGENT_LISTEN", Kind::Text, nullptr, "KYV_AGENT_LISTEN",
       "The agent's mTLS listener, e.g. 0.0.0.0:7443"},
      {"agent_tls", "AGENT_TLS", Kind::Path, nullptr, "KYV_AGENT_TLS",
       "The agent's TLS directory: ca.crt, tls.crt, tls.key"},
  };
  return table;
}

std::optional<std::string> text_value(std::string_view v) {
  if (!kyv_core::text::is_utf8(v)) return std::string("invalid UTF-8");
  return std::nullopt;
}

std::optional<std::string> path_value(std::string_view v) {
  if (v.empty()) return std::string("an empty path");
  return std::nullopt;
}

std::optional<bool> bool_word(std::string_view v) {
  std::string s = kyv_core::text::to_lower_ascii(v);
  if (s == "y" || s == "yes" || s == "t" || s == "true" || s == "on" || s == "1") return true;
  if (s == "n" || s == "no" || s == "f" || s == "false" || s == "off" || s == "0") return false;
  return std::nullopt;
}

std::optional<std::string> bool_value(std::string_view v) {
  if (!bool_word(v)) return std::string("expected a boolean word (true/false, yes/no, on/off, 1/0)");
  return std::nullopt;
}

std::optional<std::uint16_t> port_of(std::string_view v) {
  auto n = args::parse_whole(v, 65535);
  if (!n) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::string> port_value(std::string_view v) {
  if (!port_of(v)) return std::string("a port number from 0 to 65535");
  return std::nullopt;
}

std::optional<std::int64_t> int_of(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  auto n = args::parse_signed(v);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::string> int_value(std::string_view v) {
  if (!int_of(v)) return std::string("a whole number in the signed 64-bit range");
  return std::nullopt;
}

Arg make_arg(const Opt& o) {
  Arg a = o.kind == Kind::TextList || o.kind == Kind::PathList ? Arg::option(o.id).list().delimiter(',')
                                                               : Arg::option(o.id);
  std::string long_name = o.id;
  for (auto& c : long_name) if (c == '_') c = '-';
  a.long_name(long_name).value_name(o.value_name).help(o.help);
  if (o.default_text) a.default_value(o.default_text);
  if (o.env) a.env(o.env);
  if (o.secret_env) a.hide_env_value();
  if (o.hidden) a.hidden();
  switch (o.kind) {
    case Kind::Text:
    case Kind::TextList: a.value_parser(text_value); break;
    case Kind::Path:
    case Kind::PathList: a.value_parser(path_value); break;
    case Kind::Dur: a.value_parser(dur); break;
    case Kind::Bool: a.value_parser(bool_value).default_missing_value("true"); break;
    case Kind::Port: a.value_parser(port_value); break;
    case Kind::Int: a.value_parser(int_value); break;
  }
  return a;
}

Duration duration_of(const args::Matches& m, const char* id) {
  auto d = kyv_core::flex::parse_duration(m.get(id).value_or(""));
  return d ? *d : Duration{};
}

bool given(const args::Matches& m, const char* id) {
  auto src = m.source(id);
  return src && *src != args::Source::Default;
}

}  // namespace

args::Command command() {
  Command c("serve",
            "Run the stack daemon: keeps deployed stacks running, and serves MCP on a unix socket (for `kyv stack`) "
            "and on loopback HTTP (for remote agents behind Cloudflare Access)");
  for (const auto& o : options()) c.arg(make_arg(o));
  c.subcommand(
      Command("install",
              "Install (or update) `kyv serve` as a systemd user service and start it, first running `kyv host "
              "setup` through sudo on a host that has not had it. On macOS, where the daemon runs in the kyv "
              "machine, install a LaunchAgent that starts the machine at login instead")
          .arg(Arg::option("listen").value_name("LISTEN").value_parser(text_value).help(
              "The loopback address to serve on (default: the env file's, else 127.0.0.1:8092)"))
          .arg(Arg::option("machine").value_name("MACHINE").default_value("kyv").value_parser(text_value).help(
              "macOS: the machine the LaunchAgent starts"))
          .arg(Arg::flag("no_host_setup").long_name("no-host-setup").help(
              "Do not run `kyv host setup` (it needs sudo)")));
  return c;
}

ServeArgs read(const args::Matches& m) {
  if (!given(m, "agent") && (given(m, "agent_listen") || given(m, "agent_tls"))) {
    const char* which = given(m, "agent_listen") ? "--agent-listen <AGENT_LISTEN>" : "--agent-tls <AGENT_TLS>";
    static const args::Command serve_cmd = Command("kyv serve", "").subcommand(Command("install", ""));
    throw args::usage_error(serve_cmd, args::ErrorKind::MissingRequired,
                            fmt::format("the following required arguments were not provided:\n  --agent <AGENT>\n"
                                        "  (required by '{}')",
                                        which));
  }
  ServeArgs a;
  if (const std::string* sub = m.sub_name(); sub && *sub == "install") {
    const args::Matches& s = *m.sub_matches();
    a.action = Install{s.get("listen"), s.get("machine").value_or("kyv"), s.flag("no_host_setup")};
  }
  auto flag = [&](const char* id) { return bool_word(m.get(id).value_or("false")).value_or(false); };
  a.listen = m.list("listen");
  a.serve_socket = m.get("serve_socket");
  a.state_dir = m.get("state_dir");
  a.interval = duration_of(m, "interval");
  a.access_team_domain = m.get("access_team_domain");
  a.access_aud = m.get("access_aud");
  a.allow_unauthenticated = flag("allow_unauthenticated");
  a.allow_tools = m.get("allow_tools").value_or("");
  a.deny_tools = m.get("deny_tools").value_or("");
  a.bind_root = m.list("bind_root");
  a.publish_address = m.list("publish_address");
  a.allow_privileged = flag("allow_privileged");
  a.allow_raw = flag("allow_raw");
  a.any_instance = flag("any_instance");
  a.superadmin_tailnet = m.get("superadmin_tailnet");
  a.superadmin_access = m.get("superadmin_access");
  a.dev_superadmin = m.get("dev_superadmin");
  a.public_url = m.get("public_url");
  a.heartbeat_url = m.get("heartbeat_url");
  a.heartbeat_interval = duration_of(m, "heartbeat_interval");
  a.session_max_age = duration_of(m, "session_max_age");
  a.session_idle = duration_of(m, "session_idle");
  a.oauth.github_client_id = m.get("github_client_id");
  a.oauth.github_url = m.get("github_url");
  a.oauth.github_api_url = m.get("github_api_url");
  a.oauth.google_client_id = m.get("google_client_id");
  a.oauth.oidc_issuer = m.get("oidc_issuer");
  a.oauth.oidc_client_id = m.get("oidc_client_id");
  a.oauth.oidc_name = m.get("oidc_name");
  a.open_signup = flag("open_signup");
  a.audit_retention = duration_of(m, "audit_retention");
  a.audit_all = flag("audit_all");
  a.reinitialise = flag("reinitialise");
  a.history_retention = duration_of(m, "history_retention");
  a.history_max_rows = int_of(m.get("history_max_rows").value_or("0")).value_or(0);
  a.ingress_http = m.get("ingress_http");
  a.ingress_https = m.get("ingress_https");
  a.ingress_tunnels = flag("ingress_tunnels");
  a.ingress_tunnel_port = port_of(m.get("ingress_tunnel_port").value_or("0")).value_or(0);
  a.workspace_mcp_port = port_of(m.get("workspace_mcp_port").value_or("0")).value_or(0);
  a.workspace_pool = m.get("workspace_pool");
  a.egress_pin = m.list("egress_pin");
  a.egress_ca = m.list("egress_ca");
  a.allow_private_forges = flag("allow_private_forges");
  a.forge_ca = m.list("forge_ca");
  a.release_url = m.list("release_url");
  a.release_pin = m.list("release_pin");
  a.ca_file = m.list("ca_file");
  a.workspace_home_root = m.get("workspace_home_root");
  a.preview_domain = m.get("preview_domain");
  a.ingress_public_ip = m.get("ingress_public_ip");
  a.acme_ca = m.get("acme_ca").value_or("letsencrypt");
  a.acme_email = m.get("acme_email");
  a.caddy_bin = m.get("caddy_bin");
  a.agent = flag("agent");
  a.agent_listen = m.get("agent_listen");
  a.agent_tls = m.get("agent_tls");
  return a;
}

namespace {

std::string_view trimmed(const std::string& s) { return kyv_core::text::trim(s); }

bool blank(const std::optional<std::string>& v) { return !v || trimmed(*v).empty(); }

std::vector<std::string> split_trimmed(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t at = text.find(',', start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    piece = kyv_core::text::trim(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::optional<kyv_core::net::SocketAddr> listener(const char* flag, const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::string v = value->front() == ':' ? "0.0.0.0" + *value : *value;
  auto addr = kyv_core::ingress::config::parse_socket_addr(v);
  if (!addr) {
    throw Error::invalid(fmt::format("{} {}: want IP:PORT, e.g. 0.0.0.0:443", flag, kyv_core::text::quote(v)));
  }
  return addr;
}

daemon::Heartbeat heartbeat(const std::string& url, Duration interval) {
  if (auto target = kyv_core::net::parse_url(url); !target) {
    throw Error::invalid(fmt::format("--heartbeat-url: {}", target.error()));
  }
  bool in_range = interval.secs >= 10 && (interval.secs < 3600 || (interval.secs == 3600 && interval.nanos == 0));
  if (!in_range) throw Error::invalid("--heartbeat-interval: 10s to 1h");
  return {std::string(trimmed(url)), interval};
}

}  // namespace

Services default_services() {
  Services s;
  s.getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.detect_public_ip = [] { return kyv_core::ingress::config::detect_public_ip(); };
  s.host_is_set_up = [] { return host::host_is_set_up(); };
  s.host_setup_with_sudo = [] { host::host_setup_with_sudo(); };
  s.install_user_service = [](const std::optional<std::string>& listen) {
    return kyv_server::server::service::install_user_service({listen, std::nullopt, serve_state_dir()});
  };
  s.run_daemon = [](const daemon::ServeConfig& c) {
    kyv_core::client::Client client;
    client.socket = c.incus_socket ? *c.incus_socket : kyv_core::client::Client::default_socket();
    daemon::serve(std::move(client), c);
  };
  return s;
}

std::optional<daemon::IngressConfig> ingress_config(const ServeArgs& a, const Services& s) {
  auto http = listener("--ingress-http", a.ingress_http);
  auto https = listener("--ingress-https", a.ingress_https);
  if (!http && !https && !a.ingress_tunnels) return std::nullopt;
  auto c = daemon::IngressConfig::defaults();
  if (a.ingress_public_ip && !a.ingress_public_ip->empty()) {
    auto ip = kyv_core::net::parse_ip(*a.ingress_public_ip);
    if (!ip) {
      throw Error::invalid(
          fmt::format("--ingress-public-ip {}: not an IP address", kyv_core::text::quote(*a.ingress_public_ip)));
    }
    c.public_ip = *ip;
  } else {
    c.public_ip = s.detect_public_ip();
  }
  c.ca = daemon::Ca::parse(a.acme_ca);
  if (a.acme_email && !a.acme_email->empty()) c.acme_email = a.acme_email;
  if (a.caddy_bin) c.caddy_bin = *a.caddy_bin;
  c.http = http;
  c.https = https;
  c.tunnel_port = a.ingress_tunnel_port;
  return c;
}

daemon::ServeConfig fold(const ServeArgs& a, const Services& s) {
  if (s.getenv("KYV_DEV_WEAK_PASSWORDS")) {
    throw Error::invalid("KYV_DEV_WEAK_PASSWORDS works only in debug builds: unset it");
  }
  daemon::ServeConfig c;
  const auto& t = a.access_team_domain;
  const auto& aud = a.access_aud;
  if (t && aud && !t->empty() && !aud->empty()) {
    c.access = daemon::AccessPair{*t, *aud};
  } else if ((!t && aud && !aud->empty()) || (!aud && t && !t->empty())) {
    throw Error::invalid("Cloudflare Access needs both CF_ACCESS_TEAM_DOMAIN and CF_ACCESS_AUD");
  }

  for (const auto& l : a.listen) {
    std::string_view v = trimmed(l);
    if (!v.empty()) c.listen.emplace_back(v);
  }
  if (a.serve_socket) c.socket = *a.serve_socket;
  c.tools = {split_trimmed(a.allow_tools), split_trimmed(a.deny_tools)};
  c.remote = {a.bind_root, a.publish_address, a.allow_privileged, a.allow_raw, a.any_instance};
  if (a.state_dir) c.state_dir = *a.state_dir;

  if (a.public_url && !a.public_url->empty()) c.public_url = a.public_url;
  c.oauth = a.oauth.secrets_from_env();

  if (!blank(a.workspace_pool)) c.workspace_pool = a.workspace_pool;
  if (!blank(a.preview_domain)) c.preview_domain = std::string(trimmed(*a.preview_domain));
  if (a.workspace_home_root && !a.workspace_home_root->empty()) {
    if (a.workspace_home_root->front() != '/') {
      throw Error::invalid(fmt::format("--workspace-home-root {}: an absolute path", *a.workspace_home_root));
    }
    c.workspace_home_root = a.workspace_home_root;
  }
  c.ingress = ingress_config(a, s);
  if (a.agent && a.agent_listen && a.agent_tls) c.agent = daemon::AgentConfig{*a.agent_listen, *a.agent_tls};
  c.superadmin_tailnet = a.superadmin_tailnet;
  c.superadmin_access = a.superadmin_access;
  if (!blank(a.dev_superadmin)) throw Error::invalid("KYV_DEV_SUPERADMIN works only in debug builds: unset it");
  if (!blank(a.heartbeat_url)) c.heartbeat = heartbeat(*a.heartbeat_url, a.heartbeat_interval);

  c.interval = a.interval;
  c.accounts.session_max_age = a.session_max_age;
  c.accounts.session_idle = a.session_idle;
  c.audit_retention = a.audit_retention;
  c.history_retention = a.history_retention;
  c.history_max_rows = a.history_max_rows;
  c.workspace_mcp_port = a.workspace_mcp_port;
  c.allow_unauthenticated = a.allow_unauthenticated;
  c.open_signup = a.open_signup;
  c.audit_all = a.audit_all;
  c.reinitialise = a.reinitialise;
  c.egress_pins = a.egress_pin;
  c.egress_ca = a.egress_ca;
  c.allow_private_forges = a.allow_private_forges;
  c.forge_ca = a.forge_ca;
  c.releases = kyv_apps::build::Releases::parse(a.release_url, a.release_pin);
  c.ca_file = a.ca_file;
  c.key_sources = kyv_core::secrets::keys::KeySources::from_env();
  c.secrets_config = kyv_core::secrets::keys::SecretsConfig::default_path();
  return c;
}

namespace {

int install(const Install& opts, const Services& s) {
  if (s.host_is_set_up()) {
    std::printf("host setup: done before (`sudo kyv host setup` redoes it)\n");
  } else if (!opts.no_host_setup) {
    s.host_setup_with_sudo();
  }
  InstalledService r = s.install_user_service(opts.listen);
  std::printf("installed %s (runs %s)\n", r.unit.c_str(), r.exe.c_str());
  std::printf("settings: %s\n", r.env_file.c_str());
  std::printf("healthy at %s\n", r.health_url.c_str());
  if (r.credential) std::printf("secrets key: systemd credential %s\n", r.credential->c_str());
  for (const auto& n : r.notes) std::printf("note: %s\n", n.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int serve(const Global& g, const ServeArgs& a, const Services& s) {
  if (a.action) return install(std::get<Install>(*a.action), s);
  daemon::ServeConfig config = fold(a, s);
  if (g.socket) config.incus_socket = *g.socket;
  s.run_daemon(config);
  return 0;
}

}  // namespace kyv::serve
