/*
 * Runs the life of the ingress manager and guards the state its threads share. The order is
 * create, which makes the directory and loads the claims, then start, which brings up the edge and
 * the applier thread, then shutdown, which joins that thread before it stops the edge. Changes
 * bump a generation counter under state_mu_ and wake the applier; wait_applied compares that
 * counter with the last finished pass. Other mutexes guard the edge and link pointers, the applied
 * generation and the thread, so org reads and status building run without the state lock.
 */
#include "kyv_core/ingress/manager.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/ingress/caddy/env.h"
#include "kyv_core/ingress/claims.h"
#include "kyv_core/ingress/extra.h"
#include "kyv_core/ingress/tunnel_host.h"
#include "kyv_core/org.h"
#include "kyv_core/org/info.h"
#include "kyv_core/process.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/def.h"

namespace kyv_core::ingress {

namespace fs = std::filesystem;
using error::Error;
using nlohmann::json;

namespace {

// The stack controller as the manager reaches it.
class ControllerLink final : public Link {
 public:
  // The controller is copied into controller_ first and moved into host_ second. Members
  // initialize in declaration order, so controller_ must stay declared before host_, or it would
  // copy a moved-from object.
  ControllerLink(stack::controller::Controller controller, std::shared_ptr<secrets::Secrets> secrets,
                 clock::Clock& clk)
      : controller_(controller), host_(std::move(controller), std::move(secrets), clk) {}

  bool has_secret(const std::string& org, std::string_view name) override { return host_.has_secret(org, name); }
  std::optional<std::string> secret(const std::string& org, std::string_view name) override {
    return host_.secret(org, name);
  }
  std::shared_ptr<const stack::StackDef> definition(const std::string& qualified) override {
    return host_.definition(qualified);
  }
  void deploy(stack::StackDef def) override { host_.deploy(std::move(def)); }
  void remove(const std::string& qualified) override { host_.remove(qualified); }
  void log(const std::string& stack, std::string_view level, const std::string& message) override {
    host_.log(stack, level, message);
  }
  std::uint64_t now() override { return host_.now(); }
  void emit(const std::optional<std::string>& kind, const std::string& level, const std::string& stack,
            const std::string& service, const std::string& message) override {
    controller_.emit_kind(kind, level, stack, service, std::nullopt, message);
  }

