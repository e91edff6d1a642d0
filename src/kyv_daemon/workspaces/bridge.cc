/*
 * Gives an org that has workspaces an HTTP listener on its own network's address, in front of the
 * daemon's shared handler. ensure_bridge reads the org's subnet, derives the address with gateway,
 * wraps the handler with bridge_handler and keeps the listener in bridges_; one no longer wanted
 * moves to retired_ until shutdown joins it. bridge_mu_ guards both collections and serving_mu_
 * the serving settings, which set_serving must supply before a listener can start. ensure_bridge
 * is made to be called again and again: a bridge already on the right address is left running.
 */
#include "kyv_daemon/workspaces/bridge.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/info.h"
#include "kyv_core/text.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_server/server.h"

namespace kyv_daemon::daemon::workspaces::bridge {

namespace http = kyv_server::server::http;

namespace {

// Compares ASCII names without regard to case, as HTTP header names and the Bearer scheme need.
// The cast to unsigned char is required: tolower is undefined for a negative char.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The peer's IPv4 address in host order, none for any other peer.
std::optional<std::uint32_t> peer_v4(const http::Request& req) {
  const auto* tcp = std::get_if<http::TcpPeer>(&req.peer);
  if (!tcp || tcp->addr.family() != AF_INET) return std::nullopt;
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&tcp->addr.storage);
  // Host order, because the caller masks it against a network and mask that gateway also gives in
  // host order.
  return ntohl(sin->sin_addr.s_addr);
}

// Looks only at the shape of the first Authorization header: the Bearer scheme and one of two
// token prefixes. Whether the token is valid is not decided here.
bool bearer_of_kind(const http::Request& req) {
  auto it = std::find_if(req.headers.begin(), req.headers.end(),
                         [](const auto& h) { return iequal(h.first, "authorization"); });
  if (it == req.headers.end()) return false;
  const std::string_view value = kyv_core::text::trim(it->second);
  const auto space = value.find(' ');
  if (space == std::string_view::npos || !iequal(value.substr(0, space), "bearer")) return false;
  const std::string_view token = kyv_core::text::trim(value.substr(space + 1));
  return token.starts_with("kyv_ws_") || token.starts_with("kyv_tok_");
}

http::Response refusal(std::uint16_t status, std::string_view error, std::string message) {
  return http::Response::json(status, {{"error", error}, {"message", std::move(message)}});
}

}  // namespace

std::optional<Gateway> gateway(std::string_view subnet) {
  const auto slash = subnet.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string addr(subnet.substr(0, slash));
  std::string_view len = subnet.substr(slash + 1);
  if (addr.size() > 15) return std::nullopt;
  Gateway g;
  if (inet_pton(AF_INET, addr.c_str(), &g.address) != 1) return std::nullopt;
  if (len.starts_with('+')) len.remove_prefix(1);
  // At most three digits get through, so the stoi below can neither throw nor overflow.
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int prefix = std::stoi(std::string(len));
  if (prefix > 32) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, so /0 gets its mask directly. For /24 the shift is
  // 8.
  g.mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  g.network = ntohl(g.address.s_addr) & g.mask;
  g.text = addr;
  return g;
}

// The checks run from network to path to token, and the first that fails answers: 403, 404, then
// 401. inner is reached only after them, except for /healthz, which needs the right network but no
// token.
http::Handler bridge_handler(const kyv_core::org::OrgId& org, std::uint32_t network, std::uint32_t mask,
                             http::Handler inner) {
  // The closing slash keeps one org's name from matching a longer one: "/orgs/acme/" is no prefix
  // of "/orgs/acme2/mcp".
  const std::string prefix = fmt::format("/orgs/{}/", org.str());
  return std::make_shared<const std::function<http::Response(const http::Request&)>>(
      [org = org.str(), prefix, network, mask, inner](const http::Request& req) {
        auto peer = peer_v4(req);
        if (!peer || (*peer & mask) != network) {
          return refusal(403, "forbidden", fmt::format("this listener serves org {}'s own network only", org));
        }
        if (req.path == "/healthz") return (*inner)(req);
        if (!req.path.starts_with(prefix)) {
          return refusal(404, "not_found", fmt::format("this listener serves {}mcp and {}api/v1/... only", prefix, prefix));
        }
        if (!bearer_of_kind(req)) {
          return refusal(401, "unauthenticated",
                         "send the workspace's token as Authorization: Bearer (it is in $KYV_TOKEN and /run/kyv/token)")
              .header("WWW-Authenticate", "Bearer");
        }
        // The request is const, so the headers are dropped from a copy. Without the cookie and the
        // access assertion, the bearer token is the credential left for inner to go by.
        http::Request copy = req;
        std::erase_if(copy.headers, [](const auto& h) {
          return iequal(h.first, "cookie") || iequal(h.first, "cf-access-jwt-assertion");
        });
        return (*inner)(copy);
      });
}

}  // namespace kyv_daemon::daemon::workspaces::bridge

