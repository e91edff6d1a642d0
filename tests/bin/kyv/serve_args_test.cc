#include "kyv/serve.h"

#include <cstdio>
#include <map>

#include <gtest/gtest.h>

#include "kyv/cli.h"
#include "kyv_core/error.h"

namespace kyv::serve {
namespace {

using Env = std::map<std::string, std::string>;
using kyv_core::error::Error;

std::function<std::optional<std::string>(const std::string&)> getenv_of(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

ServeArgs parse(std::vector<std::string> words, const Env& env = {}) {
  words.insert(words.begin(), {"kyv", "serve"});
  args::Matches m = args::parse(Cli::command(), words, getenv_of(env));
  return read(*m.sub_matches());
}

// The usage error a command line gets, or "" when it parses.
std::string refusal(std::vector<std::string> words, const Env& env = {}) {
  try {
    parse(std::move(words), env);
  } catch (const args::ParseError& e) {
    EXPECT_EQ(e.exit_code(), 2) << e.text;
    return e.text;
  }
  return "";
}

Duration secs(std::uint64_t s, std::uint32_t nanos = 0) { return Duration{s, nanos}; }

TEST(ServeGrammar, OptionsInOrderWithTheirNamesVariablesAndDefaults) {
  const struct {
    const char* long_name;
    const char* value_name;
    const char* env;  // "" for none
    const char* def;  // nullptr for none
    bool hidden;
  } want[] = {
      {"listen", "LISTEN", "KYV_SERVE_LISTEN", nullptr, false},
      {"serve-socket", "SERVE_SOCKET", "KYV_SERVE_SOCKET", nullptr, false},
      {"state-dir", "STATE_DIR", "KYV_SERVE_STATE_DIR", nullptr, false},
      {"interval", "INTERVAL", "", "5s", false},
      {"access-team-domain", "ACCESS_TEAM_DOMAIN", "CF_ACCESS_TEAM_DOMAIN", nullptr, false},
      {"access-aud", "ACCESS_AUD", "CF_ACCESS_AUD", nullptr, false},
      {"allow-unauthenticated", "ALLOW_UNAUTHENTICATED", "KYV_SERVE_ALLOW_UNAUTHENTICATED", "false", false},
      {"allow-tools", "ALLOW_TOOLS", "KYV_SERVE_ALLOW_TOOLS", "", false},
      {"deny-tools", "DENY_TOOLS", "KYV_SERVE_DENY_TOOLS", "", false},
      {"bind-root", "BIND_ROOT", "KYV_SERVE_BIND_ROOTS", nullptr, false},
      {"publish-address", "PUBLISH_ADDRESS", "KYV_SERVE_PUBLISH_ADDRESSES", nullptr, false},
      {"allow-privileged", "ALLOW_PRIVILEGED", "KYV_SERVE_ALLOW_PRIVILEGED", "false", false},
      {"allow-raw", "ALLOW_RAW", "KYV_SERVE_ALLOW_RAW", "false", false},
      {"any-instance", "ANY_INSTANCE", "KYV_SERVE_ANY_INSTANCE", "false", false},
      {"superadmin-tailnet", "LIST", "KYV_SUPERADMIN_TAILNET", nullptr, false},
      {"superadmin-access", "LIST", "KYV_SUPERADMIN_ACCESS", nullptr, false},
      {"dev-superadmin", "EMAIL", "KYV_DEV_SUPERADMIN", nullptr, true},
      {"public-url", "PUBLIC_URL", "KYV_PUBLIC_URL", nullptr, false},
      {"heartbeat-url", "HEARTBEAT_URL", "KYV_HEARTBEAT_URL", nullptr, false},
      {"heartbeat-interval", "HEARTBEAT_INTERVAL", "KYV_HEARTBEAT_INTERVAL", "60s", false},
      {"session-max-age", "SESSION_MAX_AGE", "KYV_SESSION_MAX_AGE", "30d", false},
      {"session-idle", "SESSION_IDLE", "KYV_SESSION_IDLE", "7d", false},
      {"github-client-id", "GITHUB_CLIENT_ID", "KYV_GITHUB_CLIENT_ID", nullptr, false},
      {"github-url", "GITHUB_URL", "KYV_GITHUB_URL", nullptr, true},
      {"github-api-url", "GITHUB_API_URL", "KYV_GITHUB_API_URL", nullptr, true},
      {"google-client-id", "GOOGLE_CLIENT_ID", "KYV_GOOGLE_CLIENT_ID", nullptr, false},
      {"oidc-issuer", "OIDC_ISSUER", "KYV_OIDC_ISSUER", nullptr, false},
      {"oidc-client-id", "OIDC_CLIENT_ID", "KYV_OIDC_CLIENT_ID", nullptr, false},
      {"oidc-name", "OIDC_NAME", "KYV_OIDC_NAME", nullptr, false},
      {"open-signup", "OPEN_SIGNUP", "KYV_OPEN_SIGNUP", "false", false},
      {"audit-retention", "AUDIT_RETENTION", "KYV_AUDIT_RETENTION", "90d", false},
      {"audit-all", "AUDIT_ALL", "KYV_AUDIT_ALL", "false", false},
      {"reinitialise", "REINITIALISE", "", "false", false},
      {"history-retention", "HISTORY_RETENTION", "KYV_HISTORY_RETENTION", "365d", false},
      {"history-max-rows", "HISTORY_MAX_ROWS", "KYV_HISTORY_MAX_ROWS", "5000000", false},
      {"ingress-http", "ADDR", "KYV_INGRESS_HTTP", nullptr, false},
      {"ingress-https", "ADDR", "KYV_INGRESS_HTTPS", nullptr, false},
      {"ingress-tunnels", "INGRESS_TUNNELS", "KYV_INGRESS_TUNNELS", "false", false},
      {"ingress-tunnel-port", "INGRESS_TUNNEL_PORT", "KYV_INGRESS_TUNNEL_PORT", "8480", false},
      {"workspace-mcp-port", "WORKSPACE_MCP_PORT", "KYV_WORKSPACE_MCP_PORT", "8481", false},
      {"workspace-pool", "WORKSPACE_POOL", "KYV_WORKSPACE_POOL", nullptr, false},
      {"egress-pin", "NAME=IP", "KYV_EGRESS_PINS", nullptr, false},
      {"egress-ca", "FILE", "KYV_EGRESS_CA", nullptr, false},
      {"allow-private-forges", "ALLOW_PRIVATE_FORGES", "KYV_ALLOW_PRIVATE_FORGES", "false", false},
      {"forge-ca", "FILE", "KYV_FORGE_CA", nullptr, false},
      {"release-url", "TOOL=URL", "KYV_RELEASE_URLS", nullptr, false},
      {"release-pin", "FILE=SHA256", "KYV_RELEASE_PINS", nullptr, false},
      {"ca-file", "FILE", "KYV_CA_FILE", nullptr, false},
      {"workspace-home-root", "DIR", "KYV_WORKSPACE_HOME_ROOT", nullptr, false},
      {"preview-domain", "DOMAIN", "KYV_PREVIEW_DOMAIN", nullptr, false},
      {"ingress-public-ip", "IP", "KYV_INGRESS_PUBLIC_IP", nullptr, false},
      {"acme-ca", "ACME_CA", "KYV_ACME_CA", "letsencrypt", false},
      {"acme-email", "ACME_EMAIL", "KYV_ACME_EMAIL", nullptr, false},
      {"caddy-bin", "CADDY_BIN", "KYV_CADDY_BIN", nullptr, false},
      {"agent", "AGENT", "KYV_AGENT", "false", false},
      {"agent-listen", "AGENT_LISTEN", "KYV_AGENT_LISTEN", nullptr, false},
      {"agent-tls", "AGENT_TLS", "KYV_AGENT_TLS", nullptr, false},
  };
  const args::Command* serve = Cli::command().find_subcommand("serve");
  ASSERT_NE(serve, nullptr);
  const auto& got = serve->args();
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& a = got[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.long_name);
    EXPECT_EQ(a.long_name(), w.long_name);
    EXPECT_EQ(a.value_name(), w.value_name);
    EXPECT_EQ(a.env_name(), w.env);
    EXPECT_EQ(a.default_val(), w.def ? std::optional<std::string>(w.def) : std::nullopt);
    EXPECT_EQ(a.is_hidden(), w.hidden);
    EXPECT_EQ(a.short_name(), 0);
    EXPECT_FALSE(a.is_global());
    EXPECT_FALSE(a.is_positional());
    EXPECT_TRUE(a.hidden_aliases().empty());
  }

  const args::Command* install = serve->find_subcommand("install");
  ASSERT_NE(install, nullptr);
  ASSERT_EQ(install->args().size(), 3u);
  EXPECT_EQ(install->args()[0].long_name(), "listen");
  EXPECT_EQ(install->args()[1].default_val(), "kyv");
  EXPECT_EQ(install->args()[2].kind(), args::ArgKind::Flag);
  for (const auto& a : install->args()) EXPECT_EQ(a.env_name(), "");
}

TEST(ServeGrammar, HelpWordForWordWithVariablesButNoCredential) {
  const Env env = {{"KYV_HEARTBEAT_URL", "https://hc.example/ping/SECRET-TOKEN"}, {"KYV_SERVE_LISTEN", "127.0.0.1:8092"}};
  const std::string help = args::render_help(Cli::command(), {"kyv", "serve"}, true, getenv_of(env));
  for (const char* text : {
           "Addresses for remote MCP (`/mcp`), the web UI and `/healthz` (comma-separated): loopback, or a tailnet "
           "address with --superadmin-tailnet [env: KYV_SERVE_LISTEN=127.0.0.1:8092]",
           "Tools hidden from remote callers (wins over --allow-tools) [default: ] [env: KYV_SERVE_DENY_TOOLS=]",
           "The generic OIDC button's label (default \"SSO\")",
           "How often each service is reconciled and health-checked [default: 5s]\n",
           "[env: KYV_HEARTBEAT_URL]",
           "The agent's TLS directory: ca.crt, tls.crt, tls.key",
           "Sandbox egress: connect to NAME at this address instead of resolving it, and allow it to be a private "
           "one: `NAME=IP[:PORT]`, comma-separated (docs/guides/egress.md)",
       }) {
    EXPECT_NE(help.find(text), std::string::npos) << text << "\n---\n" << help;
  }
  EXPECT_EQ(help.find("SECRET-TOKEN"), std::string::npos);
  for (const char* hidden : {"--dev-superadmin", "--github-url", "--github-api-url"}) {
    EXPECT_EQ(help.find(hidden), std::string::npos) << hidden;
  }
  const std::string install = args::render_help(Cli::command(), {"kyv", "serve", "install"}, true);
  EXPECT_NE(install.find("Do not run `kyv host setup` (it needs sudo)"), std::string::npos) << install;
}

TEST(ServeGrammar, DefaultsWithNothingGiven) {
  ServeArgs a = parse({});
  EXPECT_FALSE(a.action);
  EXPECT_TRUE(a.listen.empty());
  EXPECT_FALSE(a.serve_socket);
  EXPECT_FALSE(a.state_dir);
  EXPECT_EQ(a.interval, secs(5));
  EXPECT_EQ(a.allow_tools, "");
  EXPECT_EQ(a.deny_tools, "");
  for (bool b : {a.allow_unauthenticated, a.allow_privileged, a.allow_raw, a.any_instance, a.open_signup,
                 a.audit_all, a.reinitialise, a.ingress_tunnels, a.agent}) {
    EXPECT_FALSE(b);
  }
  EXPECT_EQ(a.heartbeat_interval, secs(60));
  EXPECT_EQ(a.session_max_age, secs(30 * 86400));
  EXPECT_EQ(a.session_idle, secs(7 * 86400));
  EXPECT_EQ(a.audit_retention, secs(90 * 86400));
  EXPECT_EQ(a.history_retention, secs(365 * 86400));
  EXPECT_EQ(a.history_max_rows, 5000000);
  EXPECT_EQ(a.ingress_tunnel_port, 8480);
  EXPECT_EQ(a.workspace_mcp_port, 8481);
  EXPECT_EQ(a.acme_ca, "letsencrypt");
}

TEST(ServeGrammar, ListsSplitAtCommasAndReplaceTheirVariable) {
  const Env env = {{"KYV_SERVE_LISTEN", "x,y"}};
  EXPECT_EQ(parse({"--listen", "a,b", "--listen", "c"}).listen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parse({"--listen", "a,b", "--listen=c"}, env).listen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parse({}, env).listen, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(parse({"--listen", "a,,b"}).listen, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(parse({}, {{"KYV_EGRESS_PINS", "db=10.0.0.5:5432,api=10.0.0.6"}}).egress_pin,
            (std::vector<std::string>{"db=10.0.0.5:5432", "api=10.0.0.6"}));
  EXPECT_NE(refusal({"--bind-root", "/srv/a,,/srv/b"}), "");
  EXPECT_EQ(parse({"--deny-tools", ""}).deny_tools, "");
  // Single text values keep their commas.
  EXPECT_EQ(parse({"--allow-tools", "a, b"}).allow_tools, "a, b");
}

TEST(ServeGrammar, ValueKinds) {
  const struct {
    std::vector<std::string> words;
    Env env;
    std::function<bool(const ServeArgs&)> holds;  // nullptr: refused
  } cases[] = {
      {{"--agent"}, {}, [](const ServeArgs& a) { return a.agent; }},
      {{"--agent=off"}, {}, [](const ServeArgs& a) { return !a.agent; }},
      {{"--agent=YES"}, {}, [](const ServeArgs& a) { return a.agent; }},
      {{}, {{"KYV_AGENT", "1"}}, [](const ServeArgs& a) { return a.agent; }},
      {{"--agent=maybe"}, {}, nullptr},
      {{"--agent", "false"}, {}, nullptr},
      {{}, {{"KYV_AUDIT_ALL", "sometimes"}}, nullptr},
      {{"--interval", "90"}, {}, [](const ServeArgs& a) { return a.interval == secs(90); }},
      {{"--interval", "1.5m"}, {}, [](const ServeArgs& a) { return a.interval == secs(90); }},
      {{"--interval", "250ms"}, {}, [](const ServeArgs& a) { return a.interval == secs(0, 250000000); }},
      {{"--interval", "5w"}, {}, nullptr},
      {{"--interval=-5s"}, {}, nullptr},
      {{"--interval", "99999999999999999999999d"}, {}, nullptr},
      {{"--ingress-tunnel-port", "65535"}, {}, [](const ServeArgs& a) { return a.ingress_tunnel_port == 65535; }},
      {{"--ingress-tunnel-port", "0"}, {}, [](const ServeArgs& a) { return a.ingress_tunnel_port == 0; }},
      {{"--ingress-tunnel-port", "65536"}, {}, nullptr},
      {{"--ingress-tunnel-port=-1"}, {}, nullptr},
      {{}, {{"KYV_WORKSPACE_MCP_PORT", "http"}}, nullptr},
      {{"--history-max-rows=-3"}, {}, [](const ServeArgs& a) { return a.history_max_rows == -3; }},
      {{"--history-max-rows", "9223372036854775807"}, {},
       [](const ServeArgs& a) { return a.history_max_rows == INT64_MAX; }},
      {{"--history-max-rows", "9223372036854775808"}, {}, nullptr},
      {{"--serve-socket", ""}, {}, nullptr},
      {{"--heartbeat-interval", "5s"}, {}, [](const ServeArgs& a) { return a.heartbeat_interval == secs(5); }},
      {{"--dev-superadmin", "a@b.c", "--github-url", "u", "--github-api-url", "v"}, {},
       [](const ServeArgs& a) { return a.dev_superadmin == "a@b.c" && a.oauth.github_url == "u" && a.oauth.github_api_url == "v"; }},
      {{"--interval", "1s", "--interval", "2s"}, {}, nullptr},
      {{"--no-such-option"}, {}, nullptr},
      {{"uninstall"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown);
    if (!c.holds) {
      EXPECT_NE(refusal(c.words, c.env), "");
      continue;
    }
    try {
      EXPECT_TRUE(c.holds(parse(c.words, c.env)));
    } catch (const args::ParseError& e) {
      ADD_FAILURE() << e.text;
    }
  }
}

TEST(ServeGrammar, AgentListenerAndTlsRequireAgent) {
  EXPECT_NE(refusal({"--agent-listen", "0.0.0.0:7443"}).find("--agent"), std::string::npos);
  EXPECT_NE(refusal({}, {{"KYV_AGENT_LISTEN", "0.0.0.0:7443"}}), "");
  EXPECT_NE(refusal({"--agent-tls", "/etc/kyv/agent"}), "");
  EXPECT_EQ(refusal({"--agent", "--agent-listen", "0.0.0.0:7443"}), "");
  EXPECT_EQ(refusal({"--agent=false", "--agent-listen", "0.0.0.0:7443"}), "");
  EXPECT_EQ(refusal({"--agent-listen", "0.0.0.0:7443"}, {{"KYV_AGENT", "true"}}), "");
}

TEST(ServeGrammar, InstallSubcommand) {
  ServeArgs a = parse({"install"});
  ASSERT_TRUE(a.action);
  const auto& i = std::get<Install>(*a.action);
  EXPECT_FALSE(i.listen);
  EXPECT_EQ(i.machine, "kyv");
  EXPECT_FALSE(i.no_host_setup);

  a = parse({"--listen", "a,b", "install", "--no-host-setup", "--listen", "127.0.0.1:9000"},
            {{"KYV_SERVE_LISTEN", "z"}});
  const auto& j = std::get<Install>(*a.action);
  EXPECT_EQ(j.listen, "127.0.0.1:9000");
  EXPECT_TRUE(j.no_host_setup);
  EXPECT_EQ(a.listen, (std::vector<std::string>{"a", "b"}));
  // One value, no splitting.
  EXPECT_EQ(std::get<Install>(*parse({"install", "--listen", "a,b"}).action).listen, "a,b");
  EXPECT_NE(refusal({"install", "--no-host-setup=true"}), "");
}

// ---- the handler's checks ----

struct Stubs {
  Env env;
  std::optional<kyv_core::net::IpAddr> public_ip = kyv_core::net::parse_ip("203.0.113.7");
  int detected = 0;
  Services services() {
    Services s;
    s.getenv = getenv_of(env);
    s.detect_public_ip = [this] {
      ++detected;
      return public_ip;
    };
    s.host_is_set_up = [] { return false; };
    s.host_setup_with_sudo = [] {};
    s.install_user_service = [](const std::optional<std::string>&) { return InstalledService{}; };
    s.run_daemon = [](const kyv_daemon::daemon::ServeConfig&) {};
    return s;
  }
};

std::string fold_error(const std::vector<std::string>& words, const Env& parse_env = {}, Env run_env = {}) {
  Stubs stubs{std::move(run_env)};
  try {
    fold(parse(words, parse_env), stubs.services());
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid) << e.message();
    return e.message();
  }
  return "";
}

TEST(ServeHandler, RefusalsAndTheirMessages) {
  const struct {
    std::vector<std::string> words;
    Env parse_env;
    Env run_env;
    std::string message;  // "" for none
  } cases[] = {
      {{}, {}, {{"KYV_DEV_WEAK_PASSWORDS", "1"}}, "KYV_DEV_WEAK_PASSWORDS works only in debug builds: unset it"},
      // Checked first, before any option.
      {{"--workspace-home-root", "rel"}, {}, {{"KYV_DEV_WEAK_PASSWORDS", ""}},
       "KYV_DEV_WEAK_PASSWORDS works only in debug builds: unset it"},
      {{}, {{"CF_ACCESS_TEAM_DOMAIN", "team"}}, {},
       "Cloudflare Access needs both CF_ACCESS_TEAM_DOMAIN and CF_ACCESS_AUD"},
      {{"--access-aud", "aud"}, {}, {}, "Cloudflare Access needs both CF_ACCESS_TEAM_DOMAIN and CF_ACCESS_AUD"},
      {{"--access-team-domain", "team", "--access-aud", ""}, {}, {}, ""},
      {{"--access-team-domain", ""}, {}, {}, ""},
      {{"--workspace-home-root", "srv/homes"}, {}, {}, "--workspace-home-root srv/homes: an absolute path"},
      {{"--ingress-http", "localhost:80"}, {}, {}, "--ingress-http \"localhost:80\": want IP:PORT, e.g. 0.0.0.0:443"},
      {{"--ingress-https", ":x"}, {}, {}, "--ingress-https \"0.0.0.0:x\": want IP:PORT, e.g. 0.0.0.0:443"},
      {{"--ingress-https", ":443", "--ingress-public-ip", " 1.2.3.4"}, {}, {},
       "--ingress-public-ip \" 1.2.3.4\": not an IP address"},
      {{"--ingress-tunnels", "--acme-ca", "Internal"}, {}, {},
       "--acme-ca \"Internal\": letsencrypt, letsencrypt-staging, internal, or an https:// ACME directory URL"},
      {{"--ingress-tunnels", "--acme-ca", "ftp://ca"}, {}, {},
       "--acme-ca \"ftp://ca\": letsencrypt, letsencrypt-staging, internal, or an https:// ACME directory URL"},
      // With the ingress off, its address and authority are not looked at.
      {{"--ingress-public-ip", "nope", "--acme-ca", "nope"}, {}, {}, ""},
      {{"--dev-superadmin", "dev@example.com"}, {}, {}, "KYV_DEV_SUPERADMIN works only in debug builds: unset it"},
      {{"--dev-superadmin", "  "}, {}, {}, ""},
      {{"--heartbeat-url", "   ", "--heartbeat-interval", "5s"}, {}, {}, ""},
      {{"--heartbeat-url", "https://hc.example/ping/x", "--heartbeat-interval", "5s"}, {}, {},
       "--heartbeat-interval: 10s to 1h"},
      {{"--heartbeat-url", "https://hc.example/ping/x", "--heartbeat-interval", "3600.5s"}, {}, {},
       "--heartbeat-interval: 10s to 1h"},
      {{"--heartbeat-url", "https://hc.example/ping/x", "--heartbeat-interval", "1h"}, {}, {}, ""},
      {{"--heartbeat-url", "https://hc.example/ping/x", "--heartbeat-interval", "10s"}, {}, {}, ""},
      // Earlier checks win over later ones.
      {{"--workspace-home-root", "rel", "--ingress-http", "bad"}, {}, {},
       "--workspace-home-root rel: an absolute path"},
      {{"--ingress-http", "bad", "--dev-superadmin", "x"}, {}, {},
       "--ingress-http \"bad\": want IP:PORT, e.g. 0.0.0.0:443"},
      {{"--release-url", "mise=https://mirror.example/mise/"}, {}, {}, ""},
      {{"--release-url", "mise"}, {}, {}, "--release-url \"mise\": want TOOL=https://HOST/PATH"},
      {{"--release-url", "node=https://mirror.example/node/"}, {}, {}, ""},
      {{"--release-url", "deno=https://mirror.example"}, {}, {},
       "--release-url \"deno=https://mirror.example\": no tool \"deno\" (buildkit, railpack, nixpacks, mise, node, "
       "bun, uv, claude, omp, herdr)"},
      {{"--release-url", "mise=http://mirror.example"}, {}, {},
       "--release-url \"mise=http://mirror.example\": the URL is https://HOST[/PATH], without spaces"},
      {{"--release-pin", "a.tar.gz=" + std::string(63, 'a')}, {}, {},
       "--release-pin \"a.tar.gz=" + std::string(63, 'a') + "\": the SHA-256 is 64 hex digits"},
      {{"--release-pin", "=" + std::string(64, 'a')}, {}, {},
       "--release-pin \"=" + std::string(64, 'a') + "\": no file name"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(fold_error(c.words, c.parse_env, c.run_env), c.message);
  }
  EXPECT_EQ(fold_error({"--heartbeat-url", "ftp://hc.example/x"}).rfind("--heartbeat-url: ", 0), 0u);
}

TEST(ServeHandler, FoldsTheValues) {
  Stubs stubs;
  auto c = fold(parse({"--listen", " 127.0.0.1:8092 , ", "--allow-tools", " a ,b,, c", "--access-team-domain", "t",
                       "--access-aud", "aud", "--public-url", "", "--workspace-pool", "  ", "--preview-domain",
                       " Dev.Example.com ", "--agent", "--agent-tls", "/etc/agent"}),
                stubs.services());
  EXPECT_EQ(c.listen, std::vector<std::string>{"127.0.0.1:8092"});
  EXPECT_EQ(c.tools.allow, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(c.tools.deny.empty());
  ASSERT_TRUE(c.access);
  EXPECT_EQ(c.access->aud, "aud");
  EXPECT_FALSE(c.public_url);
  EXPECT_FALSE(c.workspace_pool);
  EXPECT_EQ(c.preview_domain, "Dev.Example.com");
  EXPECT_FALSE(c.agent);  // no --agent-listen: a normal daemon
  EXPECT_FALSE(c.ingress);
  EXPECT_EQ(stubs.detected, 0);
  EXPECT_EQ(c.accounts.invitation_secs, 604800u);
  EXPECT_EQ(c.accounts.argon2_memory_kib, 19456u);

  auto ingress = fold(parse({"--ingress-https", ":443", "--acme-email", ""}), stubs.services()).ingress;
  ASSERT_TRUE(ingress);
  ASSERT_TRUE(ingress->https);
  EXPECT_EQ(kyv_core::net::to_string(*ingress->https), "0.0.0.0:443");
  EXPECT_FALSE(ingress->http);
  EXPECT_FALSE(ingress->acme_email);
  EXPECT_EQ(ingress->public_ip, kyv_core::net::parse_ip("203.0.113.7"));
  EXPECT_EQ(ingress->ca, kyv_core::ingress::Ca::acme(kyv_core::ingress::config::kLetsEncrypt));
  EXPECT_EQ(ingress->tunnel_port, 8480);
  EXPECT_EQ(ingress->cloudflare_api, "https://api.cloudflare.com/client/v4");
  EXPECT_EQ(stubs.detected, 1);

  auto tunnels = fold(parse({"--ingress-tunnels", "--ingress-public-ip", "2001:db8::1", "--acme-ca", " staging "}),
                      stubs.services())
                     .ingress;
  ASSERT_TRUE(tunnels);
  EXPECT_FALSE(tunnels->http || tunnels->https);
  EXPECT_EQ(tunnels->public_ip, kyv_core::net::parse_ip("2001:db8::1"));
  EXPECT_EQ(tunnels->ca, kyv_core::ingress::Ca::acme(kyv_core::ingress::config::kLetsEncryptStaging));
  EXPECT_EQ(stubs.detected, 1);

  auto agent = fold(parse({"--agent", "--agent-listen", "0.0.0.0:7443", "--agent-tls", "/etc/agent"}),
                    stubs.services())
                   .agent;
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->listen, "0.0.0.0:7443");
}

TEST(ServeHandler, InstallReportsWhatTheInstallerDid) {
  std::vector<std::string> calls;
  Stubs stubs;
  Services s = stubs.services();
  bool set_up = true;
  s.host_is_set_up = [&] { return set_up; };
  s.host_setup_with_sudo = [&] { calls.push_back("setup"); };
  s.install_user_service = [&](const std::optional<std::string>& listen) {
    calls.push_back("install " + listen.value_or("-"));
    return InstalledService{"/usr/local/bin/kyv",
                            "/home/u/.config/systemd/user/kyv.service",
                            "/home/u/.config/kyv/serve.env",
                            "127.0.0.1:9000",
                            "http://127.0.0.1:9000/healthz",
                            {"one", "two"},
                            "/home/u/.config/kyv/kyv-age-key.cred"};
  };
  s.run_daemon = [&](const kyv_daemon::daemon::ServeConfig&) { calls.push_back("daemon"); };

  std::FILE* out = std::tmpfile();
  ::fflush(stdout);
  int saved = ::dup(1);
  ::dup2(::fileno(out), 1);
  int status = serve(Global{}, parse({"--workspace-home-root", "rel", "install", "--no-host-setup", "--listen",
                                      "127.0.0.1:9000"}),
                     s);
  set_up = false;
  serve(Global{}, parse({"install"}), s);
  ::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::rewind(out);
  std::string text;
  char buf[1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  std::fclose(out);

  EXPECT_EQ(status, 0);
  const std::string report =
      "installed /home/u/.config/systemd/user/kyv.service (runs /usr/local/bin/kyv)\n"
      "settings: /home/u/.config/kyv/serve.env\n"
      "healthy at http://127.0.0.1:9000/healthz\n"
      "secrets key: systemd credential /home/u/.config/kyv/kyv-age-key.cred\n"
      "note: one\nnote: two\n";
  EXPECT_EQ(text, "host setup: done before (`sudo kyv host setup` redoes it)\n" + report + report);
  EXPECT_EQ(calls, (std::vector<std::string>{"install 127.0.0.1:9000", "setup", "install -"}));
}

TEST(ServeRun, TheDaemonGetsIncusdsSocketAndTheSecretsSettings) {
  Stubs stubs;
  Services s = stubs.services();
  std::optional<kyv_daemon::daemon::ServeConfig> got;
  s.run_daemon = [&](const kyv_daemon::daemon::ServeConfig& c) { got = c; };
  ::setenv("KYV_SECRETS_CONFIG", "/etc/kyv-test/secrets.toml", 1);
  Global g;
  g.socket = "/run/incus-test.sock";
  EXPECT_EQ(serve(g, parse({"--egress-pin", "a=10.0.0.1,b=10.0.0.2", "--egress-ca", "/etc/ca.pem"}), s), 0);
  ::unsetenv("KYV_SECRETS_CONFIG");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->incus_socket, std::filesystem::path("/run/incus-test.sock"));
  EXPECT_EQ(got->secrets_config, std::filesystem::path("/etc/kyv-test/secrets.toml"));
  EXPECT_EQ(got->egress_pins, (std::vector<std::string>{"a=10.0.0.1", "b=10.0.0.2"}));
  EXPECT_EQ(got->egress_ca, std::vector<std::string>{"/etc/ca.pem"});
  EXPECT_FALSE(got->allow_private_forges);
  EXPECT_TRUE(got->forge_ca.empty());
  got.reset();
  EXPECT_EQ(serve(Global{}, parse({"--allow-private-forges", "--forge-ca", "/etc/a.pem", "--forge-ca", "/etc/b.pem"}), s),
            0);
  EXPECT_TRUE(got->allow_private_forges);
  EXPECT_EQ(got->forge_ca, (std::vector<std::string>{"/etc/a.pem", "/etc/b.pem"}));
  EXPECT_TRUE(got->ca_file.empty());
  got.reset();
  EXPECT_EQ(serve(Global{}, parse({"--ca-file", "/etc/relay.pem,/etc/s3.pem"}), s), 0);
  EXPECT_EQ(got->ca_file, (std::vector<std::string>{"/etc/relay.pem", "/etc/s3.pem"}));
  got.reset();
  const std::string sum(64, 'A');
  EXPECT_EQ(serve(Global{}, parse({"--release-url", "buildkit=https://mirror.example/bk/,Mise=https://m.example",
                                   "--release-pin", "mise-v1-linux-x64.tar.gz=" + sum}),
                  s),
            0);
  EXPECT_EQ(got->releases.urls, (std::map<std::string, std::string>{{"buildkit", "https://mirror.example/bk"},
                                                                    {"mise", "https://m.example"}}));
  EXPECT_EQ(got->releases.pin_file(), std::string(64, 'a') + "  mise-v1-linux-x64.tar.gz\n");
  got.reset();
  EXPECT_EQ(serve(Global{}, parse({}), s), 0);
  EXPECT_FALSE(got->incus_socket);
}

}  // namespace
}  // namespace kyv::serve