 private:
  stack::controller::Controller controller_;
  tunnels::ControllerHost host_;
};

}  // namespace

// Compares the parts as numbers, not as text: "2.6.2" gives 2 and 6, so false, while "2.11.6"
// gives 2 and 11, so true. Text that does not read as number, dot, number counts as knowing the
// field.
bool version_knows_trusted_proxies(const std::optional<std::string>& version) {
  if (!version) return true;
  std::string_view out = *version;
  int major = 0;
  int minor = 0;
  auto [p1, e1] = std::from_chars(out.data(), out.data() + out.size(), major);
  if (e1 != std::errc() || p1 == out.data() + out.size() || *p1 != '.') return true;
  auto [p2, e2] = std::from_chars(p1 + 1, out.data() + out.size(), minor);
  if (e2 != std::errc()) return true;
  return major > 2 || (major == 2 && minor >= 7);
}

bool knows_trusted_proxies(const fs::path& bin) { return version_knows_trusted_proxies(caddy::reported_version(bin)); }

OrgIngress org_ingress_of(const client::Client& client, const std::string& org) {
  auto info = org::get(client, org::OrgId::parse(org));
  OrgIngress out;
  out.domains = info.domains;
  out.cloudflare_account = info.cloudflare_account;
  out.cloudflare_zone = info.cloudflare_zone;
  out.subnet = info.subnet;
  out.tunnel = info.ingress == "cloudflare-tunnel";
  return out;
}

Manager::Manager(IngressConfig config, client::Client client, std::shared_ptr<secrets::Secrets> secrets, fs::path dir,
                 ManagerOptions options)
    : config_(std::move(config)),
      client_(std::move(client)),
      secrets_(std::move(secrets)),
      dir_(std::move(dir)),
      options_(std::move(options)) {
  // org_settings calls read_org without a check, and an empty std::function would throw there.
  if (!options_.read_org) options_.read_org = org_ingress_of;
}

std::shared_ptr<Manager> Manager::create(IngressConfig config, client::Client client,
                                         std::shared_ptr<secrets::Secrets> secrets, const fs::path& state_root,
                                         ManagerOptions options) {
  fs::path dir = state_root / "ingress";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::io(error::IoError::custom(error::IoKind::Other, fmt::format("create {}: {}", dir.string(), ec.message())));
  // The constructor is private, so std::make_shared cannot reach it. The manager must be owned by
  // a shared_ptr, because start_linked hands out weak_from_this().
  std::shared_ptr<Manager> m(
      new Manager(std::move(config), std::move(client), std::move(secrets), dir, std::move(options)));
  auto print = m->options_.print;
  // No lock is needed yet: the manager has not been handed to another thread.
  m->state_.claims = claims::load(dir / "claims.json", [print](std::string_view line) {
    if (print) print(fmt::format("kyv serve: ingress: {}\n", line));
  });
  return m;
}

// Each round waits with shutdown's default limit. The applier thread uses a raw `this`, so the
// members may not go away until the join has succeeded.
Manager::~Manager() {
  while (!shutdown()) {
  }
}

void Manager::start(const stack::controller::Controller& controller) {
  start_linked(std::make_shared<ControllerLink>(controller, secrets_, *options_.clock));
}

void Manager::start_linked(std::shared_ptr<Link> link) {
  bool first = false;
  // The flag is spent even when a later step throws, so a failed start cannot be repeated on the
  // same manager.
  std::call_once(started_, [&] { first = true; });
  if (!first) throw Error::invalid("the ingress is started already");
  {
    std::lock_guard lk(set_mu_);
    link_ = std::move(link);
  }
  fs::path bin = caddy::ensure_binary(dir_ / "bin", config_.caddy_bin, options_.release, options_.print);
  const auto reported = caddy::reported_version(bin);
  // Must precede params(), which copies the flag into the document, and the thread's creation,
  // which makes the unlocked write visible to the applier.
  trusted_proxies_ = version_knows_trusted_proxies(reported);
  if (!reported) {
    print(fmt::format("kyv serve: WARNING: caddy {} did not report its version (this kyv expects {})\n", bin.string(),
                      caddy::kVersion));
  } else if (*reported != caddy::kVersion) {
    print(fmt::format("kyv serve: WARNING: caddy {} is version {}; this kyv expects {}\n", bin.string(), *reported,
                      caddy::kVersion));
  }
  json doc = caddy::render(params(), {}, {});
  // The manager owns the edge and the edge is given this callback; a shared_ptr here could keep
  // both alive for good. Events that come after the manager is gone are dropped.
  std::weak_ptr<Manager> weak = weak_from_this();
  auto on_log = [weak](const caddy::log::LogEvent& e) {
    if (auto m = weak.lock()) m->cert_event(e);
  };
  caddy::EdgeOptions eo = options_.edge;
  eo.print = options_.print;
  eo.version = reported.value_or("unknown");
  // Started before set_mu_ is taken, so callers of edge() do not wait for the launch; until then
  // they get null.
  auto edge = caddy::Edge::start(bin, dir_, admin_socket(), doc, on_log, eo);
  {
    std::lock_guard lk(set_mu_);
    edge_ = std::move(edge);
  }
  try {
    std::lock_guard lk(thread_mu_);
    thread_ = std::make_unique<threads::OwnedThread>("kyv-ingress", [this] { applier(); });
  } catch (const std::system_error& e) {
    // The edge is already stored in edge_ at this point, so shutdown or the destructor still stops
    // it.
    throw Error::io(error::IoError::from_errno(e.code().value()));
  }
  kick();
}

// The limit applies to the applier and to the edge in turn, so with the default 30 seconds a call
// can take about 60. After false it can be called again, which is what the destructor does.
bool Manager::shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(state_mu_);
    // Set under the mutex, so a waiter that checks the flag under state_mu_ cannot miss the
    // notification between its check and its sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  bool joined;
  {
    std::lock_guard lk(thread_mu_);
    joined = !thread_ || thread_->join_or_report(limit);
  }
  // The edge stops even beside an applier that overstayed: caddy must not
  // outlive the daemon.
  if (auto e = edge(); e && !e->shutdown(limit)) joined = false;
  // The controller holds the manager as its observer: let go of it.
  std::lock_guard lk(set_mu_);
  // Done even when a join timed out, so link() can return null while the applier is still running.
  // set_mu_ is locked only after the edge() call above, which takes the same non-recursive mutex.
  link_.reset();
  return joined;
}

// The caller must hold state_mu_. The new generation is the number to pass to wait_applied to see
// this change brought in.
void Manager::kick_locked() {
  ++state_.generation;
  wake_.notify_all();
}

void Manager::kick() {
  std::lock_guard lk(state_mu_);
  kick_locked();
}

void Manager::print(const std::string& line) const {
  if (options_.print) options_.print(line);
}

