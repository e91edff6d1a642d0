/*
 * Turns a `ports` entry into one proxy description and back. Reading rebuilds the entry as a JSON
 * value, then sends scalars to the short syntax parser and maps to one of two tables; a docker
 * mapping goes on through into_spec, a written-out proxy is moved over field by field. Writing
 * asks as_mapping for docker's form and uses the proxy form when it gives nothing. The form a user
 * chose is not remembered, so what is written depends on the addresses alone.
 */
#include "kyv_core/spec/port_spec.h"

#include <fmt/format.h>

#include "kyv_core/flex.h"
#include "kyv_core/plan.h"
#include "kyv_core/shorthand.h"

namespace kyv_core::spec {

using record::field;
using record::Json;
using record::Node;
using record::Reader;
using record::Schema;

// The argument only picks the overload by its enum type; its value is ignored.
const record::WordList<PortBind>& word_list(PortBind) {
  static const record::WordList<PortBind> w(
      "PortBind",
      {{PortBind::Host, "host", "Listen on the host, connect inside the guest (publish a guest port)."},
       {PortBind::Guest, "guest", "Listen inside the guest, connect on the host (reach a host service)."}},
      "Which side listens.");
  return w;
}

namespace {

// `target` and `published`: read as a text or a whole number, written
// through port_number.
struct PortText {
  std::string read(const Node& n, Reader& r) const { return flex::string.read(n, r); }
  // "8080" goes out as the number 8080, while "5173-5223" stops port_value at the '-' and stays a
  // text.
  Node write(const std::string& v) const { return port_number(v); }
  Json schema(Schema& s) const { return flex::string.schema(s); }
};

// Exact lower case only. `unix` is left out on purpose of the port forms, so as_mapping later
// turns such an address away at its ':'.
bool is_protocol(std::string_view p) { return p == "tcp" || p == "udp"; }

// An optional '+' and decimal digits, at most 65535.
std::optional<std::uint32_t> port_value(std::string_view s) {
  // One sign at most: "+80" gives 80, "++80" fails at the second sign, and "+" alone is caught as
  // empty below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so v is at most 65535 before the next multiplication and a long run
    // of digits cannot wrap around.
    if (v > 65535) return std::nullopt;
  }
  return v;
}

}  // namespace

Node port_number(std::string_view text) {
  // The parsed value is written, not the spelling, so "+080" comes out as 80.
  if (auto v = port_value(text)) return Node::unsigned_value(*v);
  return Node::string(std::string(text));
}

const record::Table<PortMapping>& PortMapping::table() {
  static const record::Table<PortMapping> t(
      "PortMapping",
      {
          field("name", &PortMapping::name).describe("incus device name. Default: `port-host-<published>`."),
          field("target", &PortMapping::target, PortText{})
              .require()
              .describe("Port in the guest, or a range as long as `published`'s."),
          field("published", &PortMapping::published, PortText{})
              .require()
              .describe("Port on the host. A range (`5173-5223`) with a single `target` takes the\n"
                        "first free port in it."),
          field("host_ip", &PortMapping::host_ip)
              .describe("Host address to listen on. Default `127.0.0.1` (docker's is `0.0.0.0`)."),
          field("protocol", &PortMapping::protocol).describe("`tcp` (default) or `udp`."),
          field("options", &PortMapping::options, flex::string_map)
              .describe("Extra proxy device properties (`proxy_protocol`, ...), verbatim."),
      },
      "Docker's long port syntax.");
  return t;
}

