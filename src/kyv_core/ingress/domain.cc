/*
 * Turns a service's domain entries into routes and decides which of them may be served when
 * several want the same host. An entry list goes through validate, which throws at the first
 * broken rule; routes_for runs that check itself and builds the routes relying on it. The routes
 * of many services then go together into resolve, which walks them from the oldest claim to the
 * newest and gives back accepted routes, conflicts and claims. The code keeps no state of its own,
 * so seniority lasts as long as callers pass those claims back in.
 */
#include "kyv_core/ingress/domain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::domain {

namespace {

// inet_pton returns 1 for text that is an address as a whole. The buffer has the 16 bytes an IPv6
// address needs.
bool is_ip(const std::string& t) {
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Upper case fails here, so a host has to be lowered first, as validate does. Refusing the empty
// label is what catches "a..example.com" and a trailing dot.
bool label_ok(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// White space as Unicode has it, for the bytes of UTF-8 text.
bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    // Reading past the end gives 0, which matches none of the bytes tested below, so a sequence
    // cut off at the end of the text is not taken for a space.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return true;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return true;
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
      return true;
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return true;
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return true;
  }
  return false;
}

std::optional<std::string> check_redirect(const std::string& target) {
  std::string_view rest;
  if (target.rfind("https://", 0) == 0) {
    rest = std::string_view(target).substr(8);
  } else if (target.rfind("http://", 0) == 0) {
    rest = std::string_view(target).substr(7);
  } else {
    return fmt::format("redirect {} must be an http(s):// URL", text::quote(target));
  }
  bool bad = rest.empty() || rest.front() == '/' || has_space(target);
  for (std::size_t i = 0; i < target.size() && !bad; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '{' || c == '}') bad = true;
    // The bytes c2 80 to c2 9f are the UTF-8 form of the control characters U+0080 to U+009F,
    // which the single-byte test above does not cover.
    if (c == 0xc2 && i + 1 < target.size()) {
      unsigned char d = static_cast<unsigned char>(target[i + 1]);
      if (d >= 0x80 && d <= 0x9f) bad = true;
    }
  }
  if (bad) return fmt::format("redirect {} is not a URL", text::quote(target));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return "a hostname is 1-253 characters";
  if (is_ip(std::string(host))) return "an IP address is not a hostname; use host: auto for a generated name";
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  // The text after the last dot is pushed even when it is empty, so "example.com." gives three
  // labels and fails on the last.
  for (;;) {
    auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.size() < 2) return "a hostname needs a domain (app.example.com)";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i == 0 && labels[i] == "*") {
      // "*.com" has two labels and is refused here, while "*.example.com" has three. A star in a
      // later label reaches label_ok and fails there.
      if (labels.size() < 3) return "a wildcard needs a domain under it (*.example.com)";
      continue;
    }
    if (!label_ok(labels[i])) {
      return fmt::format("label {} is not a DNS label ([a-z0-9-], at most 63, no leading or trailing -)",
                         text::quote(labels[i]));
    }
  }
  const auto& last = labels.back();
  if (last == "localhost" || last == "incus" || last == "kyv") return fmt::format(".{} names are internal", last);
  return std::nullopt;
}

