/*
 * Port, readiness, volume and KEY=VALUE texts are cut at fixed separators into string views, and
 * the pieces are checked and copied into specification records. A port text without '=' passes
 * from port through docker_short_port, which finds the fields, to docker_port, which builds the
 * record with the help of port_range; one with '=' is read as comma-separated pairs through
 * key_value. The functions keep no state between calls, and a text that breaks a form leaves by an
 * exception thrown in refuse, so no half-filled record reaches a caller.
 */
#include "kyv_core/shorthand.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/text.h"

namespace kyv_core::shorthand {

namespace {

// Being [[noreturn]], this may stand as the last statement of a function that returns a value, as
// in ready, and code after a refused condition may rely on that condition being false.
[[noreturn]] void refuse(std::string msg) { throw error::Error::invalid(std::move(msg)); }

bool is_protocol(std::string_view p) { return p == "tcp" || p == "udp"; }

// Pieces of text split at every sep, empty ones kept.
std::vector<std::string_view> split_all(std::string_view s, char sep) {
  // The views point into the caller's text and must not outlive it. There is always at least one
  // piece: an empty text gives one empty piece, and "a,,b" gives "a", "" and "b".
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    // At the last piece find has returned npos, so the substr above has already taken the whole
    // remainder.
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::pair<std::uint16_t, std::uint16_t> port_range(std::string_view text, std::string_view field,
                                                   std::string_view canonical) {
  // The first dash divides the range, so in "1-2-3" the end text is "2-3" and flex::port_number
  // has to judge it. The whole text goes along as the last argument, even when half of it is being
  // read.
  auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto p = flex::port_number(text, canonical, field, text);
    return {p, p};
  }
  auto start = flex::port_number(text.substr(0, dash), canonical, field, text);
  auto end = flex::port_number(text.substr(dash + 1), canonical, field, text);
  // Equal ends pass, so "80-80" gives the same pair as "80". Callers rely on start <= end when
  // they subtract the two.
  if (end < start) {
    refuse(fmt::format("port {}: {} {} is not a port or range", text::quote(canonical), field, text::quote(text)));
  }
  return {start, end};
}

spec::PortSpec docker_port(std::optional<std::string_view> host, std::string_view published,
                           std::string_view target, std::string_view protocol) {
  // Built from the parts as given, before the host is trimmed or bracketed, because it serves as
  // the port text in the refusals below.
  std::string canonical =
      fmt::format("{}:{}:{}/{}", host ? *host : std::string_view("127.0.0.1"), published, target, protocol);
  if (!is_protocol(protocol)) refuse(fmt::format("port {}: protocol is tcp or udp", text::quote(canonical)));
  std::string address = "127.0.0.1";
  if (host) {
    std::string_view h = flex::trim_white(*host);
    // A blank host, as in ":8080:80", keeps 127.0.0.1. An address holding a colon is put in
    // brackets, "::1" becoming "[::1]", so that its colons stay apart from the one before the
    // port; an address that already starts with '[' is left alone.
    if (!h.empty()) {
      address = (h.find(':') != std::string_view::npos && h.front() != '[') ? fmt::format("[{}]", h)
                                                                             : std::string(h);
    }
  }
  auto [ps, pe] = port_range(published, "published", canonical);
  auto [ts, te] = port_range(target, "target", canonical);
  spec::PortSpec out;
  // A target range maps port by port, so both sides must span the same distance: 8000-8002 to
  // 80-82 fits with 2 and 2, while 8000 to 80-82 is refused with 0 and 2.
  if (ts != te) {
    if (static_cast<std::uint16_t>(pe - ps) != static_cast<std::uint16_t>(te - ts)) {
      refuse(fmt::format("port {}: a target range needs a published range of the same length",
                         text::quote(canonical)));
    }
    out.listen = fmt::format("{}:{}:{}-{}", protocol, address, ps, pe);
    out.connect = fmt::format("{}:{}-{}", protocol, ts, te);
  } else {
    out.listen = fmt::format("{}:{}:{}", protocol, address, ps);
    out.connect = fmt::format("{}:{}", protocol, ts);
    // A published range before a single target becomes its first port plus the distance to its
    // last: 8000-8010 to 80 listens on 8000 with search 10. For a single published port search is
    // left as it was.
    if (pe > ps) out.search = static_cast<std::uint16_t>(pe - ps);
  }
  return out;
}

spec::PortSpec docker_short_port(std::string_view text) {
  std::string_view protocol = "tcp";
  std::string_view rest = text;
  if (auto slash = text.rfind('/'); slash != std::string_view::npos) {
    protocol = text.substr(slash + 1);
    // docker_port checks the protocol again, but checking here lets the refusal quote the text the
    // user wrote instead of the rebuilt one.
    if (!is_protocol(protocol)) refuse(fmt::format("port {}: protocol is tcp or udp", text::quote(text)));
    rest = text.substr(0, slash);
  }
  std::optional<std::string_view> host;
  bool bracketed = false;
  std::string_view fields = rest;
  // A leading bracket marks an IPv6 host, whose colons must not be counted as field separators.
  // "[::1]:8080:80" gives host "::1" and fields "8080:80"; docker_port puts the brackets back.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find("]:", 1);
    if (close == std::string_view::npos) {
      refuse(fmt::format("port {}: expected [IPv6]:PUBLISHED:TARGET", text::quote(text)));
    }
    host = rest.substr(1, close - 1);
    fields = rest.substr(close + 2);
    bracketed = true;
  }
  // From the right, at most three pieces; the leftmost keeps any colons.
  std::vector<std::string_view> pieces;  // right to left
  std::string_view left = fields;
  while (pieces.size() < 2) {
    auto colon = left.rfind(':');
    if (colon == std::string_view::npos) break;
    pieces.push_back(left.substr(colon + 1));
    left = left.substr(0, colon);
  }
  pieces.push_back(left);
  if (bracketed) {
    // The host is already taken, so exactly the published and target pieces may remain.
    if (pieces.size() != 2) {
      refuse(fmt::format("port {}: expected [HOST_IP:]PUBLISHED:TARGET[/udp]", text::quote(text)));
    }
    return docker_port(host, pieces[1], pieces[0], protocol);
  }
  if (pieces.size() == 1) {
    // Suggest the two-sided form only of a port that is one.
    (void)port_range(rest, "target", text);
    refuse(fmt::format("port {}: kyv needs the host port too, e.g. {}:{} (docker would pick a random one)",
                       text::quote(text), rest, rest));
  }
  if (pieces.size() == 2) return docker_port(std::nullopt, pieces[1], pieces[0], protocol);
  return docker_port(pieces[2], pieces[1], pieces[0], protocol);
}

spec::PortSpec port(std::string_view text) {
  // One '=' anywhere selects the pair form, so a docker form never reaches the key checks below.
  if (text.find('=') == std::string_view::npos) return docker_short_port(text);
  spec::PortSpec out;
  // These record that the key was given, not that its value is non-empty: "listen=" counts as
  // given.
  bool listen = false, connect = false;
  for (auto item : split_all(text, ',')) {
    // An item without '=' is refused by key_value, which includes the empty item after a trailing
    // comma. Pairs may come in any order, and a repeated key takes its last value.
    auto [key, value] = key_value(item);
    if (key == "listen") {
      out.listen = std::move(value);
      listen = true;
    } else if (key == "connect") {
      out.connect = std::move(value);
      connect = true;
    } else if (key == "name") {
      out.name = std::move(value);
    } else if (key == "bind") {
      if (value == "host") {
        out.bind = spec::PortBind::Host;
      } else if (value == "guest") {
        out.bind = spec::PortBind::Guest;
      } else {
        refuse(fmt::format("port {}: bind is host or guest", text::quote(text)));
      }
    } else if (key == "search") {
      std::string_view digits = value;
      // One leading plus is allowed, so "+10" reads as 10, while an empty value and a lone "+" are
      // refused.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint32_t n = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        // The limit is tested after each digit. Since n is at most 65535 before a step, it can
        // reach no more than 655359, which cannot wrap 32 bits, and the later cast to 16 bits
        // loses nothing.
        if (c < '0' || c > '9' || (n = n * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
          ok = false;
          break;
        }
      }
      if (!ok) refuse(fmt::format("port {}: search must be a number", text::quote(text)));
      out.search = static_cast<std::uint16_t>(n);
    } else if (key == "nat" || key == "uid" || key == "gid" || key == "mode" || key == "security.uid" ||
               key == "security.gid" || key == "proxy_protocol") {
      // The value is stored as text without a check of its content.
      out.options.insert_or_assign(std::move(key), std::move(value));
    } else {
      refuse(fmt::format("port {}: unknown key {} (listen, connect, bind, name, search, nat, proxy_protocol, uid, "
                         "gid, mode, security.uid, security.gid)",
                         text::quote(text), text::quote(key)));
    }
  }
  if (!listen || !connect) refuse(fmt::format("port {}: needs listen= and connect=", text::quote(text)));
  return out;
}

spec::ReadyCheck ready(std::string_view text) {
  using K = spec::ReadyCheck::Kind;
  spec::ReadyCheck out;
  auto eq = text.find('=');
  // The bare words count only without '=', so "running=" falls through to the refusal, as does
  // "user_exists" without one.
  if (eq == std::string_view::npos) {
    if (text == "running") return {K::Running, {}, {}};
    if (text == "agent") return {K::Agent, {}, {}};
    if (text == "default_route") return {K::DefaultRoute, {}, {}};
  } else {
    std::string_view key = text.substr(0, eq);
    std::string_view value = text.substr(eq + 1);
    if (key == "user_exists") return {K::UserExists, std::string(value), {}};
    if (key == "path_writable") return {K::PathWritable, std::string(value), {}};
    if (key == "command") {
      out.kind = K::Command;
      // There is no quoting, so an argument cannot contain a comma. "command=ls,-l" gives two
      // arguments, and "command=" gives a single empty one.
      for (auto piece : split_all(value, ',')) out.argv.emplace_back(piece);
      return out;
    }
  }
  refuse(fmt::format(
      "ready {}: running, agent, default_route, user_exists=USER, path_writable=PATH or command=ARG,ARG",
      text::quote(text)));
}

spec::mount::VolumeSpec volume(std::string_view text) {
  auto first = text.find(':');
  if (first == std::string_view::npos) {
    refuse(fmt::format("volume {}: expected SOURCE:TARGET[:options] (kyv has no anonymous volumes)",
                       text::quote(text)));
  }
  std::string_view source = text.substr(0, first);
  std::string_view after = text.substr(first + 1);
  auto second = after.find(':');
  std::string_view target = after.substr(0, second);
  // Only the first two colons separate fields; later ones stay inside the options. Without a
  // second colon, the substr above has taken everything left as the target.
  std::string_view options = second == std::string_view::npos ? std::string_view() : after.substr(second + 1);
  // The emptiness tests must come first, because front() on an empty view is undefined, both here
  // and for the source below.
  if (source.empty() || target.empty() || target.front() != '/') {
    refuse(fmt::format("volume {}: expected SOURCE:TARGET with an absolute target", text::quote(text)));
  }
  spec::mount::VolumeSpec out;
  char lead = source.front();
  // The first character alone decides: "./data" and "~/data" are binds, "data" is a named volume.
  // Nothing is looked up or expanded here.
  out.type = (lead == '/' || lead == '.' || lead == '~') ? spec::mount::MountType::Bind
                                                          : spec::mount::MountType::Volume;
  out.source = source;
  out.target = target;
  if (second == std::string_view::npos) return out;
  for (auto item : split_all(options, ',')) {
    // Empty items are skipped, so "data:/srv:" and "ro,,nocopy" are accepted. Items apply from
    // left to right, so "ro,rw" ends up writable.
    if (item.empty()) continue;
    auto unknown = [&] {
      refuse(fmt::format("volume {}: unknown option {} (ro, rw, nocopy, owner=, mode=, device=, pool=, external)",
                         text::quote(text), text::quote(item)));
    };
    // An item with '=' is matched against the keyed options only, so "ro=1" is unknown. The cut is
    // at the first '=', which lets a value contain more of them.
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      std::string_view key = item.substr(0, eq);
      std::string value(item.substr(eq + 1));
      if (key == "mode") {
        out.mode = std::move(value);
      } else if (key == "pool") {
        out.pool = std::move(value);
      } else if (key == "owner") {
        out.owner = std::move(value);
      } else if (key == "device") {
        out.device = std::move(value);
      } else {
        unknown();
      }
    } else if (item == "ro") {
      out.read_only = true;
    } else if (item == "rw") {
      out.read_only = false;
    } else if (item == "nocopy") {
      out.volume.nocopy = true;
    } else if (item == "external") {
      out.external = true;
    } else if (item == "z" || item == "Z") {
      // SELinux relabelling has no meaning here; accepted for docker files.
    } else if (item == "shared" || item == "rshared" || item == "slave" || item == "rslave" || item == "private" ||
               item == "rprivate") {
      // The propagation words share one key, so the last one given wins.
      out.options.insert_or_assign("propagation", std::string(item));
    } else {
      unknown();
    }
  }
  return out;
}

std::pair<std::string, std::string> key_value(std::string_view text) {
  auto eq = text.find('=');
  // "K=" is accepted with an empty value, and "K=a=b" gives "a=b". Owned strings are returned, so
  // the result may outlive the text.
  if (eq == std::string_view::npos || eq == 0) refuse(fmt::format("expected KEY=VALUE, got {}", text::quote(text)));
  return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

}  // namespace kyv_core::shorthand
