#include "kyv_daemon/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_daemon/host_monitor.h"
#include "kyv_server/servers/pki.h"
#include "kyv_server/servers/upgrade.h"
#include "kyv_server/servers/wire.h"

namespace kyv_daemon::daemon::agent {

namespace {

namespace fs = std::filesystem;
namespace http = kyv_server::server::http;
namespace mcp = kyv_server::server::mcp;
namespace pki = kyv_server::servers::pki;
namespace wire = kyv_server::servers::wire;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;

std::string org_names(const std::vector<OrgId>& orgs) {
  if (orgs.empty()) return "none";
  std::string out;
  for (const auto& o : orgs) {
    if (!out.empty()) out += ", ";
    out += o.str();
  }
  return out;
}

json org_array(const std::vector<OrgId>& orgs) {
  json out = json::array();
  for (const auto& o : orgs) out.push_back(o.str());
  return out;
}

http::Response refusal(std::uint16_t status, std::string_view code, const std::string& message) {
  return http::Response::json(status, json{{"error", code}, {"message", message}});
}

http::Response of_error(const Error& e) {
  std::uint16_t status = 500;
  switch (e.kind()) {
    case kyv_core::error::Kind::Invalid:
    case kyv_core::error::Kind::Json:
      status = 400;
      break;
    case kyv_core::error::Kind::Forbidden:
      status = 403;
      break;
    case kyv_core::error::Kind::NotFound:
      status = 404;
      break;
    default:
      break;
  }
  return refusal(status, e.code(), e.message());
}

// The control plane's own assertion, or the refusal; an assertion that
// does not read is refused the same way.
void require_control_plane(const http::Request& req) {
  constexpr const char* kOnly = "the control plane's own calls only";
  auto header = req.header("Authorization");
  if (!header) throw Error::forbidden(kOnly);
  std::string via;
  try {
    via = wire::Assertion::from_header(*header).via;
  } catch (const Error&) {
    throw Error::forbidden(kOnly);
  }
  if (via != "control-plane") throw Error::forbidden(kOnly);
}

json body_object(const http::Request& req) {
  json body = kyv_core::json_parse::parse_or_discarded(req.body);
  if (!body.is_object()) throw Error::invalid("the body must be a JSON object");
  return body;
}

std::string text_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) throw Error::invalid(fmt::format("missing field `{}`", key));
  return it->get<std::string>();
}

std::string read_text(const fs::path& p) {
  kyv_core::fd::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) throw Error::invalid(fmt::format("{}: {}", p.string(), kyv_core::error::IoError::from_errno(errno).text));
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(f.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

bool decimal(const std::string& s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// Staging refusals are the caller's to read: 400 "invalid" with the text.
http::Response staging_refusal(const Error& e) { return refusal(400, "invalid", e.message()); }

http::Response upgrade_route(const Agent& a, const http::Request& req) {
  namespace upgrade = kyv_server::servers::upgrade;
  const fs::path staging = a.state_dir / "upgrade";
  if (req.method != "POST") return refusal(404, "not_found", "no such internal route");
  if (req.path == "/internal/v1/upgrade/chunk") {
    const auto raw = http::query_param(req, "offset");
    std::uint64_t offset = 0;
    if (!raw || !decimal(*raw, offset)) return refusal(400, "invalid", "offset= is required");
    try {
      return http::Response::json(200, json{{"staged", upgrade::stage_chunk(staging, offset, req.body)}});
    } catch (const Error& e) {
      return staging_refusal(e);
    }
  }
  if (req.path == "/internal/v1/upgrade/apply") {
    try {
      const json body = body_object(req);
      const std::string sha = text_member(body, "sha256");
      auto size = body.find("size");
      if (size == body.end() || !size->is_number_unsigned()) throw Error::invalid("missing field `size`");
      upgrade::stage_apply(staging, sha, size->get<std::uint64_t>());
      a.line(fmt::format("kyv serve: staged an upgrade to build {}", sha));
      return http::Response::json(200, json{{"ok", true}});
    } catch (const Error& e) {
      return staging_refusal(e);
    }
  }
  if (req.path == "/internal/v1/upgrade/confirm") {
    try {
      const json body = body_object(req);
      const std::string sha = text_member(body, "sha256");
      upgrade::confirm(staging, sha);
      a.line(fmt::format("kyv serve: the control plane confirmed build {}", sha));
      return http::Response::json(200, json{{"ok", true}});
    } catch (const Error& e) {
      return staging_refusal(e);
    }
  }
  return refusal(404, "not_found", "no such internal route");
}

// A new pair replaces the served one so that no moment on disk leaves a
// key beside another's certificate without the matching previous pair next
// to it (see restore_pair): checked first, written beside, the old pair
// kept until both renames are done. One rotation at a time.
kyv_server::server::conn::TlsConfig rotate(const fs::path& dir, const std::string& cert, const std::string& key) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string ca = read_text(dir / "ca.crt");
  pki::check_agent_pair(ca, {cert, key});
  auto config = pki::server_config(ca, {cert, key});
  auto rename_over = [](const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      kyv_core::error::IoError e = kyv_core::error::IoError::from_errno(errno);
      e.text = fmt::format("{}: {}", to.string(), e.text);
      throw Error(std::move(e));
    }
  };
  try {
    pki::write_private(dir / "tls.key.new", key);
    pki::write_private(dir / "tls.crt.new", cert);
    pki::write_private(dir / "tls.key.prev", read_text(dir / "tls.key"));
    pki::write_private(dir / "tls.crt.prev", read_text(dir / "tls.crt"));
  } catch (const Error&) {
    std::error_code ec;
    for (const char* f : {"tls.key.new", "tls.crt.new", "tls.key.prev", "tls.crt.prev"}) fs::remove(dir / f, ec);
    throw;
  }
  rename_over(dir / "tls.key.new", dir / "tls.key");
  // Tests cut a rotation here, as a kill between the renames would.
  if (::getenv("KYV_AGENT_ROTATE_CUT")) ::_exit(137);
  rename_over(dir / "tls.crt.new", dir / "tls.crt");
  std::error_code ec;
  fs::remove(dir / "tls.key.prev", ec);
  fs::remove(dir / "tls.crt.prev", ec);
  return config;
}