std::uint64_t Manager::unix_now() const {
  long long s = options_.clock->unix_seconds();
  // A clock before 1970 gives 0; a plain cast would turn -1 into 18446744073709551615.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

fs::path Manager::admin_socket() const { return caddy::env::admin_socket(dir_); }

caddy::Params Manager::params() const {
  caddy::Params p;
  p.admin_socket = admin_socket();
  // The same directory as in status_settings, where the status looks for stored certificates;
  // change both together.
  p.storage = dir_ / "caddy";
  p.ca = config_.ca;
  p.email = config_.acme_email;
  p.http = config_.http;
  p.https = config_.https;
  p.trusted_proxies = trusted_proxies_;
  return p;
}

// `fresh` skips the cache lookup but still stores what it read. The read runs without the lock, so
// two callers may read the same org at once and the later store wins. If the read throws, the old
// entry stays.
OrgIngress Manager::org_settings(const std::string& org, bool fresh) {
  if (!fresh) {
    std::lock_guard lk(state_mu_);
    auto it = state_.org_cache.find(org);
    if (it != state_.org_cache.end()) {
      auto now = options_.clock->now();
      // An entry from the future counts as fresh too.
      if (it->second.first >= now || now - it->second.first < options_.org_cache_ttl) return it->second.second;
    }
  }
  OrgIngress settings = options_.read_org(client_, org);
  std::lock_guard lk(state_mu_);
  state_.org_cache[org] = {options_.clock->now(), settings};
  return settings;
}

StatusSettings Manager::status_settings() const {
  return {config_.http, config_.https, config_.ca, config_.public_ip, config_.tunnel_port, dir_ / "caddy"};
}

json Manager::status(const std::optional<std::vector<std::string>>& readable) {
  StatusSettings settings = status_settings();
  // One consistent copy, taken at once; the document is built outside the
  // lock, so the hooks and the applier do not wait on a large status.
  std::optional<std::string> last_error;
  std::vector<caddy::Served> served;
  std::vector<domain::Conflict> conflicts;
  RefusedMap refused;
  std::map<std::string, CertState> certs;
  std::map<std::string, TunnelStatus> tunnels;
  {
    std::lock_guard lk(state_mu_);
    last_error = state_.last_error;
    served = state_.served;
    conflicts = state_.conflicts;
    refused = state_.refused;
    certs = state_.certs;
    tunnels = state_.tunnels;
  }
  std::optional<json> running;
  // Asked after state_mu_ is released. Without an edge, as before start, the document's "caddy"
  // field is null.
  if (auto e = edge()) running = e->status().to_json();
  StatusView view{settings, running, last_error, served, conflicts, refused, certs, tunnels};
  return status_document(view, readable);
}

State Manager::snapshot() const {
  std::lock_guard lk(state_mu_);
  return state_;
}

std::uint64_t Manager::applied() const {
  std::lock_guard lk(applied_mu_);
  return applied_;
}

bool Manager::wait_applied(std::uint64_t generation, clock::Duration limit) {
  std::unique_lock lk(applied_mu_);
  // Uses >= because passes need not finish one per generation: a recorded 7 also satisfies a wait
  // for 5. The result is false when the limit passes first.
  return done_.wait_for(lk, limit, [&] { return applied_ >= generation; });
}

std::shared_ptr<caddy::Edge> Manager::edge() const {
  std::lock_guard lk(set_mu_);
  // The caller gets its own reference, so the edge stays alive after the lock is released.
  return edge_;
}

std::shared_ptr<Link> Manager::link() const {
  std::lock_guard lk(set_mu_);
  return link_;
}

void Manager::set_extras(std::vector<domain::ExtraRoute> extras) {
  std::lock_guard lk(state_mu_);
  bool first = !state_.extras_known;
  state_.extras_known = true;
  // The first set also ends the grace of the workspace claims kept since start.
  if (extra::replace(state_.extras, std::move(extras)) || first) kick_locked();
}

void Manager::check_extra(const domain::Route& candidate) {
  // Read before the lock below, since org_settings takes state_mu_ itself and would deadlock under
  // it.
  OrgIngress settings = org_settings(candidate.org, true);
  extra::CheckInput in;
  in.org_domains = settings.domains;
  {
    std::lock_guard lk(state_mu_);
    // Copied under one lock, so definitions, claims and extras belong to the same moment; the
    // check then works on the copies.
    in.defs = state_.defs;
    in.claims = state_.claims;
    in.extras = state_.extras;
  }
  in.public_ip = config_.public_ip;
  in.now = unix_now();
  extra::check_extra(candidate, in);
}

std::vector<DomainStatus> Manager::extra_status(const domain::Route& route) {
  // Builds the qualified stack key: "web" in org "default" stays "web", in org "acme" it becomes
  // "acme/web".
  std::string stack = route.org == "default" ? route.stack : fmt::format("{}/{}", route.org, route.stack);
  return domains(stack, route.service);
}

}  // namespace kyv_core::ingress