namespace kyv_daemon::daemon::workspaces {

namespace {

// The org bridge's own address and prefix, from its network alone: the
// upkeep asks for it every pass for every org, and the whole org record
// costs five incusd requests. None when the network is missing or has no
// IPv4 address.
std::optional<std::string> org_subnet(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org) {
  auto net = client.get_opt("/1.0/networks/" + kyv_core::client::encode_query(kyv_core::org::bridge_name(org)));
  if (!net || !net->is_object()) return std::nullopt;
  const auto config = net->value("config", nlohmann::json::object());
  if (!config.is_object() || !config.contains("ipv4.address") || !config["ipv4.address"].is_string()) {
    return std::nullopt;
  }
  return config["ipv4.address"].get<std::string>();
}

}  // namespace

Workspaces::~Workspaces() { shutdown(std::chrono::seconds(10)); }

void Workspaces::set_serving(Serving serving) {
  std::lock_guard lock(serving_mu_);
  // The first settings win; a later call changes nothing while they are held.
  if (!serving_) serving_ = std::move(serving);
}

std::optional<std::string> Workspaces::bridge_url(const kyv_core::org::OrgId& org) const {
  try {
    auto subnet = org_subnet(client_, org);
    if (!subnet) return std::nullopt;
    if (auto g = bridge::gateway(*subnet)) return fmt::format("http://{}:{}", g->text, mcp_port_);
  } catch (const kyv_core::error::Error&) {
    // An org that cannot be read has no bridge address for now.
  }
  return std::nullopt;
}

// The caller must hold bridge_mu_. Setting the flag does not wait, so the lock is not held while
// the listener winds down. A null why stops it without a log line.
void Workspaces::stop_bridge_locked(const kyv_core::org::OrgId& org, const char* why) {
  auto it = bridges_.find(org.str());
  if (it == bridges_.end()) return;
  it->second->stop.set();
  if (why) std::fputs(fmt::format("kyv serve: org {}: MCP on {} stopped ({})\n", org.str(), it->second->address, why).c_str(), stderr);
  // The listener ends on its own once its flag is set; shutdown joins it.
  retired_.push_back(std::move(it->second));
  // The move left a null pointer in the map, and shutdown and bridges() follow each pointer they
  // find there.
  bridges_.erase(it);
}

void Workspaces::ensure_bridge(const kyv_core::org::OrgId& org) {
  std::size_t n = 0;
  try {
    n = store_.list(org).size();
  } catch (const kyv_core::error::Error&) {
    n = 0;
  }
  std::lock_guard lock(bridge_mu_);
  if (n == 0) {
    stop_bridge_locked(org, "no workspace");
    return;
  }
  std::optional<bridge::Gateway> g;
  try {
    if (auto subnet = org_subnet(client_, org)) g = bridge::gateway(*subnet);
  } catch (const kyv_core::error::Error&) {
    return;  // a serving bridge is never touched by a failed read
  }
  // A network that is missing or has no usable IPv4 address also leaves a running bridge as it is.
  if (!g) return;
  const std::string address = fmt::format("{}:{}", g->text, mcp_port_);
  if (auto it = bridges_.find(org.str()); it != bridges_.end()) {
    if (it->second->address == address) return;
    // The move is not logged as a stop, because the line for the new address is printed below.
    stop_bridge_locked(org, nullptr);
  }
  std::optional<Serving> serving;
  {
    // Taken inside bridge_mu_, and only long enough to copy. shutdown takes the two locks one
    // after the other, not nested, so the order here cannot deadlock with it.
    std::lock_guard s(serving_mu_);
    serving = serving_;
  }
  if (!serving) return;
  auto handler = bridge::bridge_handler(org, g->network, g->mask,
                                        kyv_server::server::handler(*serving->listener, serving->endpoints));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = g->address;
  sin.sin_port = htons(mcp_port_);
  auto b = std::make_unique<Bridge>();
  b->address = address;
  try {
    b->thread = kyv_server::server::spawn_private(
        kyv_server::server::http::SocketAddr::of(reinterpret_cast<const sockaddr*>(&sin), sizeof sin), handler, b->stop);
  } catch (const kyv_core::error::Error& e) {
    std::fputs(fmt::format("kyv serve: org {}: cannot serve MCP on {}: {} (retrying)\n", org.str(), address, e.message())
                   .c_str(),
               stderr);
    // Nothing has been stored yet, so the next call for this org finds no bridge and tries again.
    return;
  }
  std::fputs(fmt::format("kyv serve: org {}: MCP for its workspace on http://{}/orgs/{}/mcp (its own subnet, bearer "
                         "tokens only)\n",
                         org.str(), address, org.str())
                 .c_str(),
             stderr);
  bridges_.emplace(org.str(), std::move(b));
}

void Workspaces::shutdown(std::chrono::milliseconds bound) {
  stop_threads(bound);
  // The serving settings hold the registry, whose tools hold the daemon
  // that holds this service: dropping them ends that cycle.
  {
    std::lock_guard lock(serving_mu_);
    serving_.reset();
  }
  std::vector<std::unique_ptr<Bridge>> taken;
  {
    // The serving settings are dropped before this lock is taken. An ensure_bridge already past
    // its copy of them still holds bridge_mu_, so its bridge is in the map by now; a later one
    // finds no settings and starts nothing.
    std::lock_guard lock(bridge_mu_);
    for (auto& [org, b] : bridges_) taken.push_back(std::move(b));
    bridges_.clear();
    for (auto& b : retired_) taken.push_back(std::move(b));
    retired_.clear();
  }
  // All flags are set before the first join, so the listeners wind down side by side. The bound
  // counts per bridge: with 10 seconds, three stuck ones can take 30.
  for (auto& b : taken) b->stop.set();
  for (auto& b : taken) {
    if (!b->thread.joinable()) continue;
    // A bounded join: an owned thread joins the listener and is waited for.
    auto t = std::make_shared<std::thread>(std::move(b->thread));
    OwnedThread joiner("kyv-bridge-stop", [t] { t->join(); });
    if (!joiner.join_for(bound)) {
      std::fputs(fmt::format("kyv serve: WARNING: the MCP bridge on {} did not stop in time\n", b->address).c_str(),
                 stderr);
    }
  }
}

std::vector<std::string> Workspaces::bridges() const {
  std::lock_guard lock(bridge_mu_);
  std::vector<std::string> out;
  for (const auto& [org, b] : bridges_) out.push_back(fmt::format("{} {}", org, b->address));
  return out;
}

}  // namespace kyv_daemon::daemon::workspaces