// A rotation cut between its renames leaves a pair that does not match
// with the previous one beside it: that one is put back.
void restore_pair(const fs::path& dir, const std::function<void(const std::string&)>& line) {
  auto text = [&](const char* name) -> std::optional<std::string> {
    try {
      return read_text(dir / name);
    } catch (const Error&) {
      return std::nullopt;
    }
  };
  const auto prev_cert = text("tls.crt.prev");
  const auto prev_key = text("tls.key.prev");
  if (!prev_cert || !prev_key) return;
  const auto cert = text("tls.crt");
  const auto key = text("tls.key");
  std::error_code ec;
  if (!(cert && key && pki::pair_matches(*cert, *key)) && pki::pair_matches(*prev_cert, *prev_key)) {
    fs::rename(dir / "tls.key.prev", dir / "tls.key", ec);
    if (!ec) fs::rename(dir / "tls.crt.prev", dir / "tls.crt", ec);
    if (!ec) {
      line(fmt::format("kyv serve: {} did not match its key (a certificate rotation was cut short): the previous "
                       "pair is back",
                       (dir / "tls.crt").string()));
    }
    return;
  }
  fs::remove(dir / "tls.key.prev", ec);
  fs::remove(dir / "tls.crt.prev", ec);
}

http::Response internal(const Agent& a, const http::Request& req) {
  require_control_plane(req);
  if (req.path == "/internal/v1/heartbeat" && req.method == "GET") {
    json out = a.facts ? a.facts() : json::object();
    if (!out.is_object()) out = json::object();
    out.update(kyv_server::servers::upgrade::heartbeat_fields(a.state_dir));
    out["kyv"] = kyv_server::servers::upgrade::kVersion;
    out["orgs"] = org_array(a.orgs->list());
    return http::Response::json(200, out);
  }
  if (req.path == "/internal/v1/monitor" && req.method == "POST" && a.monitor) {
    // A body that is not JSON asks for the default range.
    return http::Response::json(
        200, a.monitor(host_monitor::range(kyv_core::json_parse::parse_or_discarded(req.body))));
  }
  if (req.path == "/internal/v1/orgs" && req.method == "POST") {
    const json body = body_object(req);
    const std::string name = text_member(body, "org");
    auto placed = body.find("placed");
    if (placed == body.end() || !placed->is_boolean()) throw Error::invalid("missing field `placed`");
    const OrgId org = OrgId::parse(name);
    if (org == OrgId::default_org()) return refusal(400, "invalid", "the default org is the control plane's");
    a.orgs->set(org, placed->get<bool>());
    a.line(fmt::format("kyv serve: org {} {} this server", org.str(), placed->get<bool>() ? "placed on" : "taken off"));
    return http::Response::json(200, json{{"ok", true}, {"orgs", org_array(a.orgs->list())}});
  }
  if (req.path == "/internal/v1/cert" && req.method == "POST") {
    const json body = body_object(req);
    const std::string cert = text_member(body, "cert");
    const std::string key = text_member(body, "key");
    auto config = rotate(a.tls_dir, cert, key);
    const std::string fp = pki::fingerprint_pem(cert);
    a.line(fmt::format("kyv serve: now serving certificate {}", fp));
    // Swapped before the answer: the next connection presents it.
    a.tls->replace(std::move(config));
    return http::Response::json(200, json{{"ok", true}, {"fingerprint", fp}});
  }
  if (req.path.rfind("/internal/v1/upgrade/", 0) == 0) return upgrade_route(a, req);
  return refusal(404, "not_found", "no such internal route");
}

