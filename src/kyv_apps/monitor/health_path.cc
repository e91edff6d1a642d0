/*
 * Works out which path to request through a domain and which on the service itself. Healthcheck
 * words are searched for loopback URLs and for shell requests over /dev/tcp, and both forms pass
 * their path through the same filter, which refuses text a shell or template would still expand.
 * The choice then combines the monitor's own path, the healthcheck's path and the domain's prefix,
 * in that order of preference. A separate lookup finds the declared domain entry behind a live
 * host and path.
 */
#include "kyv_apps/monitor/health_path.h"

#include <fmt/format.h>

#include "kyv_core/ingress/domain.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/text.h"

namespace kyv_apps::monitor::health_path {

namespace {

// A decimal port with an optional '+', at most 65535.
std::optional<std::uint16_t> port_of(std::string_view s) {
  // "+80" gives 80, while a lone "+" is empty after this and gives none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value small enough that the next multiplication cannot
    // overflow, however long the text.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Where the URL text after "http://" ends: white space or a shell or quoting
// character.
std::size_t url_end(std::string_view s) {
  // For "localhost:80/ok || exit 1" the result is 15, the index of the space. An unquoted "&" also
  // ends the URL, so a query is cut at its first "&".
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '&' || c == '\'' || c == ')' || c == ',' || c == ';' || c == '<' || c == '>' || c == '`' ||
        c == '|') {
      return i;
    }
    // One UTF-8 character at a time for the white-space test.
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(c);
    if (b >= 0xF0) {
      len = 4;
    } else if (b >= 0xE0) {
      len = 3;
    } else if (b >= 0xC0) {
      len = 2;
    }
    if (kyv_core::plan::has_white_space(s.substr(i, len))) return i;
    // The loop's own increment adds the last byte, so a multi-byte character is stepped over whole
    // and its later bytes are not tested alone.
    i += len - 1;
  }
  return s.size();
}

std::optional<std::pair<std::uint16_t, std::string>> http_url(std::string_view text) {
  auto auth_end = text.find_first_of("/?#");
  auto authority = text.substr(0, auth_end);
  if (authority.empty()) return std::nullopt;
  std::string_view after;
  if (authority.starts_with("[::1]")) {
    after = authority.substr(5);
  } else if (authority.size() >= 9 && authority.starts_with("127.0.0.1")) {
    after = authority.substr(9);
  } else if (authority.size() >= 9 && authority.starts_with("localhost")) {
    after = authority.substr(9);
  } else {
    return std::nullopt;
  }
  std::uint16_t port = 80;
  if (!after.empty()) {
    // Refuses longer names that merely begin with a loopback host, such as "localhost.example".
    if (after.front() != ':') return std::nullopt;
    auto p = port_of(after.substr(1));
    if (!p) return std::nullopt;
    port = *p;
  }
  // The npos case needs its own branch because substr throws when the start lies past the end.
  auto path = usable(auth_end == std::string_view::npos ? std::string_view() : text.substr(auth_end));
  if (!path) return std::nullopt;
  return std::pair{port, *path};
}

std::optional<std::pair<std::uint16_t, std::string>> dev_tcp(std::string_view word) {
  auto at = word.find("/dev/tcp/");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = word.substr(at + 9);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto host = rest.substr(0, slash);
  if (host != "[::1]" && host != "127.0.0.1" && host != "localhost") return std::nullopt;
  auto digits = rest.substr(slash + 1);
  std::size_t n = 0;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  auto port = n == 0 ? std::nullopt : port_of(digits.substr(0, n));
  if (!port) return std::nullopt;
  auto get = word.find("GET ");
  if (get == std::string_view::npos) return std::nullopt;
  auto target_start = get + 4;
  auto space = word.find(' ', target_start);
  // The target must be followed directly by the protocol, which keeps other text after "GET " from
  // passing as a path.
  if (space == std::string_view::npos || word.substr(space, 6) != " HTTP/") return std::nullopt;
  auto path = usable(word.substr(target_start, space - target_start));
  if (!path) return std::nullopt;
  return std::pair{*port, *path};
}

// "/" becomes empty, so a domain at the root counts as having no prefix.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// The fragment goes first, as it is not sent to a server. "?a=1" becomes "/?a=1", empty text
// becomes "/", and "/$P" gives none.
std::optional<std::string> usable(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  std::string path;
  if (rest.empty()) {
    path = "/";
  } else if (rest.front() == '?') {
    // Appended rather than "/" + std::string(rest): g++ 12 at -O3 warns
    // falsely about that concatenation (-Wrestrict).
    path = "/";
    path.append(rest);
  } else if (rest.front() == '/') {
    path = std::string(rest);
  } else {
    return std::nullopt;
  }
  if (path.find_first_of("${}\\") != std::string::npos) return std::nullopt;
  return path;
}

// The first word with a match wins, and within a word a URL is preferred to a /dev/tcp request.
std::optional<std::string> from_healthcheck(const std::vector<std::string>& test, std::uint16_t port) {
  if (test.size() < 2 || (test[0] != "CMD" && test[0] != "CMD-SHELL")) return std::nullopt;
  for (std::size_t w = 1; w < test.size(); ++w) {
    std::string_view word = test[w];
    std::optional<std::string> found;
    std::size_t from = 0;
    while (!found) {
      auto at = word.find("http://", from);
      if (at == std::string_view::npos) break;
      auto text = word.substr(at + 7);
      text = text.substr(0, url_end(text));
      // A URL on another port is passed over and the search goes on behind it, so a later URL in
      // the same word can still match.
      if (auto u = http_url(text); u && u->first == port) found = u->second;
      from = at + 7;
    }
    if (found) return found;
    if (auto d = dev_tcp(word); d && d->first == port) return d->second;
  }
  return std::nullopt;
}

// The prefix must end at a segment boundary: "/api" covers "/api", "/api/x" and "/api?x" but not
// "/apix".
bool under(std::string_view prefix, std::string_view path) {
  prefix = trim_slashes(prefix);
  if (prefix.empty()) return true;
  if (!path.starts_with(prefix)) return false;
  auto rest = path.substr(prefix.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?';
}

// A monitor's own path is taken as seen through the domain, a healthcheck path as seen by the
// service. With domain path "/api" and stripping on, own "/api/health" is requested from the
// service as "/health", while a healthcheck's "/health" is requested through the domain as
// "/api/health".
ChosenPath choose(const std::optional<std::string>& own, std::string_view domain_path, bool strip_prefix,
                  const std::optional<std::string>& health, std::string_view kind) {
  auto d = trim_slashes(domain_path);
  std::string full;
  if (own) {
    full = *own;
  } else if (health) {
    ChosenPath c;
    c.own_path = *health;
    if (d.empty()) {
      c.domain_path = *health;
    } else if (strip_prefix) {
      c.domain_path = std::string(d) + *health;
    } else if (under(d, *health)) {
      c.domain_path = *health;
    } else {
      // Without stripping, the domain does not lead to this path, so domain_path stays absent and
      // the caller has only the service's endpoint to check.
      c.note = fmt::format("the health path {} is not under the domain's path {}: checked the {}'s own endpoint",
                           *health, domain_path, kind);
      return c;
    }
    c.note = fmt::format("{} is the path of the {}'s healthcheck", *health, kind);
    return c;
  } else {
    full = d.empty() ? "/" : std::string(d);
  }
  ChosenPath c;
  c.domain_path = full;
  c.own_path = full;
  if (strip_prefix && under(d, full)) {
    std::string rest = full.substr(d.size());
    // Removing the prefix can leave nothing or only a query: "/api" becomes "/" and "/api?x"
    // becomes "/?x".
    if (rest.empty() || rest.front() != '/') rest = "/" + rest;
    c.own_path = rest;
  }
  return c;
}

std::optional<kyv_core::spec::DomainSpec> spec_of(const std::vector<kyv_core::spec::DomainSpec>& domains,
                                                  std::string_view host, std::string_view path) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  // Two passes let an entry naming the host win over an "auto" entry declared before it.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& d : domains) {
      if (d.redirect) continue;
      std::optional<std::string> err;
      auto normal = kyv_core::ingress::domain::normalize_path(d.path, &err);
      // The declared path is normalized but the argument is not, so callers must pass a normalized
      // path; entries whose path fails to normalize are skipped.
      if (err || normal != path) continue;
      auto h = kyv_core::text::trim(d.host);
      bool match = pass == 0 ? lower(h) == lower(host) : h == "auto";
      if (match) return d;
    }
  }
  return std::nullopt;
}

}  // namespace kyv_apps::monitor::health_path
