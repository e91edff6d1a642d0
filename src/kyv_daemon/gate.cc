#include "kyv_daemon/gate.h"

#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/server/mcp/endpoint.h"

namespace kyv_daemon::daemon::superadmin {

namespace {

using kyv_core::error::Error;
using kyv_core::text::quote;
using kyv_server::auth::AgentKind;
using kyv_server::auth::AuthError;
using kyv_server::auth::SuperadminSource;
using kyv_server::auth::superadmin::SuperadminIdentity;

void say(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

// The bearer token of the first Authorization header, if that is its scheme.
std::optional<std::string_view> bearer(const http::Request& req) {
  auto h = req.header("authorization");
  if (!h) return std::nullopt;
  std::string_view v = kyv_core::text::trim(*h);
  std::size_t space = v.find(' ');
  if (space == std::string_view::npos || !kyv_core::text::iequals_ascii(v.substr(0, space), "bearer")) {
    return std::nullopt;
  }
  return kyv_core::text::trim(v.substr(space + 1));
}

// The host part of a URL's authority, as tailnet::host_only gives it.
std::string url_host(std::string_view url) {
  std::size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return tailnet::host_only(rest);
}

const char* kTailnetNote = "not effective: no tailnet --listen address, so no tailnet peer reaches this daemon";
const char* kAccessNote =
    "not effective: an Access superadmin needs Cloudflare Access (CF_ACCESS_TEAM_DOMAIN and CF_ACCESS_AUD) and "
    "--public-url";

std::vector<std::string> tailnet_entries(const std::optional<tailnet::AllowList>& a) {
  std::vector<std::string> out;
  if (!a) return out;
  out = a->logins;
  out.insert(out.end(), a->tags.begin(), a->tags.end());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

AccessAllowList AccessAllowList::parse(std::string_view text) {
  AccessAllowList out;
  for (std::string_view piece : kyv_core::text::comma_list(text)) {
    SuperadminIdentity id;
    id.kind = AgentKind::Access;
    try {
      id.value = kyv_server::auth::agent_identities::normalize_subject(AgentKind::Access, piece);
    } catch (const AuthError&) {
      throw Error::invalid(
          fmt::format("--superadmin-access: {}: exact emails or service token client ids only", quote(piece)));
    }
    out.ids_.push_back(std::move(id));
  }
  if (out.ids_.empty()) throw Error::invalid("--superadmin-access needs at least one email or service token client id");
  return out;
}

bool AccessAllowList::admits(const AccessIdentity& id) const {
  for (const auto& i : ids_) {
    if (i.admits_access(id.email, id.common_name)) return true;
  }
  return false;
}

std::vector<std::string> AccessAllowList::entries() const {
  std::vector<std::string> emails, ids;
  for (const auto& i : ids_) (i.value.find('@') != std::string::npos ? emails : ids).push_back(i.value);
  emails.insert(emails.end(), ids.begin(), ids.end());
  return emails;
}

bool is_tailnet_listen(std::string_view address) {
  std::string_view host = kyv_core::text::trim(address);
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? std::string_view::npos : host.find(']') - 1);
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return tailnet::is_tailnet_ip(host);
}

Gate::Gate(Parts parts) : parts_(std::move(parts)) {
  if (parts_.public_url) public_host_ = url_host(*parts_.public_url);
}

bool Gate::names_this_host(const http::Request& req) const {
  if (public_host_.empty()) return false;
  return tailnet::host_only(req.header("host").value_or("")) == public_host_;
}

std::optional<tailnet::Whois> Gate::whois(const http::Request& req) const {
  if (!parts_.tailnet) return std::nullopt;
  return parts_.tailnet->identify(req);
}

std::optional<AccessIdentity> Gate::verified(const http::Request& req) const {
  if (!parts_.validator) return std::nullopt;
  auto a = req.header("Cf-Access-Jwt-Assertion");
  if (!a) return std::nullopt;
  auto v = parts_.validator->validate(kyv_core::text::trim(*a));
  if (!v) return std::nullopt;
  return *v;
}

bool Gate::superadmin_tailnet(const tailnet::Whois& w) const {
  if (parts_.tailnet_allow && parts_.tailnet_allow->admits(w)) return true;
  try {
    for (const auto& i : parts_.store->list_superadmin_identities()) {
      if (i.admits_tailnet(w.login, w.tags)) return true;
    }
  } catch (const AuthError& e) {
    say(fmt::format("kyv serve: superadmin identities: {}", e.message()));
  }
  return false;
}

bool Gate::superadmin_access(const AccessIdentity& id) const {
  if (parts_.access_allow && parts_.access_allow->admits(id)) return true;
  try {
    for (const auto& i : parts_.store->list_superadmin_identities()) {
      if (i.admits_access(id.email, id.common_name)) return true;
    }
  } catch (const AuthError& e) {
    say(fmt::format("kyv serve: superadmin identities: {}", e.message()));
  }
  return false;
}

Gate::Resolved Gate::resolve(const http::Request& req, const AccessIdentity* edge) const {
  using K = Resolved::Kind;
  if (auto tok = bearer(req); tok && tok->starts_with("kyv_sa_")) {
    try {
      if (auto t = parts_.store->authenticate_superadmin_token(*tok)) {
        return {K::Superadmin, Superadmin::synthetic(SuperadminSource{SuperadminSource::Token{t->id, t->name}})};
      }
      // The token's text stays out of the log: it may be a live secret mistyped.
      say("kyv serve: superadmin token: refused (unknown, expired or malformed)");
    } catch (const AuthError& e) {
      say(fmt::format("kyv serve: superadmin token: {}", e.message()));
    }
    return {K::Refused, nullptr};
  }
  if (auto w = whois(req)) {
    if (superadmin_tailnet(*w)) {
      return {K::Superadmin, Superadmin::synthetic(SuperadminSource{SuperadminSource::Tailnet{w->login, w->node, w->tags}})};
    }
  }
  if (edge && names_this_host(req)) {
    if (superadmin_access(*edge)) {
      std::string name = edge->email ? *edge->email : edge->common_name.value_or(edge->subject);
      return {K::Superadmin,
              Superadmin::synthetic(SuperadminSource{SuperadminSource::Access{name, !edge->email.has_value()}})};
    }
  }
  return {};
}

std::optional<Principal> Gate::agent(const http::Request& req, const AccessIdentity* edge) const {
  try {
    if (auto w = whois(req)) {
      if (auto p = parts_.store->principal_for_tailnet(w->login, w->node, w->tags)) return p;
    }
    if (edge && names_this_host(req)) return parts_.store->principal_for_access_agent(edge->email, edge->common_name);
  } catch (const AuthError& e) {
    say(fmt::format("kyv serve: agent identities: {}", e.message()));
  }
  return std::nullopt;
}

kyv_server::auth::agent_identities::AgentWays Gate::agent_ways() const {
  kyv_server::auth::agent_identities::AgentWays w;
  w.tailnet_listen = parts_.tailnet_listen;
  if (parts_.access_allow) w.access_superadmins = parts_.access_allow->entries();
  w.tailnet_superadmins = tailnet_entries(parts_.tailnet_allow);
  w.public_url = parts_.public_url;
  w.access = parts_.validator != nullptr;
  return w;
}

std::function<std::optional<Principal>(const http::Request&)> Gate::agent_fn() const {
  return [self = shared_from_this()](const http::Request& req) {
    auto edge = self->verified(req);
    return self->agent(req, edge ? &*edge : nullptr);
  };
}

std::function<std::optional<kyv_server::auth::edge::EdgeIdentity>(const http::Request&)> Gate::edge_fn() const {
  return [self = shared_from_this()](const http::Request& req) -> std::optional<kyv_server::auth::edge::EdgeIdentity> {
    kyv_server::auth::edge::EdgeIdentity out;
    if (auto w = self->whois(req)) {
      out.kind = AgentKind::Tailnet;
      out.subject = w->login;
      out.name = w->tags.empty() ? w->login : w->node;
      out.email = w->tags.empty() ? kyv_server::auth::edge::login_email(w->login) : std::nullopt;
      out.node = w->node;
      out.can_claim = self->superadmin_tailnet(*w);
      return out;
    }
    auto a = self->verified(req);
    if (!a || !self->names_this_host(req)) return std::nullopt;
    out.kind = AgentKind::Access;
    out.subject = a->subject;
    out.name = a->email ? *a->email : a->common_name.value_or(a->subject);
    out.email = a->email;
    out.can_claim = self->superadmin_access(*a);
    return out;
  };
}

std::function<std::shared_ptr<const Superadmin>(const http::Request&)> Gate::resolver() const {
  return [self = shared_from_this()](const http::Request& req) -> std::shared_ptr<const Superadmin> {
    auto edge = self->verified(req);
    auto r = self->resolve(req, edge ? &*edge : nullptr);
    if (r.kind != Resolved::Kind::Superadmin) return nullptr;
    if (std::holds_alternative<SuperadminSource::Token>(r.superadmin->source.v)) return r.superadmin;
    // A tailnet peer or an edge assertion comes with every browser request,
    // cross-site ones included, so it counts only where the browser rule holds.
    if (auto reason = kyv_server::server::mcp::ambient::ambient_ok(req)) {
      say(fmt::format("kyv serve: refused superadmin {} on {} {}: {}", r.superadmin->source.label(), req.method,
                      req.path, *reason));
      return nullptr;
    }
    return r.superadmin;
  };
}

nlohmann::ordered_json Gate::listing() const {
  auto entry = [](std::string_view kind, const std::string& value, std::string_view source, bool effective,
                  const char* note) {
    nlohmann::ordered_json e;
    e["kind"] = kind;
    e["value"] = value;
    e["source"] = source;
    e["effective"] = effective;
    if (!effective) e["note"] = note;
    return e;
  };
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  if (parts_.access_allow) {
    for (const auto& v : parts_.access_allow->entries()) ids.push_back(entry("access", v, "flag", true, ""));
  }
  for (const auto& v : tailnet_entries(parts_.tailnet_allow)) {
    ids.push_back(entry("tailnet", v, "flag", listens_on_tailnet(), kTailnetNote));
  }
  auto stored = kyv_server::auth::auth_call([&] { return parts_.store->list_superadmin_identities(); });
  for (const auto& i : stored) {
    bool tail = i.kind == AgentKind::Tailnet;
    auto e = entry(kyv_server::auth::agent_kind::name(i.kind), i.value, "state",
                   tail ? listens_on_tailnet() : access_configured(), tail ? kTailnetNote : kAccessNote);
    e["id"] = i.id;
    e["added_at"] = i.added_at;
    e["added_by"] = i.added_by;
    ids.push_back(std::move(e));
  }
  nlohmann::ordered_json out;
  out["identities"] = std::move(ids);
  return out;
}

std::shared_ptr<Gate> gate(const ServeConfig& cfg, std::shared_ptr<AuthStore> store,
                           std::shared_ptr<AccessValidator> validator, std::shared_ptr<tailnet::Tailnet> tailnet) {
  if (cfg.dev_superadmin && !kyv_core::text::trim(*cfg.dev_superadmin).empty()) {
    throw Error::invalid("--dev-superadmin works only in debug builds: unset it");
  }
  Gate::Parts p;
  p.store = std::move(store);
  p.public_url = cfg.public_url;
  for (const auto& l : cfg.listen) {
    if (is_tailnet_listen(l)) p.tailnet_listen.push_back(l);
  }
  if (cfg.superadmin_tailnet) p.tailnet_allow = tailnet::AllowList::parse(*cfg.superadmin_tailnet);
  if (cfg.superadmin_access) {
    p.access_allow = AccessAllowList::parse(*cfg.superadmin_access);
    if (!validator) {
      throw Error::invalid(
          "--superadmin-access needs Cloudflare Access: set CF_ACCESS_TEAM_DOMAIN and CF_ACCESS_AUD");
    }
    if (!cfg.public_url) {
      throw Error::invalid(
          "--superadmin-access needs --public-url: an Access superadmin is admitted only on requests naming this "
          "server's host");
    }
  }
  if (p.tailnet_allow && p.tailnet_listen.empty()) {
    say("kyv serve: WARNING: --superadmin-tailnet without a tailnet --listen address: no tailnet peer can reach "
        "this daemon");
  }
  if (tailnet) {
    p.tailnet = std::move(tailnet);
  } else if (!p.tailnet_listen.empty()) {
    p.tailnet = std::make_shared<tailnet::Tailnet>(p.tailnet_allow.value_or(tailnet::AllowList{}),
                                                   tailnet::system_fetcher(), tailnet::self_names());
  }
  p.validator = std::move(validator);
  return std::make_shared<Gate>(std::move(p));
}

std::string announcement(const ServeConfig&, const Gate& gate, const AuthStore&) {
  std::vector<std::string> flags, stored;
  std::string warnings;
  const auto listing = gate.listing();
  for (const auto& e : listing["identities"]) {
    std::string name = fmt::format("{} {}", e["kind"].get<std::string>(), e["value"].get<std::string>());
    (e["source"] == "flag" ? flags : stored).push_back(name);
    if (!e["effective"].get<bool>()) {
      warnings += fmt::format("kyv serve: WARNING: superadmin {}: {}\n", name, e["note"].get<std::string>());
    }
  }
  std::string out;
  if (!flags.empty()) out += fmt::format("kyv serve: superadmins: {}\n", joined(flags));
  if (!stored.empty()) out += fmt::format("kyv serve: superadmin identities in kyv.db: {}\n", joined(stored));
  return out + warnings;
}

void announce(const ServeConfig& cfg, const Gate& gate, const AuthStore& store) {
  std::string text = announcement(cfg, gate, store);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

nlohmann::ordered_json host_summary(const ServeConfig& cfg, const Gate& gate) {
  nlohmann::ordered_json s;
  s["state_dir"] = cfg.state_dir ? nlohmann::ordered_json(kyv_core::text::lossy_utf8(cfg.state_dir->string())) : nullptr;
  s["socket"] = cfg.socket ? nlohmann::ordered_json(kyv_core::text::lossy_utf8(cfg.socket->string())) : nullptr;
  s["public_url"] = cfg.public_url ? nlohmann::ordered_json(*cfg.public_url) : nullptr;
  nlohmann::ordered_json listen = nlohmann::ordered_json::array();
  for (const auto& l : cfg.listen) {
    bool tail = is_tailnet_listen(l);
    listen.push_back({{"address", l}, {"tailnet", tail}, {"access", cfg.access.has_value() && !tail}});
  }
  s["listen"] = std::move(listen);
  if (cfg.access) {
    s["access"] = {{"team_domain", cfg.access->team_domain}, {"aud", cfg.access->aud}};
  } else {
    s["access"] = nullptr;
  }
  s["allow_unauthenticated"] = cfg.allow_unauthenticated;
  s["tools"] = {{"allow", cfg.tools.allow}, {"deny", cfg.tools.deny}};
  s["remote"] = {{"bind_roots", cfg.remote.bind_roots},
                 {"publish_addresses", cfg.remote.publish_addresses},
                 {"allow_privileged", cfg.remote.allow_privileged},
                 {"allow_raw", cfg.remote.allow_raw},
                 {"any_instance", cfg.remote.any_instance}};
  auto ways = gate.agent_ways();
  s["superadmins"] = {{"access", ways.access_superadmins}, {"tailnet", ways.tailnet_superadmins}};
  return s;
}

}  // namespace kyv_daemon::daemon::superadmin