// The org a call acts in: the path's, else its arguments', else default.
OrgId call_org(const json& args, const std::optional<OrgId>& path_org) {
  if (path_org) return *path_org;
  if (args.is_object()) {
    auto it = args.find("org");
    if (it != args.end() && it->is_string()) return OrgId::parse(it->get<std::string>());
  }
  return OrgId::default_org();
}

// Tools that act on the platform never need their org placed here; the
// listings need it only on an org-pinned path (the control plane's fan-out
// asks them on the plain path and the agent's own rule narrows what they show).
bool needs_placement(std::string_view tool, bool pinned) {
  static constexpr std::string_view kNever[] = {
      "org_list",     "audit_verify",         "user_list",       "user_update",
      "registry_gc",  "notification_settings", "template_catalog_add", "template_catalog_remove",
      "server_add",   "server_list",          "server_show",     "server_status",
      "server_remove", "server_rotate_cert",  "server_provision_get", "server_upgrade"};
  static constexpr std::string_view kPinnedOnly[] = {"overview", "guide", "events", "stack_list", "ingress_status"};
  for (auto n : kNever) {
    if (tool == n) return false;
  }
  for (auto n : kPinnedOnly) {
    if (tool == n) return pinned;
  }
  return true;
}

void require_placed(const Agent& a, const OrgId& org) {
  if (!a.orgs->contains(org)) throw Error::forbidden(fmt::format("org {} is not placed on this server", org.str()));
}

}  // namespace

namespace {

json finite_or_null(const std::optional<float>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return static_cast<double>(*v);
}

}  // namespace

json heartbeat_facts(const kyv_core::stack::controller::Controller& controller, const kyv_core::client::Client& incus) {
  const auto snap = controller.snapshot();
  json version = nullptr;
  // Within the control plane's heartbeat limit, whatever incusd does.
  auto quick = incus;
  quick.request_timeout = std::chrono::seconds(3);
  try {
    const json server = quick.get("/1.0");
    if (server.is_object()) {
      auto env = server.find("environment");
      if (env != server.end() && env->is_object()) {
        auto v = env->find("server_version");
        if (v != env->end()) version = *v;
      }
    }
  } catch (const Error&) {
    // incusd not answering is what the null says.
  }
  const auto& h = snap.host;
  json history = json::array();
  for (float p : h.cpu_history) history.push_back(std::isfinite(p) ? json(static_cast<double>(p)) : json(nullptr));
  json host{{"hostname", h.hostname},
            {"cpus", h.cpus},
            {"cpu_pct", finite_or_null(h.cpu_pct)},
            {"load1", finite_or_null(h.load1)},
            {"mem_used", h.mem_used},
            {"mem_total", h.mem_total},
            {"disk_used", h.disk_used},
            {"disk_total", h.disk_total},
            {"cpu_history", std::move(history)},
            {"net_rx_rate", finite_or_null(h.net_rx_rate)},
            {"net_tx_rate", finite_or_null(h.net_tx_rate)}};
  json last_error = nullptr;
  const auto [next, events] = controller.events(0, 1000);
  (void)next;
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->level != "error") continue;
    last_error = {{"at", it->at}, {"stack", it->stack}, {"message", it->message}};
    break;
  }
  return {{"incus", std::move(version)},
          {"host", std::move(host)},
          {"stacks", controller.list().size()},
          {"last_error", std::move(last_error)}};
}

