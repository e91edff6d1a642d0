/*
 * Finds a listen port for a proxy device by trying candidates upwards, each with a local probe and
 * then a real update of the instance. The probe opens a throwaway socket and spares incusd the
 * refusals it can foresee. incusd's acceptance is what counts, because a port can be taken between
 * the two steps. The first accepted update is already in force when the listen text is returned.
 */
#include "kyv_core/sandbox/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/net.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/sandbox/ops.h"

namespace kyv_core::sandbox {

namespace {

using Json = client::Json;

// Whether a TCP listener on the address and port fails because the port is
// taken. Hosts that are not addresses, and other failures, say no.
bool in_use_locally(std::string_view host, std::uint16_t port) {
  std::string h(host);
  // Brackets around an IPv6 host are taken off before parsing: "[::1]" becomes "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto ip = net::parse_ip(h);
  if (!ip) return false;
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (auto* v4 = std::get_if<net::Ipv4Addr>(&*ip)) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = htonl(v4->value);
    len = sizeof *sa;
  } else {
    family = AF_INET6;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    std::memcpy(&sa->sin6_addr, std::get<net::Ipv6Addr>(*ip).bytes.data(), 16);
    len = sizeof *sa;
  }
  fd::UniqueFd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  // With SO_REUSEADDR, old connections in TIME_WAIT do not make a port look taken.
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return errno == EADDRINUSE;
  // SO_REUSEADDR lets two sockets bind one port as long as neither listens, so a clash may show
  // only here. The descriptor closes on return, which frees the port for incusd.
  return ::listen(s.get(), 1) != 0 && errno == EADDRINUSE;
}

}  // namespace

std::string add_port_searching(const client::Client& client, std::string_view name, std::string_view device,
                               const std::map<std::string, std::string>& props, std::uint16_t search) {
  auto listen = props.find("listen");
  if (listen == props.end()) throw error::Error::invalid("port without listen");
  auto split = plan::split_addr(listen->second);
  if (!split) throw error::Error::invalid(fmt::format("cannot search from {}", listen->second));
  const std::uint32_t first = split->port;
  // 32 bits keep the sum and the loop counter from wrapping: 65530 with a search of 10 ends at
  // 65535, and the counter then reaches 65536 and stops. A 16-bit counter would go back to 0.
  const std::uint32_t last = std::min<std::uint32_t>(first + search, 65535);
  std::optional<error::Error> last_error;
  for (std::uint32_t port = first; port <= last; ++port) {
    const auto candidate = static_cast<std::uint16_t>(port);
    // Only tcp is probed; for other protocols incusd's refusal alone rules a port out.
    if (split->protocol == "tcp" && in_use_locally(split->host, candidate)) continue;
    std::string text = fmt::format("{}:{}:{}", split->protocol, split->host, candidate);
    Json wanted = Json::object();
    for (const auto& [k, v] : props) wanted[k] = v;
    wanted["listen"] = text;
    try {
      // The whole device is assigned, so repeating the change after an ETag conflict gives the
      // same result.
      update_instance(client, name, fmt::format("add port {}", device),
                      [&](Json&, Json& devices) { devices[std::string(device)] = wanted; });
      return text;
    } catch (const error::Error& e) {
      // A refusal costs this candidate; an absent instance ends the search
      // like any other failure.
      if ((e.kind() != error::Kind::Api && e.kind() != error::Kind::OperationFailed) || e.is_not_found()) throw;
      last_error = e;
    }
  }
  // When the probe skipped every candidate, incusd was never asked and there is no error to quote.
  std::string tail = last_error ? fmt::format(" (last error: {})", last_error->message()) : std::string();
  throw error::Error::invalid(fmt::format("{}: no free port for {} in {}:{}:{}-{}{}", name, device, split->protocol,
                                          split->host, first, last, tail));
}

}  // namespace kyv_core::sandbox