// A missing, empty or blank path becomes "/". A valid result is never empty, so the empty string
// marks a failure even for a caller that passes no error slot.
std::string normalize_path(const std::optional<std::string>& path, std::optional<std::string>* error) {
  std::string p = trim(path.value_or("/"));
  if (p.empty()) p.push_back('/');
  auto fail = [&](std::string m) {
    if (error) *error = std::move(m);
    return std::string();
  };
  if (p.front() != '/') return fail(fmt::format("path {} must start with /", text::quote(p)));
  if (has_space(p) || p.find_first_of("?#*%{}") != std::string::npos) {
    return fail(fmt::format("path {}: a plain prefix, without ? # * % or braces", text::quote(p)));
  }
  bool bad = p.find("//") != std::string::npos;
  std::size_t start = 1;
  // Checks the segments between slashes. "/api/" gives "api" and then an empty segment at start ==
  // size, where substr is still in range; the empty one passes, and the trailing slash is cut
  // below, leaving "/api".
  while (!bad && start <= p.size()) {
    auto slash = p.find('/', start);
    auto seg = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "." || seg == "..") bad = true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (bad) return fail(fmt::format("path {} is not normalized", text::quote(p)));
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Works on trimmed, lowered copies and leaves the entries as they are, so routes_for has to
// normalise them again. `fail` throws, and the steps after it count on that: a host that broke a
// rule never reaches the path checks.
void validate(std::string_view service, const std::vector<spec::DomainSpec>& domains) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& d : domains) {
    auto fail = [&](const std::string& m) {
      throw error::Error::invalid(fmt::format("service {}: domain {}: {}", service, text::quote(d.host), m));
    };
    std::string host = trim(d.host);
    for (auto& c : host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (host != "auto") {
      if (auto m = check_host(host)) fail(*m);
    }
    std::optional<std::string> perr;
    std::string path = normalize_path(d.path, &perr);
    if (perr) fail(*perr);
    // A redirect needs no port. One given beside it is not checked here, and routes_for leaves it
    // out of the route.
    if (d.redirect) {
      if (auto m = check_redirect(*d.redirect)) fail(*m);
    } else if (!d.port) {
      fail("needs port (or redirect)");
    } else if (*d.port == 0) {
      fail("port must be 1-65535");
    }
    if (d.strip_prefix && path == "/") fail("strip_prefix needs a path");
    if (d.www_redirect && (host == "auto" || host.rfind("*.", 0) == 0 || host.rfind("www.", 0) == 0)) {
      fail("www_redirect goes on the bare name (example.com), not a www, wildcard or auto host");
    }
    // Compared after normalising, so "App.example.com" with "/api/" repeats "app.example.com" with
    // "/api". Two auto entries clash as well unless their paths differ.
    if (!seen.emplace(host, path).second) fail(fmt::format("{}{} is listed twice", host, path));
  }
}

namespace {

std::string lower_trimmed(std::string_view host) {
  return text::to_lower_ascii(trim(host));
}

std::string auto_needs_ip(std::string_view service) {
  return fmt::format("service {}: host: auto needs the server's public address (kyv serve --ingress-public-ip)",
                     service);
}

// Text after a leading "https://" or "http://".
std::string_view after_scheme(std::string_view t) {
  if (t.starts_with("https://")) return t.substr(8);
  if (t.starts_with("http://")) return t.substr(7);
  return t;
}

// The domain a wildcard covers, or nothing for a plain host.
std::optional<std::string_view> wildcard_domain(std::string_view host) {
  if (host.starts_with("*.")) return host.substr(2);
  return std::nullopt;
}

// A plain host's domain one label up ("a.b.c" -> "b.c").
std::optional<std::string_view> parent_of(std::string_view host) {
  auto dot = host.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return host.substr(dot + 1);
}

}  // namespace

std::string Route::url(std::optional<std::uint16_t> https_port, std::optional<std::uint16_t> http_port) const {
  auto port = tls ? https_port : http_port;
  std::uint16_t standard = tls ? 443 : 80;
  std::string suffix = port && *port != standard ? fmt::format(":{}", *port) : std::string();
  return fmt::format("{}://{}{}{}", tls ? "https" : "http", host, suffix, path);
}

std::string auto_host(const org::OrgId& org, std::string_view stack, std::string_view service,
                      const net::IpAddr& public_ip) {
  const auto* v4 = std::get_if<net::Ipv4Addr>(&public_ip);
  if (!v4) {
    throw error::Error::invalid(
        fmt::format("host: auto needs an IPv4 public address, not {}", net::to_string(public_ip)));
  }
  std::string label = fmt::format("{}-{}-{}", compose::sanitize_name(service), stack, org.str());
  if (label.size() >= 64) {
    // The hash covers the whole label and is taken before the cut, so long names that differ only
    // near the end still get different suffixes, barring a collision. 54 characters, a dash and
    // eight hex digits make 63, the longest DNS label; dashes left at the cut go first.
    std::uint32_t h = text::fnv1a32(label);
    label.resize(54);
    while (!label.empty() && label.back() == '-') label.pop_back();
    label += fmt::format("-{:08x}", h);
  }
  std::uint32_t a = v4->value;
  return fmt::format("{}.{}-{}-{}-{}.{}", label, a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, kWildcardDns);
}