std::shared_ptr<const Agent> open(const std::string& listen, const fs::path& tls_dir, const fs::path& state_dir,
                                  std::function<void(const std::string&)> line, Facts facts, Monitor monitor) {
  auto a = std::make_shared<Agent>();
  a->facts = std::move(facts);
  a->monitor = std::move(monitor);
  a->listen = listen;
  a->tls_dir = tls_dir;
  a->state_dir = state_dir;
  a->orgs = std::make_shared<kyv_server::servers::store::AgentOrgs>(
      kyv_server::servers::store::AgentOrgs::open(state_dir));
  restore_pair(tls_dir, line);
  a->tls = std::make_shared<kyv_server::server::listen::TlsConfigHolder>(pki::agent_server_config(tls_dir));
  a->line = std::move(line);
  a->line(fmt::format("kyv serve: agent for a control plane (build {}); orgs placed here: {}",
                      kyv_server::servers::upgrade::build_id(), org_names(a->orgs->list())));
  return a;
}

kyv_server::server::Route routes(const std::shared_ptr<const Agent>& agent) {
  return std::make_shared<const std::function<std::optional<http::Response>(const http::Request&)>>(
      [agent](const http::Request& req) -> std::optional<http::Response> {
        if (req.path.rfind("/internal/v1/", 0) != 0) return std::nullopt;
        try {
          return internal(*agent, req);
        } catch (const Error& e) {
          return of_error(e);
        }
      });
}

kyv_server::server::Listener listener(const std::shared_ptr<const Agent>& agent) {
  kyv_server::server::Listener l(kyv_server::server::BindTls{agent->listen, agent->tls});
  l.routes = routes(agent);
  return l;
}

mcp::Hooks hooks(const std::shared_ptr<const Agent>& agent, mcp::Hooks base) {
  mcp::Hooks h = std::move(base);
  h.principal = mcp::hook<mcp::Authenticated(const http::Request&, const kyv_server::server::access::Identity*)>(
      [](const http::Request& req, const kyv_server::server::access::Identity*) -> mcp::Authenticated {
        auto header = req.header("Authorization");
        if (!header) return mcp::NoCredentials{};
        try {
          return std::make_shared<const kyv_server::auth::Principal>(wire::Assertion::from_header(*header).principal());
        } catch (const Error&) {
          return mcp::InvalidCredentials{};
        }
      });
  auto authorize = h.authorize;
  h.authorize = mcp::hook<json(const mcp::Caller&, const mcp::Tool&, json, const std::optional<OrgId>&)>(
      [agent, authorize](const mcp::Caller& c, const mcp::Tool& tool, json args, const std::optional<OrgId>& org) {
        // The daemon's rule first: on a pinned path it fills in the pinned org.
        json admitted = authorize ? (*authorize)(c, tool, std::move(args), org) : std::move(args);
        if (needs_placement(tool.name, org.has_value())) require_placed(*agent, call_org(admitted, org));
        return admitted;
      });
  // Terminals and SSH sessions are refused for unplaced orgs before any
  // opener runs; a host whose openers are not part of it serves none.
  auto terminal = h.terminal;
  h.terminal = mcp::hook<std::unique_ptr<kyv_server::server::terminal::Pty>(
      const mcp::Caller&, const OrgId&, const kyv_server::server::terminal::TermRequest&)>(
      [agent, terminal](const mcp::Caller& c, const OrgId& org, const kyv_server::server::terminal::TermRequest& r) {
        require_placed(*agent, org);
        if (!terminal) throw Error::not_found_message("web terminals are not served here");
        return (*terminal)(c, org, r);
      });
  auto ssh = h.ssh;
  h.ssh = mcp::hook<std::unique_ptr<kyv_server::server::terminal::Pty>(
      const mcp::Caller&, const OrgId&, const kyv_server::server::ssh::SshRequest&)>(
      [agent, ssh](const mcp::Caller& c, const OrgId& org, const kyv_server::server::ssh::SshRequest& r) {
        require_placed(*agent, org);
        if (!ssh) throw Error::not_found_message("SSH sessions are not served here");
        return (*ssh)(c, org, r);
      });
  h.credentials_required = true;
  return h;
}

}  // namespace kyv_daemon::daemon::agent
