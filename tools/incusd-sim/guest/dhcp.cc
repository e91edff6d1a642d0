#include "guest/dhcp.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "guest/net.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace incusd_sim::guest::dhcp {

namespace {

using kyv_core::error::Error;
using kyv_core::fd::UniqueFd;

constexpr std::uint8_t kDiscover = 1, kOffer = 2, kRequest = 3, kAck = 5, kNak = 6, kRelease = 7;

Error failure(const std::string& text) { return Error(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other, text)); }

std::array<std::uint8_t, 6> parse_mac(const std::string& mac) {
  std::array<std::uint8_t, 6> out{};
  unsigned v[6] = {};
  if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
    throw failure(fmt::format("bad MAC address {}", mac));
  }
  for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
  return out;
}

std::string packet(std::uint8_t type, std::uint32_t xid, const std::array<std::uint8_t, 6>& mac,
                   const std::string& hostname, in_addr_t ciaddr, in_addr_t requested, in_addr_t server) {
  std::string p(240, '\0');
  p[0] = 1;  // BOOTREQUEST
  p[1] = 1;  // Ethernet
  p[2] = 6;
  std::uint32_t x = htonl(xid);
  std::memcpy(&p[4], &x, 4);
  if (type != kRelease) {
    std::uint16_t flags = htons(0x8000);  // answers by broadcast: there is no address to answer to yet
    std::memcpy(&p[10], &flags, 2);
  }
  std::memcpy(&p[12], &ciaddr, 4);
  std::memcpy(&p[28], mac.data(), 6);
  const std::uint8_t cookie[4] = {99, 130, 83, 99};
  std::memcpy(&p[236], cookie, 4);
  auto opt = [&](std::uint8_t code, const void* data, std::size_t n) {
    p.push_back(static_cast<char>(code));
    p.push_back(static_cast<char>(n));
    p.append(static_cast<const char*>(data), n);
  };
  opt(53, &type, 1);
  std::uint8_t client_id[7] = {1, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
  opt(61, client_id, 7);
  if (requested) opt(50, &requested, 4);
  if (server) opt(54, &server, 4);
  if (type != kRelease) {
    if (!hostname.empty()) opt(12, hostname.data(), std::min<std::size_t>(hostname.size(), 63));
    const std::uint8_t wanted[] = {1, 3, 6, 15, 119};
    opt(55, wanted, sizeof wanted);
  }
  p.push_back(static_cast<char>(255));
  if (p.size() < 300) p.resize(300, '\0');
  return p;
}

struct Reply {
  std::uint8_t type = 0;
  in_addr_t yiaddr = 0;
  Lease lease;
};

std::string text_of(const std::uint8_t* at) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, at, buf, sizeof buf);
  return buf;
}

bool parse(const std::uint8_t* d, std::size_t n, std::uint32_t xid, Reply& r) {
  if (n < 240 || d[0] != 2) return false;
  std::uint32_t x;
  std::memcpy(&x, d + 4, 4);
  if (ntohl(x) != xid) return false;
  std::memcpy(&r.yiaddr, d + 16, 4);
  r.lease.address = text_of(d + 16);
  for (std::size_t i = 240; i < n && d[i] != 255;) {
    if (d[i] == 0) {
      ++i;
      continue;
    }
    if (i + 1 >= n) break;
    std::uint8_t code = d[i], len = d[i + 1];
    const std::uint8_t* v = d + i + 2;
    if (i + 2 + len > n) break;
    switch (code) {
      case 53:
        if (len >= 1) r.type = v[0];
        break;
      case 1:
        if (len == 4) {
          std::uint32_t mask;
          std::memcpy(&mask, v, 4);
          r.lease.prefix = __builtin_popcount(mask);
        }
        break;
      case 3:
        if (len >= 4) r.lease.router = text_of(v);
        break;
      case 6:
        for (std::size_t k = 0; k + 4 <= len; k += 4) r.lease.dns.push_back(text_of(v + k));
        break;
      case 15:
        r.lease.domain.assign(reinterpret_cast<const char*>(v), len);
        while (!r.lease.domain.empty() && r.lease.domain.back() == '\0') r.lease.domain.pop_back();
        break;
      case 54:
        if (len == 4) r.lease.server = text_of(v);
        break;
      default:
        break;
    }
    i += 2 + static_cast<std::size_t>(len);
  }
  return r.type != 0;
}

UniqueFd client_socket(const std::string& ifname) {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) throw failure("socket for DHCP");
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size())) != 0) {
    throw failure(fmt::format("bind DHCP to {}: {}", ifname, std::strerror(errno)));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(68);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw failure(fmt::format("bind the DHCP client port: {}", std::strerror(errno)));
  }
  return s;
}

void send_to(int s, const std::string& p, in_addr_t to) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(67);
  a.sin_addr.s_addr = to;
  (void)!::sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Waits up to `ms` for a reply of one of the types.
bool receive(int s, std::uint32_t xid, int ms, Reply& r) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    std::uint8_t buf[1500];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) continue;
    r = Reply{};
    if (parse(buf, static_cast<std::size_t>(n), xid, r)) return true;
  }
}

}  // namespace

Lease acquire(int netns, const std::string& ifname, const std::string& hwaddr, const std::string& hostname,
              std::chrono::milliseconds timeout) {
  auto mac = parse_mac(hwaddr);
  Lease out;
  net::in_namespace(netns, [&] {
    UniqueFd s = client_socket(ifname);
    std::random_device rd;
    const auto end = std::chrono::steady_clock::now() + timeout;
    int wait_ms = 250;
    while (std::chrono::steady_clock::now() < end) {
      std::uint32_t xid = rd();
      send_to(s.get(), packet(kDiscover, xid, mac, hostname, 0, 0, 0), INADDR_BROADCAST);
      Reply offer;
      if (!receive(s.get(), xid, wait_ms, offer) || offer.type != kOffer) {
        wait_ms = std::min(wait_ms * 2, 2000);
        continue;
      }
      in_addr_t server = 0;
      ::inet_pton(AF_INET, offer.lease.server.c_str(), &server);
      send_to(s.get(), packet(kRequest, xid, mac, hostname, 0, offer.yiaddr, server), INADDR_BROADCAST);
      Reply ack;
      if (!receive(s.get(), xid, 2000, ack)) continue;
      if (ack.type == kNak) throw failure(fmt::format("the DHCP server refused {}", offer.lease.address));
      if (ack.type != kAck) continue;
      out = ack.lease;
      if (out.server.empty()) out.server = offer.lease.server;
      return;
    }
    throw failure(fmt::format("no DHCP answer on {}", ifname));
  });
  return out;
}

void release(int netns, const std::string& ifname, const std::string& hwaddr, const Lease& lease) {
  try {
    auto mac = parse_mac(hwaddr);
    net::in_namespace(netns, [&] {
      in_addr_t self = 0, server = 0;
      ::inet_pton(AF_INET, lease.address.c_str(), &self);
      ::inet_pton(AF_INET, lease.server.c_str(), &server);
      if (!self || !server) return;
      UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!s) return;
      ::setsockopt(s.get(), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size()));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(68);
      a.sin_addr.s_addr = self;
      int one = 1;
      ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
      send_to(s.get(), packet(kRelease, 0x52454c, mac, {}, self, 0, server), server);
    });
  } catch (const Error&) {
  }
}

}  // namespace incusd_sim::guest::dhcp
