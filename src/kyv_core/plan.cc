#include "kyv_core/plan.h"

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_core::plan {

namespace {

bool is_protocol(std::string_view p) { return p == "tcp" || p == "udp"; }

// An optional '+' and decimal digits; nothing above `max`.
std::optional<std::uint32_t> decimal(std::string_view s, std::uint32_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

bool is_port(std::string_view s) {
  auto v = decimal(s, 65535);
  return v && *v >= 1;
}

}  // namespace

std::expected<std::string, std::string> normalize_addr(std::string_view addr, std::string_view default_host) {
  const std::string shown = text::quote(addr);
  auto refuse = [&](std::string_view what) { return std::unexpected(fmt::format("{}: {}", shown, what)); };
  std::string_view t = text::trim(addr);
  if (t.empty()) return std::unexpected(std::string("empty address"));
  if (t.starts_with("unix:")) {
    if (t == "unix:") return refuse("unix: needs a path");
    return std::string(t);
  }
  std::string_view protocol = "tcp";
  std::string_view rest = t;
  if (auto colon = t.find(':'); colon != std::string_view::npos && is_protocol(t.substr(0, colon))) {
    protocol = t.substr(0, colon);
    rest = t.substr(colon + 1);
  } else if (auto slash = t.rfind('/'); slash != std::string_view::npos) {
    std::string_view after = t.substr(slash + 1);
    if (is_protocol(after)) {
      protocol = after;
      rest = t.substr(0, slash);
    } else if (after.find(':') == std::string_view::npos) {
      return refuse(fmt::format("unknown protocol {} (tcp or udp)", text::quote(after)));
    }
  }
  std::string_view host;
  std::string_view ports;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return refuse("unclosed [ in IPv6 host");
    if (close + 1 >= rest.size() || rest[close + 1] != ':') return refuse("expected [IPv6]:PORT");
    host = rest.substr(0, close + 1);
    ports = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    ports = rest.substr(colon + 1);
    if (host.empty()) return refuse("empty host");
    if (host.find(':') != std::string_view::npos) return refuse("put an IPv6 host in brackets, e.g. [::1]:5173");
  } else {
    host = default_host;
    ports = rest;
    if (host.empty()) return refuse("empty host");
  }
  auto bad_ports = [&] { return refuse("expected PORT, HOST:PORT or PROTO:HOST:PORT (e.g. 5173, 0.0.0.0:5173, udp:5353)"); };
  if (ports.empty()) return bad_ports();
  for (std::string_view left = ports;;) {
    auto comma = left.find(',');
    std::string_view item = left.substr(0, comma);
    if (item.empty()) return bad_ports();
    if (auto dash = item.find('-'); dash != std::string_view::npos) {
      if (!is_port(item.substr(0, dash)) || !is_port(item.substr(dash + 1))) return bad_ports();
    } else if (!is_port(item)) {
      return bad_ports();
    }
    if (comma == std::string_view::npos) break;
    left.remove_prefix(comma + 1);
  }
  return fmt::format("{}:{}:{}", protocol, host, ports);
}

std::optional<SplitAddr> split_addr(std::string_view addr) {
  if (addr.size() < 4 || addr[3] != ':' || !is_protocol(addr.substr(0, 3))) return std::nullopt;
  std::string_view rest = addr.substr(4);
  auto last = rest.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  auto port = decimal(rest.substr(last + 1), 65535);
  if (!port) return std::nullopt;
  return SplitAddr{std::string(addr.substr(0, 3)), std::string(rest.substr(0, last)),
                   static_cast<std::uint16_t>(*port)};
}

}  // namespace kyv_core::plan
