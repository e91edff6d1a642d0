// The superadmin gate: who among the callers is the host's operator (a
// superadmin token, a tailnet peer or an Access identity on the daemon's
// lists or in kyv.db), and which org agent an edge identity is. Built once
// at start-up and shared by every connection thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_daemon/daemon.h"
#include "kyv_server/auth/agent_identities.h"
#include "kyv_server/auth/external.h"
#include "kyv_server/auth/store.h"
#include "kyv_server/auth/superadmin.h"
#include "kyv_server/server/access.h"
#include "kyv_server/server/http.h"
#include "kyv_server/server/tailnet.h"

namespace kyv_daemon::daemon::superadmin {

namespace http = kyv_server::server::http;
namespace tailnet = kyv_server::server::tailnet;
using kyv_server::auth::AuthStore;
using kyv_server::auth::Principal;
using kyv_server::auth::superadmin::Superadmin;
using kyv_server::server::access::AccessValidator;
using AccessIdentity = kyv_server::server::access::Identity;

// `--superadmin-access`: exact e-mail addresses (compared without case) and
// service-token client ids (exact).
class AccessAllowList {
 public:
  static AccessAllowList parse(std::string_view text);
  bool admits(const AccessIdentity& id) const;
  // E-mail addresses first, then client ids.
  std::vector<std::string> entries() const;

 private:
  std::vector<kyv_server::auth::superadmin::SuperadminIdentity> ids_;
};

// Whether a listen address is on the tailnet.
bool is_tailnet_listen(std::string_view address);

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  struct Parts {
    std::shared_ptr<AuthStore> store;
    std::optional<tailnet::AllowList> tailnet_allow;
    std::optional<AccessAllowList> access_allow;
    // Identifies tailnet peers; none when no listener is on the tailnet.
    std::shared_ptr<tailnet::Tailnet> tailnet;
    // Checks edge assertions; none without Access.
    std::shared_ptr<AccessValidator> validator;
    std::vector<std::string> tailnet_listen;
    std::optional<std::string> public_url;
  };
  explicit Gate(Parts parts);

  struct Resolved {
    enum class Kind { None, Refused, Superadmin } kind = Kind::None;
    std::shared_ptr<const Superadmin> superadmin;
  };
  // A superadmin token, a listed tailnet peer, or a listed edge identity on
  // a request naming this server's host; a kyv_sa_ token the store does not
  // accept is refused.
  Resolved resolve(const http::Request& req, const AccessIdentity* edge) const;
  // The principal of an org agent identity that the tailnet or the edge
  // vouches for.
  std::optional<Principal> agent(const http::Request& req, const AccessIdentity* edge) const;

  kyv_server::auth::agent_identities::AgentWays agent_ways() const;
  // For the accounts API, which has only the request; each holds the gate.
  std::function<std::optional<Principal>(const http::Request&)> agent_fn() const;
  std::function<std::optional<kyv_server::auth::edge::EdgeIdentity>(const http::Request&)> edge_fn() const;
  // The accounts API's superadmin: as `resolve`, and a superadmin that came
  // without a token of its own passes the browser rule for ambient
  // credentials or counts as anonymous.
  std::function<std::shared_ptr<const Superadmin>(const http::Request&)> resolver() const;

  // {"identities": [...]}: the flags' Access, then tailnet identities, then
  // the stored ones, each saying whether this daemon can match it.
  nlohmann::ordered_json listing() const;

  bool listens_on_tailnet() const { return !parts_.tailnet_listen.empty(); }
  bool access_configured() const { return parts_.validator && parts_.public_url; }
  const Parts& parts() const { return parts_; }

 private:
  // The edge identity the request's own assertion proves, if any.
  std::optional<AccessIdentity> verified(const http::Request& req) const;
  std::optional<tailnet::Whois> whois(const http::Request& req) const;
  bool names_this_host(const http::Request& req) const;
  // On a flag's list or stored in kyv.db.
  bool superadmin_tailnet(const tailnet::Whois& w) const;
  bool superadmin_access(const AccessIdentity& id) const;

  Parts parts_;
  std::string public_host_;
};

// Builds the gate from the serve options; refuses `--superadmin-access`
// without Access or without `--public-url`, and `--dev-superadmin`. A
// tailnet identifier may be given (tests); otherwise one over tailscaled is
// made when a listener is on the tailnet.
std::shared_ptr<Gate> gate(const ServeConfig& cfg, std::shared_ptr<AuthStore> store,
                           std::shared_ptr<AccessValidator> validator,
                           std::shared_ptr<tailnet::Tailnet> tailnet = nullptr);

// The start-up lines naming the superadmins in effect, and warnings for
// those that are not.
std::string announcement(const ServeConfig& cfg, const Gate& gate, const AuthStore& store);
void announce(const ServeConfig& cfg, const Gate& gate, const AuthStore& store);

// How this daemon serves, for the host tools.
nlohmann::ordered_json host_summary(const ServeConfig& cfg, const Gate& gate);

}  // namespace kyv_daemon::daemon::superadmin