const record::Table<ProxyPort>& ProxyPort::table() {
  // `bind` is left out when it is Host, which is also the initial value of ProxyPort::bind, so
  // only `guest` has to be spelled out.
  static const record::Table<ProxyPort> t(
      "ProxyPort",
      {
          field("name", &ProxyPort::name).describe("incus device name. Default: `port-<bind>-<listen port>`."),
          field("bind", &ProxyPort::bind)
              .omit_if([](const ProxyPort& p) { return p.bind == PortBind::Host; })
              .describe("`host` (default): listen on the host, connect in the guest. `guest`:\n"
                        "listen in the guest, connect on the host (reach a host service)."),
          field("listen", &ProxyPort::listen, flex::string)
              .require()
              .describe("Listen address: `5173`, `HOST:5173`, `5173/udp`, or the full\n"
                        "`tcp:HOST:PORT` / `udp:HOST:PORT` / `unix:PATH`. The protocol defaults\n"
                        "to tcp and the host to 127.0.0.1."),
          field("connect", &ProxyPort::connect, flex::string)
              .require()
              .describe("Connect address, same forms as `listen`. The host defaults to 127.0.0.1\n"
                        "(0.0.0.0 for a VM, which lets incus find the VM's address)."),
          field("options", &ProxyPort::options, flex::string_map)
              .describe("Extra proxy device properties (`nat`, `proxy_protocol`, ...), verbatim."),
      },
      "An incus proxy written out: either direction, any address incus takes.");
  return t;
}

// Callable only on an expiring mapping, because the name and options are moved out of it. Errors
// of docker_port pass through to the caller.
PortSpec PortMapping::into_spec() && {
  std::optional<std::string_view> host;
  if (host_ip) host = *host_ip;
  // The views borrow from host_ip and protocol, which stay untouched here; a missing protocol
  // counts as tcp.
  PortSpec out = shorthand::docker_port(host, published, target, protocol ? std::string_view(*protocol) : "tcp");
  out.name = std::move(name);
  out.options = std::move(options);
  return out;
}

std::optional<PortMapping> PortSpec::as_mapping() const {
  // The docker form has no key for the direction, so a guest listener would read back as a host
  // one.
  if (bind == PortBind::Guest) return std::nullopt;
  auto normal = plan::normalize_addr(listen, "127.0.0.1");
  if (!normal) return std::nullopt;
  auto at = plan::split_addr(*normal);
  if (!at) return std::nullopt;

  std::string_view protocol = "tcp";
  std::string_view rest = connect;
  // Takes the protocol off either end: "tcp:8080" leaves "8080", "53/udp" leaves "53". Only one
  // end is stripped, so "tcp:80/udp" leaves "80/udp", which port_value then rejects.
  if (auto colon = rest.find(':'); colon != std::string_view::npos && is_protocol(rest.substr(0, colon))) {
    protocol = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  } else if (auto slash = rest.rfind('/'); slash != std::string_view::npos && is_protocol(rest.substr(slash + 1))) {
    protocol = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // A connect host is defaulted differently for a container (127.0.0.1) and
  // a VM (0.0.0.0); the long form has no place for one, so an entry that
  // names its connect host keeps the proxy form.
  if (rest.find(':') != std::string_view::npos) return std::nullopt;
  // Only a single port passes; a range or a path keeps the proxy form.
  if (!port_value(rest)) return std::nullopt;
  // The mapping has one protocol for both ends, so a tcp listener with a udp connect side cannot
  // be expressed.
  if (protocol != at->protocol) return std::nullopt;

  PortMapping m;
  m.target = std::string(rest);
  // `search` counts the ports after the first: port 5173 with 50 more is published as 5173-5223.
  // Zero is treated like no search at all.
  if (search && *search != 0) {
    std::uint32_t last = std::uint32_t{at->port} + *search;
    // A range past the last port has no docker text: 65530 with 10 more would end at 65540.
    if (last > 65535) return std::nullopt;
    m.published = fmt::format("{}-{}", at->port, last);
  } else {
    m.published = std::to_string(at->port);
  }
  // The default host stays out of the result, and the brackets of an IPv6 host are dropped, so
  // `[::1]` becomes `::1`.
  if (at->host != "127.0.0.1") {
    std::string_view h = at->host;
    while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
    while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
    m.host_ip = std::string(h);
  }
  if (at->protocol != "tcp") m.protocol = at->protocol;
  m.name = name;
  m.options = options;
  return m;
}

}  // namespace kyv_core::spec