std::vector<Route> routes_for(const org::OrgId& org, std::string_view stack, std::string_view service,
                              const std::vector<spec::DomainSpec>& domains,
                              const std::optional<net::IpAddr>& public_ip) {
  // The whole list is checked before a route is built, so one bad entry means no routes, and
  // normalize_path below can go without an error slot.
  validate(service, domains);
  std::vector<Route> out;
  for (const auto& d : domains) {
    Route r;
    r.org = org.str();
    r.stack = std::string(stack);
    r.service = std::string(service);
    r.host = lower_trimmed(d.host);
    if (r.host == "auto") {
      // validate accepts "auto" without knowing the address, so a missing one first shows here.
      if (!public_ip) throw error::Error::invalid(auto_needs_ip(service));
      r.host = auto_host(org, stack, service, *public_ip);
      r.is_auto = true;
    }
    r.path = normalize_path(d.path, nullptr);
    r.tls = d.https.value_or(true);
    if (d.www_redirect) {
      Route alias;
      alias.org = r.org;
      alias.stack = r.stack;
      alias.service = r.service;
      alias.host = fmt::format("www.{}", r.host);
      alias.path = r.path;
      // The target is an origin without a path, the form redirect_keeps_path recognises. The alias
      // gets no port, and its strip_prefix stays off.
      alias.redirect = fmt::format("{}://{}", r.tls ? "https" : "http", r.host);
      alias.tls = r.tls;
      alias.www_alias = true;
      out.push_back(std::move(alias));
    }
    if (d.redirect) {
      r.redirect = *d.redirect;
    } else {
      r.port = d.port;
    }
    r.strip_prefix = d.strip_prefix;
    out.push_back(std::move(r));
  }
  return out;
}

