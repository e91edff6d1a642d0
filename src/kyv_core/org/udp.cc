#include "kyv_core/org/udp.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::org::udp {

namespace {

bool has(const std::map<std::string, std::string>& props, const char* key, std::string_view value) {
  auto it = props.find(key);
  return it != props.end() && it->second == value;
}

bool starts(const std::map<std::string, std::string>& props, const char* key, std::string_view prefix) {
  auto it = props.find(key);
  return it != props.end() && it->second.starts_with(prefix);
}

}  // namespace

void check_proxies(std::string_view name, const std::optional<OrgId>& org,
                   const std::map<std::string, std::map<std::string, std::string>>& devices, bool allow_udp) {
  if (!org) return;
  for (const auto& [device, props] : devices) {
    if (!has(props, "type", "proxy")) continue;
    // Without the allowance no proxy passes: an unconditional connect would
    // let a sandbox forward to any guest address.
    bool ok = allow_udp && has(props, "bind", "host") && has(props, "nat", "true") && starts(props, "listen", "udp:") &&
              starts(props, "connect", "udp:0.0.0.0:");
    if (!ok)
      throw error::Error::invalid(
          fmt::format("{}: proxy device {} is refused in org {}: an org publishes host ports through its stacks "
                      "(docs/concepts/orgs.md#udp-ports)",
                      name, text::quote(device), org->str()));
  }
}

std::optional<SocketAddr> SocketAddr::from(std::string_view host, std::uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return SocketAddr{buf, port, false};
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    return SocketAddr{buf, port, true};
  }
  return std::nullopt;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  auto addr = from(host, static_cast<std::uint16_t>(value));
  // IPv6 only in brackets, IPv4 never.
  if (!addr || addr->v6 != bracketed) return std::nullopt;
  return addr;
}

std::string SocketAddr::text() const { return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port); }

bool SocketAddr::unspecified() const { return ip == "0.0.0.0" || ip == "::"; }

bool SocketAddr::loopback() const { return ip == "::1" || (!v6 && ip.starts_with("127.")); }

std::vector<SocketAddr> allowed_udp(const kyv_core::client::Client& client, const OrgId& org) {
  auto project = client.in_project("").get_opt("/1.0/projects/" + kyv_core::client::encode_query("kyv-" + org.str()));
  std::vector<SocketAddr> out;
  if (!project || !project->is_object()) return out;
  auto config = project->find("config");
  if (config == project->end() || !config->is_object()) return out;
  auto value = config->find("user.kyv.udp");
  if (value == config->end() || !value->is_string()) return out;
  const std::string& list = value->get_ref<const std::string&>();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && blank(list[i])) ++i;
    std::size_t j = i;
    while (j < list.size() && !blank(list[j])) ++j;
    if (j > i) {
      if (auto a = SocketAddr::parse(std::string_view(list).substr(i, j - i))) out.push_back(*a);
    }
    i = j;
  }
  return out;
}

SocketAddr check_udp_port(std::string_view text) {
  auto addr = SocketAddr::parse(text);
  if (!addr) {
    throw error::Error::invalid(
        fmt::format("--allow-udp {}: want IP:PORT, the host address and port to publish on (e.g. 203.0.113.10:51820)",
                    text::quote(text)));
  }
  if (addr->port == 0) throw error::Error::invalid(fmt::format("--allow-udp {}: port 0", text::quote(text)));
  if (addr->unspecified() || addr->loopback()) {
    throw error::Error::invalid(fmt::format(
        "--allow-udp {}: name the host address the port is published on (not a wildcard or loopback)",
        text::quote(text)));
  }
  return *addr;
}

}  // namespace kyv_core::org::udp
