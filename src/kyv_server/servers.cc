#include "kyv_server/servers.h"

#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_server/servers/upgrade.h"

namespace kyv_server::servers {

namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using nlohmann::json;

constexpr std::uint64_t kCertLifetime = 34300800;

std::uint64_t now_seconds() {
  const auto t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

void stderr_line(const std::string& text) {
  const std::string l = text + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

std::string joined(const std::vector<OrgId>& orgs) {
  std::string out;
  for (const auto& o : orgs) {
    if (!out.empty()) out += ", ";
    out += o.str();
  }
  return out;
}

}  // namespace

std::shared_ptr<Servers> Servers::open(const fs::path& state_root) {
  const fs::path dir = state_root / "servers";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    auto io = kyv_core::error::IoError::from_errno(ec.value());
    io.text = fmt::format("{}: {}", dir.string(), io.text);
    throw Error(std::move(io));
  }
  store::Store st = store::Store::open(dir);
  const fs::path ca_key = dir / "pki" / "ca.key";
  if (!st.servers.empty() && !fs::exists(ca_key, ec)) {
    throw Error::invalid(fmt::format(
        "servers TLS: {}: missing while the fleet records {} server(s); restore it (a new CA would cut every agent off)",
        ca_key.string(), st.servers.size()));
  }
  pki::Ca ca = pki::Ca::open(dir / "pki");
  auto tls = pki::client_config(ca.cert_pem(), ca.client());
  return std::shared_ptr<Servers>(new Servers(dir, std::move(ca), std::move(tls), std::move(st)));
}

std::vector<ServerRecord> Servers::records() const {
  std::lock_guard lock(store_mu_);
  std::vector<ServerRecord> out;
  for (const auto& [_, r] : store_.servers) out.push_back(r);
  return out;
}

ServerRecord Servers::record(const std::string& name) const {
  std::lock_guard lock(store_mu_);
  auto it = store_.servers.find(name);
  if (it == store_.servers.end()) throw Error::not_found(fmt::format("server {}", name));
  return it->second;
}

client::AgentClient Servers::client(const std::string& name) const {
  const ServerRecord r = record(name);
  return client::AgentClient(r.name, r.address, r.port, tls_);
}

health::Health Servers::health(const std::string& name) const {
  std::lock_guard lock(health_mu_);
  auto it = health_.find(name);
  return it == health_.end() ? health::Health{} : it->second;
}

std::optional<std::string> Servers::placement(const OrgId& org) const {
  std::lock_guard lock(store_mu_);
  auto it = store_.placement.find(org);
  if (it == store_.placement.end()) return std::nullopt;
  return it->second;
}

std::map<OrgId, std::string> Servers::placements() const {
  std::lock_guard lock(store_mu_);
  return store_.placement;
}

std::vector<OrgId> Servers::orgs_on(const std::string& server) const {
  std::lock_guard lock(store_mu_);
  return store_.orgs_on(server);
}

void Servers::check_protocol(const std::string& server, std::uint64_t need) const {
  upgrade::compatible(server, health(server).heartbeat, need);
}

void Servers::tell(const std::string& server, const OrgId& org, bool placed) const {
  client(server).internal("POST", "/internal/v1/orgs", json{{"org", org.str()}, {"placed", placed}},
                          timing.agent_limit);
}

void Servers::place(const OrgId& org, const std::optional<std::string>& server, bool only_unplaced) {
  std::lock_guard change(change_mu_);
  const std::optional<std::string> before = placement(org);
  if (only_unplaced && before) throw Error::already_exists(fmt::format("org {}", org.str()));
  auto unplace = [&](const std::string& from) {
    std::optional<client::AgentClient> c;
    try {
      c.emplace(client(from));
    } catch (const Error&) {
      return;  // its record is gone: nobody to tell
    }
    try {
      c->internal("POST", "/internal/v1/orgs", json{{"org", org.str()}, {"placed", false}}, timing.agent_limit);
    } catch (const Error& e) {
      stderr_line(fmt::format("kyv serve: server {}: unplacing {}: {}", from, org.str(), e.message()));
    }
  };
  if (server) {
    tell(*server, org, true);
    {
      std::lock_guard lock(store_mu_);
      store_.placement[org] = *server;
      store_.save();
    }
    // The server it leaves is told too, so it stops admitting calls for it.
    if (before && *before != *server) unplace(*before);
    return;
  }
  if (before) unplace(*before);
  std::lock_guard lock(store_mu_);
  store_.placement.erase(org);
  store_.save();
}

ServerRecord Servers::remove(const std::string& name) {
  std::lock_guard change(change_mu_);
  std::lock_guard lock(store_mu_);
  const auto held = store_.orgs_on(name);
  if (!held.empty()) {
    throw Error::invalid(fmt::format("server {} holds orgs ({}); delete them first", name, joined(held)));
  }
  auto it = store_.servers.find(name);
  if (it == store_.servers.end()) throw Error::not_found(fmt::format("server {}", name));
  ServerRecord removed = it->second;
  store_.servers.erase(it);
  store_.save();
  std::lock_guard h(health_mu_);
  health_.erase(name);
  return removed;
}

ServerRecord Servers::rotate_cert(const std::string& name) {
  std::lock_guard change(change_mu_);
  const ServerRecord r = record(name);
  const auto [cert, key] = ca_.issue_server(r.name, r.address);
  auto c = client(name);
  c.internal("POST", "/internal/v1/cert", json{{"cert", cert}, {"key", key}}, timing.agent_limit);
  const std::string fingerprint = pki::fingerprint_pem(cert);
  const std::string presented = c.peer_fingerprint();
  if (presented != fingerprint) {
    throw Error::invalid(fmt::format("server {}: still presents {} after rotation", name, presented));
  }
  std::lock_guard lock(store_mu_);
  auto it = store_.servers.find(name);
  if (it == store_.servers.end()) throw Error::not_found(fmt::format("server {}", name));
  it->second.fingerprint = fingerprint;
  it->second.cert_not_after = now_seconds() + kCertLifetime;
  store_.save();
  return it->second;
}

void Servers::add_record(ServerRecord record) {
  std::lock_guard change(change_mu_);
  std::lock_guard lock(store_mu_);
  store_.servers[record.name] = std::move(record);
  store_.save();
}

json Servers::call(const std::string& server, const std::string& tool, const json& arguments,
                   const server::mcp::Caller& caller, const std::optional<OrgId>& org,
                   const std::optional<std::string>& request_id) const {
  // An unauthenticated peer would reach the agent as a principal it cannot
  // tell from a signed-in user.
  auto assertion = caller.get<server::mcp::Caller::Unauthenticated>() ? std::nullopt
                                                                       : wire::Assertion::for_caller(caller);
  if (!assertion) throw Error::forbidden(fmt::format("{} cannot act on server {}", caller.text(), server));
  upgrade::compatible(server, health(server).heartbeat, 1);
  return client(server).call(tool, arguments, *assertion, org, request_id, timing.call_limit);
}

json Servers::view(const ServerRecord& record) const {
  json v = json(record.to_json());
  const health::Health h = health(record.name);
  const json& hb = h.heartbeat;
  auto member = [&](const char* key) -> json {
    if (!hb.is_object()) return nullptr;
    auto it = hb.find(key);
    return it == hb.end() ? json(nullptr) : *it;
  };
  auto passes = [&](std::uint64_t need) {
    try {
      upgrade::compatible(record.name, hb, need);
      return true;
    } catch (const Error&) {
      return false;
    }
  };
  v["kind"] = record.vm ? "vm" : "ssh";
  json orgs = json::array();
  for (const auto& o : orgs_on(record.name)) orgs.push_back(o.str());
  v["orgs"] = std::move(orgs);
  json version;
  version["kyv"] = member("kyv");
  version["build"] = member("build");
  if (hb.is_null()) {
    version["protocol"] = nullptr;
  } else {
    const json p = member("protocol");
    version["protocol"] = p.is_number_unsigned() ? p : json(1);
  }
  version["control_plane"] = {{"kyv", upgrade::kVersion}, {"build", upgrade::build_id()}, {"protocol", upgrade::kProtocol}};
  if (hb.is_null()) {
    version["skew"] = false;
  } else {
    const json k = member("kyv");
    const json b = member("build");
    const std::string build = b.is_string() ? b.get<std::string>() : std::string();
    version["skew"] = !(k.is_string() && k.get<std::string>() == upgrade::kVersion && build == upgrade::build_id());
  }
  version["compatible"] = passes(1);
  version["ssh"] = passes(2);
  const json up = member("upgrade");
  json helper = up.is_object() && up.contains("helper") ? up["helper"] : json(nullptr);
  version["upgradable"] = record.vm ? true : (helper.is_boolean() ? helper.get<bool>() : false);
  version["last_upgrade"] = up.is_object() && up.contains("last") ? up["last"] : json(nullptr);
  v["version"] = std::move(version);
  v["health"] = h.to_json();
  return v;
}

bool Servers::sleep_unless_stopped(std::chrono::milliseconds total) const {
  auto left = total;
  while (left > std::chrono::milliseconds::zero()) {
    if (stopping()) return false;
    const auto slice = std::min(left, timing.stop_check);
    std::this_thread::sleep_for(slice);
    left -= slice;
  }
  return !stopping();
}

void Servers::start(Emit sink, Spawn spawn) {
  {
    std::lock_guard lock(sink_mu_);
    sink_ = std::move(sink);
    spawn_ = std::move(spawn);
  }
  for (const auto& r : records()) mirror(r.name);
  Spawn s;
  {
    std::lock_guard lock(sink_mu_);
    s = spawn_;
  }
  try {
    s("kyv-servers", [self = shared_from_this()] { self->heartbeat_loop(); });
  } catch (const std::exception&) {
    // A thread that cannot start is left out; the fleet still serves calls.
  }
}

void Servers::heartbeat_loop() {
  while (!stopping()) {
    for (const auto& r : records()) {
      if (stopping()) return;
      beat(r.name);
    }
    if (!sleep_unless_stopped(timing.heartbeat_period)) return;
  }
}

void Servers::beat(const std::string& name) {
  std::variant<json, std::string> outcome;
  try {
    // A stop cuts a heartbeat short: the daemon's shutdown bound holds
    // however many servers are silent.
    outcome = client(name).internal("GET", "/internal/v1/heartbeat", std::nullopt, timing.agent_limit, stop_.get());
  } catch (const Error& e) {
    outcome = e.message();
  }
  health::Transition t;
  {
    std::lock_guard lock(health_mu_);
    t = health_[name].observe(outcome, now_seconds());
  }
  if (t == health::Transition::None) return;
  const health::Health h = health(name);
  const bool down = t == health::Transition::WentUnreachable;
  const std::string message = down ? fmt::format("server {} is unreachable: {}", name, h.last_error.value_or("no answer"))
                                   : fmt::format("server {} answers again", name);
  std::vector<std::string> stacks;
  for (const auto& o : orgs_on(name)) stacks.push_back(o.str() + "/@servers");
  stacks.push_back("system/@servers");
  Emit sink;
  {
    std::lock_guard lock(sink_mu_);
    sink = sink_;
  }
  if (sink) {
    for (const auto& stack : stacks) {
      sink(down ? "server.unreachable" : "server.recovered", down ? "error" : "info", stack, name, std::nullopt, message);
    }
  }
  stderr_line("kyv serve: " + message);
}

bool Servers::mirror_running(const std::string& name) const {
  std::lock_guard lock(mirrors_mu_);
  return mirrors_.contains(name);
}

void Servers::mirror(const std::string& name) {
  {
    std::lock_guard lock(mirrors_mu_);
    if (!mirrors_.insert(name).second) return;
  }
  Spawn s;
  {
    std::lock_guard lock(sink_mu_);
    s = spawn_;
  }
  if (!s) return;
  try {
    s("kyv-mirror-" + name, [self = shared_from_this(), name] { self->mirror_loop(name); });
  } catch (const std::exception&) {
    // Left out, as a heartbeat thread would be; the name stays taken.
  }
}

void Servers::mirror_loop(const std::string& name) {
  const wire::Assertion cp = wire::Assertion::control_plane();
  bool primed = false;
  std::uint64_t since = 0;
  for (;;) {
    if (stopping()) break;
    std::optional<client::AgentClient> c;
    try {
      c.emplace(client(name));
    } catch (const Error&) {
      break;  // the server was removed
    }
    json args = primed ? json{{"since", since}, {"limit", 500}, {"wait", timing.mirror_wait_seconds}}
                       : json{{"since", std::numeric_limits<std::uint64_t>::max()}, {"limit", 1}, {"wait", 0}};
    json answer;
    try {
      answer = c->call("events", args, cp, std::nullopt, std::nullopt, timing.mirror_limit, stop_.get());
    } catch (const Error&) {
      if (!sleep_unless_stopped(timing.mirror_retry)) break;
      continue;
    }
    const json seq_member = answer.is_object() && answer.contains("seq") ? answer["seq"] : json(nullptr);
    const std::uint64_t seq = seq_member.is_number_unsigned() ? seq_member.get<std::uint64_t>() : 0;
    if (!primed) {
      since = seq;
      primed = true;
      continue;
    }
    if (seq < since) {
      since = 0;
      continue;
    }
    const auto placed = orgs_on(name);
    Emit sink;
    {
      std::lock_guard lock(sink_mu_);
      sink = sink_;
    }
    const json events = answer.is_object() && answer.contains("events") ? answer["events"] : json(nullptr);
    if (events.is_array() && sink) {
      auto text = [](const json& e, const char* key) -> std::optional<std::string> {
        auto it = e.find(key);
        if (it == e.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      for (const auto& e : events) {
        if (!e.is_object()) continue;
        const std::string stack = text(e, "stack").value_or("");
        const auto slash = stack.find('/');
        if (slash == std::string::npos) continue;
        const std::string org = stack.substr(0, slash);
        if (std::none_of(placed.begin(), placed.end(), [&](const OrgId& o) { return o.str() == org; })) continue;
        sink(text(e, "kind"), text(e, "level").value_or("info"), stack, text(e, "service").value_or(""),
             text(e, "instance"), text(e, "message").value_or(""));
      }
    }
    since = seq;
  }
  std::lock_guard lock(mirrors_mu_);
  mirrors_.erase(name);
}

}  // namespace kyv_server::servers