// An empty list accepts a plain host and refuses a wildcard. A plain host may match an entry with
// or without "*.", but a wildcard needs a wildcard entry: "*.a.example.com" is covered by
// "*.example.com" and not by "example.com".
bool allowed(std::string_view host, const std::vector<std::string>& domains) {
  auto under = [](std::string_view name, std::string_view suffix) {
    // The dot test keeps "notexample.com" from passing as a name under "example.com".
    return name == suffix ||
           (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.');
  };
  if (auto rest = wildcard_domain(host)) {
    for (const auto& e : domains) {
      if (auto suffix = wildcard_domain(e); suffix && under(*rest, *suffix)) return true;
    }
    return false;
  }
  if (domains.empty()) return true;
  for (const auto& e : domains) {
    if (under(host, wildcard_domain(e).value_or(e))) return true;
  }
  return false;
}

std::string not_allowed(std::string_view host, std::string_view org, const std::vector<std::string>& domains) {
  // With an empty list `allowed` refuses nothing but wildcards, so the message can give that as
  // the reason.
  if (domains.empty()) {
    return fmt::format("{}: org {} may not serve wildcard hosts (no wildcard in its --allow-domain list)", host, org);
  }
  return fmt::format("{} is outside org {}'s domains ({})", host, org, fmt::join(domains, ", "));
}

// Two different wildcards do not overlap, even when one lies under the other's domain.
// "a.b.example.com" is outside "*.example.com", since its parent is "b.example.com".
bool overlaps(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto covers = [](std::string_view wild, std::string_view name) {
    auto d = wildcard_domain(wild);
    if (!d || name.starts_with("*.")) return false;
    auto parent = parent_of(name);
    return parent && *parent == *d;
  };
  return covers(a, b) || covers(b, a);
}

bool redirect_keeps_path(std::string_view target) {
  // A host with trailing slashes only still names just the origin.
  auto rest = after_scheme(target);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest.find('/') == std::string_view::npos;
}

// Lets an item in unless an earlier holder blocks it. Across orgs the host alone decides, whatever
// the paths, and wildcards count; within an org it takes an equal host and path, so two services
// may share a host on different paths. Keys and items are views into `routes` and `claims`, which
// must stay unchanged during the call.
Resolution resolve(const std::vector<Route>& routes, const std::vector<Claim>& claims, std::uint64_t now,
                   const Held& held) {
  using Key = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view, std::string_view>;
  auto key_of_claim = [](const Claim& c) { return Key{c.host, c.path, c.org, c.stack, c.service}; };
  std::map<Key, std::uint64_t> since;
  for (const auto& c : claims) since.emplace(key_of_claim(c), c.since);

  // One item to walk: a wanted route, or a held claim with no route of its own.
  struct Item {
    std::uint64_t seniority;
    bool claimed;
    const Route* route;
    const Claim* claim;
    std::string_view org, stack, service, host, path;
  };
  std::vector<Item> items;
  items.reserve(routes.size());
  std::set<Key> wanted;
  for (const auto& r : routes) {
    Key k{r.host, r.path, r.org, r.stack, r.service};
    wanted.insert(k);
    auto it = since.find(k);
    // UINT64_MAX sorts a route without a claim behind the claimed ones. The flag beside it lets
    // the new claim take `now` instead of that filler.
    items.push_back({it == since.end() ? UINT64_MAX : it->second, it != since.end(), &r, nullptr, r.org, r.stack, r.service, r.host,
                     r.path});
  }
  if (held) {
    std::set<Key> taken;
    for (const auto& c : claims) {
      Key k = key_of_claim(c);
      // A claim whose route is wanted is already listed with its seniority; a second item for it
      // would make the route clash with itself.
      if (wanted.contains(k) || !held(c) || !taken.insert(k).second) continue;
      items.push_back({c.since, true, nullptr, &c, c.org, c.stack, c.service, c.host, c.path});
    }
  }
  // Ties, such as several new routes in one call, fall back to owner, host and path, so the winner
  // does not depend on the order the caller listed them in.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.seniority, a.org, a.stack, a.service, a.host, a.path) <
           std::tie(b.seniority, b.org, b.stack, b.service, b.host, b.path);
  });

  // Accepted holders, indexed by host and by a plain host's parent domain,
  // so each route looks only at the hosts it could overlap.
  struct Holder {
    std::string_view org, stack, service, path;
  };
  std::vector<Holder> holders;
  // The lists hold positions in `holders` rather than pointers, because that vector may move its
  // elements as it grows.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_host;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_parent;
  auto first_other_org = [&](const std::vector<std::size_t>* list, std::string_view org) {
    if (!list) return false;
    return std::any_of(list->begin(), list->end(), [&](std::size_t i) { return holders[i].org != org; });
  };
  auto find = [](auto& map, std::string_view k) -> const std::vector<std::size_t>* {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second;
  };

  Resolution out;
  for (const auto& item : items) {
    const auto* same_host = find(by_host, item.host);
    const std::vector<std::size_t>* covering = nullptr;
    // A wildcard looks up accepted plain hosts one label under its domain; a plain host looks up
    // the wildcard over its parent. Say org a has held "app.example.com" since 100 and org b newly
    // wants "*.example.com": a is walked first and is filed in by_parent under "example.com",
    // where b finds it and is refused.
    if (auto d = wildcard_domain(item.host)) {
      covering = find(by_parent, *d);
    } else if (auto p = parent_of(item.host)) {
      covering = find(by_host, fmt::format("*.{}", *p));
    }
    std::optional<std::string> refusal;
    if (first_other_org(same_host, item.org) || first_other_org(covering, item.org)) {
      refusal = fmt::format("{} is already served by another org", item.host);
    } else if (same_host) {
      for (std::size_t i : *same_host) {
        const auto& h = holders[i];
        if (h.org == item.org && h.path == item.path) {
          refusal = fmt::format("{}{} is already served by {}/{}", item.host, item.path == "/" ? "" : item.path,
                                h.stack, h.service);
          break;
        }
      }
    }
    if (refusal) {
      // A held claim that loses has no route to report, so it drops out of the result without a
      // conflict.
      if (item.route) out.conflicts.push_back({*item.route, std::move(*refusal)});
      continue;
    }
    std::size_t idx = holders.size();
    holders.push_back({item.org, item.stack, item.service, item.path});
    by_host[item.host].push_back(idx);
    // Wildcards stay out of by_parent: "*.example.com" also has the parent "example.com" and would
    // be taken for a plain host under it.
    if (!wildcard_domain(item.host)) {
      if (auto p = parent_of(item.host)) by_parent[*p].push_back(idx);
    }
    if (item.route) {
      out.routes.push_back(*item.route);
      // A claimed route keeps its old date. A refused one leaves no claim, so it gains no
      // seniority by waiting.
      out.claims.push_back({item.route->host, item.route->path, item.route->org, item.route->stack,
                            item.route->service, item.claimed ? item.seniority : now});
    } else {
      out.claims.push_back(*item.claim);
    }
  }
  return out;
}

}  // namespace kyv_core::ingress::domain