namespace kyv_core::record {

namespace {

// Callers pass the node they were given, not the JSON copy, so that the failure is tied to the
// document being read.
[[noreturn]] void refuse(const Node& n, const Reader& r, std::string_view message) {
  r.fail(n, fmt::format("port: {}", message));
}

// Turns the parser's own error type into a reader failure with the same message.
spec::PortSpec short_form(const Node& n, const Reader& r, const std::string& text) {
  try {
    return shorthand::docker_short_port(text);
  } catch (const error::Error& e) {
    refuse(n, r, e.message());
  }
}

}  // namespace

spec::PortSpec Codec<spec::PortSpec>::read(const Node& n, Reader& r) {
  // The entry is judged as a JSON value: keys in byte order, texts only
  // from strings, whatever document it came from.
  const Node v = json::from_value(json::to_value(n));
  switch (v.kind) {
    case Kind::String: return short_form(n, r, v.text);
    // An unquoted number takes the same road as its text; the sign decides which of the two
    // integer members holds the value.
    case Kind::Int: return short_form(n, r, v.negative ? std::to_string(v.sint) : std::to_string(v.uint));
    case Kind::Float: return short_form(n, r, record::node::format_double(v.real, false));
    case Kind::Map: break;
    default:
      // Invalid UTF-8 in the value is replaced while dumping; the strict default would throw a
      // JSON exception in place of this message.
      refuse(n, r,
             fmt::format("expected [HOST_IP:]PUBLISHED:TARGET[/PROTOCOL], {{target, published, ...}} or {{listen, "
                         "connect, ...}}, got {}",
                         json::to_value(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }
  // Asked before either table runs, so the user gets this advice and not a table's message about
  // the key.
  if (v.find("search")) {
    refuse(n, r,
           "search is not a kyv key: publish a range instead, e.g. \"5173-5223:5173\" or published: 5173-5223");
  }
  // The value was rebuilt from JSON above, so the tables read it as a JSON tree whatever road r is
  // on.
  Reader inner(Road::JsonTree);
  // Any one of these keys selects the proxy form, so {bind, target, published} is judged by the
  // proxy table, which requires `listen` and `connect`.
  const bool proxy = v.find("listen") || v.find("connect") || v.find("bind");
  std::optional<spec::ProxyPort> p;
  std::optional<spec::PortMapping> m;
  try {
    if (proxy) {
      p = spec::ProxyPort::table().read(v, inner);
    } else {
      m = spec::PortMapping::table().read(v, inner);
    }
  } catch (const Failure& f) {
    refuse(n, r, f.message);
  }
  if (m) {
    // The table reports a Failure, but into_spec reports an error::Error, hence a second handler.
    try {
      return std::move(*m).into_spec();
    } catch (const error::Error& e) {
      refuse(n, r, e.message());
    }
  }
  // With m empty, p must hold a value, since refuse never returns. `search` stays unset, as the
  // proxy form has no key for it.
  spec::PortSpec out;
  out.listen = std::move(p->listen);
  out.connect = std::move(p->connect);
  out.bind = p->bind;
  out.name = std::move(p->name);
  out.options = std::move(p->options);
  return out;
}

Node Codec<spec::PortSpec>::write(const spec::PortSpec& p) {
  // A proxy with listen "5173" and connect "8080" is therefore written as published 5173 and
  // target 8080.
  if (auto m = p.as_mapping()) return spec::PortMapping::table().write(*m);
  // Filled by position: listen and connect are both strings, so reordering the members of
  // ProxyPort would swap them without a compile error.
  spec::ProxyPort proxy{p.name, p.bind, p.listen, p.connect, p.options};
  return spec::ProxyPort::table().write(proxy);
}

Json Codec<spec::PortSpec>::schema(Schema& s) {
  return s.ref("PortSpec", [](Schema& s2) {
    Json d = Json::object();
    d["description"] = "A published port, docker style, or an incus proxy in either direction.";
    d["oneOf"] = Json::array(
        {Json{{"type", "string"},
              {"description",
               "[HOST_IP:]PUBLISHED:TARGET[/PROTOCOL]. HOST_IP defaults to 127.0.0.1. PUBLISHED may be a range "
               "(5173-5223) to take the first free port."}},
         Codec<spec::PortMapping>::schema(s2), Codec<spec::ProxyPort>::schema(s2)});
    return d;
  });
}

}  // namespace kyv_core::record
