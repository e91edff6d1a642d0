#include "kyv_core/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "kyv_core/caller_watch.h"
#include "kyv_core/client/http.h"
#include "kyv_core/os.h"
#include "kyv_core/text.h"

namespace kyv_core::net {

namespace {

using error::IoError;
using error::IoKind;

// ---------------------------------------------------------------------------
// Text

// One code point of UTF-8 at s[i], advancing i; invalid bytes come back as
// themselves so the caller can still judge them.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  i += len;
  return cp;
}

// Unicode White_Space and the control characters (Cc).
bool is_space_or_control(char32_t c) {
  if (c <= 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// Decimal digits with one optional leading "+", as an unsigned number.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ---------------------------------------------------------------------------
// Addresses

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool in_v4(std::uint32_t ip, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == net;
}

struct V4Range {
  std::uint32_t net;
  int bits;
  AddrClass cls;
};

constexpr V4Range kV4Table[] = {
    {v4(0, 0, 0, 0), 8, {Severity::Always, "in 0.0.0.0/8 (this network)"}},
    {v4(255, 255, 255, 255), 32, {Severity::Always, "the broadcast address"}},
    {v4(224, 0, 0, 0), 4, {Severity::Always, "multicast"}},
    {v4(10, 0, 0, 0), 8, {Severity::Private, "private (10.0.0.0/8)"}},
    {v4(127, 0, 0, 0), 8, {Severity::Private, "loopback"}},
    {v4(172, 16, 0, 0), 12, {Severity::Private, "private (172.16.0.0/12)"}},
    {v4(192, 168, 0, 0), 16, {Severity::Private, "private (192.168.0.0/16)"}},
    {v4(100, 64, 0, 0), 10, {Severity::Private, "shared address space (100.64.0.0/10)"}},
    {v4(169, 254, 0, 0), 16, {Severity::Private, "link-local"}},
    {v4(192, 0, 0, 0), 24, {Severity::Private, "IETF protocol space"}},
    {v4(192, 0, 2, 0), 24, {Severity::Private, "documentation space"}},
    {v4(198, 51, 100, 0), 24, {Severity::Private, "documentation space"}},
    {v4(203, 0, 113, 0), 24, {Severity::Private, "documentation space"}},
    {v4(198, 18, 0, 0), 15, {Severity::Private, "benchmarking space"}},
    {v4(240, 0, 0, 0), 4, {Severity::Private, "reserved (240.0.0.0/4)"}},
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool v6_prefix(const std::array<std::uint8_t, 16>& b, std::initializer_list<std::uint8_t> head,
               int bits) {
  // head holds the prefix's leading bytes (enough to cover bits).
  int i = 0;
  for (std::uint8_t h : head) {
    int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((b[i] & mask) != (h & mask)) return false;
    ++i;
  }
  return true;
}

std::optional<AddrClass> classify_v6(const Ipv6Addr& ip) {
  const auto& b = ip.bytes;
  bool zero96 = true;
  for (int i = 0; i < 12; ++i) zero96 = zero96 && b[i] == 0;
  std::uint32_t low = be32(&b[12]);
  if (zero96 && low == 0) return AddrClass{Severity::Always, "unspecified"};
  if (zero96 && low == 1) return AddrClass{Severity::Private, "loopback"};
  if (b[0] == 0xff) return AddrClass{Severity::Always, "multicast"};
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped || zero96) return classify_v4(Ipv4Addr{low});
  if (v6_prefix(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) {
    return classify_v4(Ipv4Addr{low});
  }
  if (v6_prefix(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48)) {
    return AddrClass{Severity::Private, "local-use NAT64"};
  }
  if (v6_prefix(b, {0x20, 0x01, 0x00, 0x00}, 32)) return AddrClass{Severity::Private, "Teredo"};
  if (v6_prefix(b, {0x20, 0x01, 0x0d, 0xb8}, 32)) {
    return AddrClass{Severity::Private, "documentation space"};
  }
  if (v6_prefix(b, {0x20, 0x02}, 16)) return classify_v4(Ipv4Addr{be32(&b[2])});
  if (v6_prefix(b, {0xfc}, 7)) return AddrClass{Severity::Private, "unique local (fc00::/7)"};
  if (v6_prefix(b, {0xfe, 0x80}, 10)) return AddrClass{Severity::Private, "link-local"};
  if (v6_prefix(b, {0xfe, 0xc0}, 10)) return AddrClass{Severity::Private, "site-local"};
  if (v6_prefix(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) {
    return AddrClass{Severity::Private, "discard space"};
  }
  return std::nullopt;
}

sockaddr_storage to_sockaddr(const SocketAddr& a, socklen_t& len) {
  sockaddr_storage ss{};
  if (const auto* p4 = std::get_if<Ipv4Addr>(&a.ip)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    sin->sin_addr.s_addr = htonl(p4->value);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(a.port);
    std::memcpy(&sin6->sin6_addr, std::get<Ipv6Addr>(a.ip).bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

std::optional<IpAddr> from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return Ipv4Addr{ntohl(sin->sin_addr.s_addr)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    Ipv6Addr a;
    std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

timeval to_timeval(std::chrono::nanoseconds d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) us = 1;
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

}  // namespace

std::string openssl_error_text() { return os::openssl_error("unknown TLS error"); }

// ---------------------------------------------------------------------------
// Address text forms

std::string Ipv4Addr::to_string() const {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xff, (value >> 8) & 0xff,
                     value & 0xff);
}

std::string Ipv6Addr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  in6_addr a;
  std::memcpy(&a, bytes.data(), 16);
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

std::string to_string(const IpAddr& ip) {
  return std::visit([](const auto& a) { return a.to_string(); }, ip);
}

std::string to_string(const SocketAddr& addr) {
  if (std::holds_alternative<Ipv6Addr>(addr.ip)) return fmt::format("[{}]:{}", to_string(addr.ip), addr.port);
  return fmt::format("{}:{}", to_string(addr.ip), addr.port);
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return Ipv4Addr{ntohl(a4.s_addr)};
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    Ipv6Addr a;
    std::memcpy(a.bytes.data(), &a6, 16);
    return a;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// URLs

std::expected<Target, std::string> parse_url(std::string_view url) {
  url = text::trim(url);
  Target t;
  std::size_t scheme_len;
  if (starts_with_ci(url, "https://")) {
    t.tls = true;
    scheme_len = 8;
  } else if (starts_with_ci(url, "http://")) {
    scheme_len = 7;
  } else {
    return std::unexpected("the URL must start with http:// or https://");
  }
  for (std::size_t i = 0; i < url.size();) {
    if (is_space_or_control(next_code_point(url, i))) {
      return std::unexpected("the URL holds whitespace or control characters");
    }
  }
  std::string_view rest = url.substr(scheme_len);
  std::size_t auth_end = rest.find_first_of("/?#");
  if (auth_end == std::string_view::npos) auth_end = rest.size();
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("credentials in the URL are not supported");
  }

  std::string_view host;
  std::optional<std::string_view> port;
  bool ipv6 = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("an unclosed [ in the URL's host");
    host = authority.substr(1, close - 1);
    std::string h(host);
    in6_addr a6;
    if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) {
      return std::unexpected("a bad IPv6 address in the URL");
    }
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::unexpected("junk after the URL's IPv6 host");
      port = tail.substr(1);
    }
    ipv6 = true;
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      host = authority;
    } else {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty()) return std::unexpected("the URL has no host");
  t.host = text::to_lower_ascii(host);
  if (!ipv6) {
    for (char c : t.host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
      if (!ok) return std::unexpected(fmt::format("{} is not a host name", text::quote(t.host)));
    }
  }
  if (port) {
    auto p = parse_unsigned(*port);
    if (!p || *p == 0 || *p > 65535) {
      return std::unexpected(fmt::format("a bad port in the URL for {}", t.host));
    }
    t.port = static_cast<std::uint16_t>(*p);
  } else {
    t.port = t.tls ? 443 : 80;
  }
  std::string_view path = after.substr(0, after.find('#'));
  t.path.clear();
  if (!path.starts_with('/')) t.path.push_back('/');
  t.path += path;
  return t;
}

std::optional<Ipv4Addr> parse_inet_aton(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || parts.size() == 4) return std::nullopt;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);
      if (part.empty()) return std::nullopt;
    } else if (part.size() >= 2 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : part) {
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
      if (d >= base) return std::nullopt;
      if (v > (UINT64_MAX - d) / base) return std::nullopt;
      v = v * base + d;
    }
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::uint64_t addr = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    addr |= parts[i] << (24 - 8 * i);
  }
  int last_bits = 32 - 8 * static_cast<int>(parts.size() - 1);
  std::uint64_t last = parts.back();
  if (last >> last_bits != 0) return std::nullopt;
  addr |= last;
  return Ipv4Addr{static_cast<std::uint32_t>(addr)};
}

// ---------------------------------------------------------------------------
// The guard

std::optional<AddrClass> classify_v4(Ipv4Addr ip) {
  for (const auto& r : kV4Table) {
    if (in_v4(ip.value, r.net, r.bits)) return r.cls;
  }
  return std::nullopt;
}

std::optional<AddrClass> classify(const IpAddr& ip) {
  if (const auto* a = std::get_if<Ipv4Addr>(&ip)) return classify_v4(*a);
  return classify_v6(std::get<Ipv6Addr>(ip));
}

std::optional<std::string> check_ip(const IpAddr& ip, bool allow_private) {
  auto cls = classify(ip);
  if (!cls) return std::nullopt;
  if (cls->severity == Severity::Always) return fmt::format("{} is {}", to_string(ip), cls->label);
  if (allow_private) return std::nullopt;
  return fmt::format("{} is {}; private targets are off (a platform admin can allow them)",
                     to_string(ip), cls->label);
}

// ---------------------------------------------------------------------------
// Resolution and connection

Resolver system_resolver() {
  return [](const std::string& host,
            std::uint16_t port) -> std::expected<std::vector<IpAddr>, std::string> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      if (rc == EAI_SYSTEM) return std::unexpected(IoError::from_errno(errno).text);
      return std::unexpected(std::string(gai_strerror(rc)));
    }
    std::vector<IpAddr> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (auto ip = from_sockaddr(p->ai_addr)) out.push_back(*ip);
    }
    freeaddrinfo(res);
    return out;
  };
}

Connector system_connector() {
  return [](const SocketAddr& addr,
            std::chrono::nanoseconds timeout) -> std::expected<fd::UniqueFd, std::string> {
    socklen_t len = 0;
    sockaddr_storage ss = to_sockaddr(addr, len);
    fd::UniqueFd s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return std::unexpected(IoError::from_errno(errno).text);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno).text);
      auto deadline = std::chrono::steady_clock::now() + timeout;
      while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(IoError::from_errno(ETIMEDOUT).text);
        // The connect is a wait of the call like any other: a caller that
        // went away ends it.
        int rc = caller_watch::wait(s.get(), POLLOUT, static_cast<int>(std::max<long long>(1, left.count())));
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && errno == ECANCELED) return std::unexpected(caller_watch::went_away().text);
        if (rc < 0) return std::unexpected(IoError::from_errno(errno).text);
        if (rc == 0) continue;
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
        if (err != 0) return std::unexpected(IoError::from_errno(err).text);
        break;
      }
    }
    int flags = fcntl(s.get(), F_GETFL);
    if (flags < 0 || fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(IoError::from_errno(errno).text);
    }
    return s;
  };
}

Result<std::vector<SocketAddr>> resolve(const std::string& host, std::uint16_t port,
                                        bool allow_private, const Dialer& dialer) {
  std::vector<IpAddr> ips;
  if (auto ip = parse_ip(host)) {
    ips.push_back(*ip);
  } else if (auto a = parse_inet_aton(host)) {
    ips.emplace_back(*a);
  } else {
    auto r = dialer.resolver ? dialer.resolver(host, port) : system_resolver()(host, port);
    if (!r) return std::unexpected(SendError{fmt::format("cannot resolve {}: {}", host, r.error()), true});
    ips = std::move(*r);
    if (ips.empty()) return std::unexpected(SendError{fmt::format("{} has no addresses", host), true});
  }
  std::vector<SocketAddr> out;
  for (const auto& ip : ips) {
    if (auto refusal = check_ip(ip, allow_private)) {
      return std::unexpected(SendError{fmt::format("refusing {}: {}", host, *refusal), false});
    }
    out.push_back(SocketAddr{ip, port});
  }
  return out;
}

Result<TcpStream> connect(const std::string& host, std::uint16_t port, bool allow_private,
                          const Dialer& dialer) {
  auto addrs = resolve(host, port, allow_private, dialer);
  if (!addrs) return std::unexpected(addrs.error());
  Connector connector = dialer.connector ? dialer.connector : system_connector();
  std::string last = "no addresses";
  for (const auto& addr : *addrs) {
    auto s = connector(addr, dialer.connect_timeout);
    if (!s) {
      // A connect that ran out of time is said as the limit it ran out of.
      static const std::string kTimedOut = IoError::from_errno(ETIMEDOUT).text;
      last = s.error() == kTimedOut
                 ? fmt::format("no connection within {}", error::format_duration(dialer.connect_timeout))
                 : s.error();
      continue;
    }
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    if (getpeername(s->get(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
      return std::unexpected(
          SendError{fmt::format("{}: {}", host, IoError::from_errno(errno).text), true});
    }
    auto peer_ip = from_sockaddr(reinterpret_cast<sockaddr*>(&peer));
    if (!peer_ip) {
      return std::unexpected(SendError{fmt::format("{}: the peer is not an IP address", host), true});
    }
    if (auto refusal = check_ip(*peer_ip, allow_private)) {
      return std::unexpected(SendError{fmt::format("refusing {}: {}", host, *refusal), false});
    }
    timeval tv = to_timeval(dialer.io_timeout);
    (void)setsockopt(s->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(s->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return TcpStream(std::move(*s));
  }
  return std::unexpected(
      SendError{fmt::format("cannot connect to {}:{}: {}", host, port, last), true});
}

// ---------------------------------------------------------------------------
// Streams

std::expected<std::size_t, IoError> TcpStream::read(char* buf, std::size_t len) {
  if (auto stop = caller_watch::before_io(fd_.get(), POLLIN)) return std::unexpected(*stop);
  while (true) {
    ssize_t n = ::recv(fd_.get(), buf, len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

std::expected<std::size_t, IoError> TcpStream::write(const char* buf, std::size_t len) {
  if (auto stop = caller_watch::before_io(fd_.get(), POLLOUT)) return std::unexpected(*stop);
  while (true) {
    ssize_t n = ::send(fd_.get(), buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

// ---------------------------------------------------------------------------
// POST

namespace {

namespace http = client::http;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kReadCap = 65536;
constexpr std::size_t kBodyKept = 512;

// The answer's head: nothing while it is cut short, else the head or the
// parser's complaint.
struct HeadRead {
  std::optional<http::Head> head;
  std::optional<std::string> bad;
};

HeadRead read_head(std::string_view bytes) {
  try {
    return HeadRead{http::parse_head(bytes, http::kMaxHeaders), std::nullopt};
  } catch (const error::Error& e) {
    const auto* p = e.get<error::Protocol>();
    if (!p) throw;
    std::string_view why = p->text;
    constexpr std::string_view kPrefix = "bad HTTP response: ";
    if (why.starts_with(kPrefix)) why.remove_prefix(kPrefix.size());
    return HeadRead{std::nullopt, std::string(why)};
  }
}

// Plain http carries a credential only to this machine.
bool peer_is_loopback(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  auto ip = from_sockaddr(reinterpret_cast<sockaddr*>(&peer));
  if (!ip) return false;
  auto cls = classify(*ip);
  return cls && cls->label == "loopback";
}

}  // namespace

std::expected<void, IoError> write_all(Stream& s, std::string_view data) {
  while (!data.empty()) {
    auto n = s.write(data.data(), data.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    data.remove_prefix(*n);
  }
  return {};
}

std::string host_header(const Target& target) {
  std::string host =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  std::uint16_t default_port = target.tls ? 443 : 80;
  if (target.port != default_port) host += fmt::format(":{}", target.port);
  return host;
}

bool response_complete(std::string_view received) {
  if (received.size() < 4) return false;
  std::size_t end = received.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  HeadRead r = read_head(received);
  if (!r.head) return false;
  const http::Header* cl = r.head->find("content-length");
  if (!cl) return false;
  auto len = http::parse_count(cl->value);
  if (!len) return false;
  return received.size() - (end + 4) >= *len;
}

Result<PostReply> post(const TlsConfigPtr& config, bool allow_private, const Request& request,
                       const PostOptions& options) {
  auto target = parse_url(request.url);
  if (!target) return std::unexpected(SendError{target.error(), false});
  clock::Clock& clk = options.clock ? *options.clock : clock::system();
  const auto start = clk.now();
  const std::string& host = target->host;

  auto tcp = connect(host, target->port, allow_private, options.dialer);
  if (!tcp) return std::unexpected(tcp.error());

  std::string head =
      fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: kyv/1.8.0\r\nContent-Length: {}\r\n"
                  "Connection: close\r\n",
                  target->path, host_header(*target), request.body.size());
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(SendError{fmt::format("a bad header {}", text::quote(name)), false});
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += "\r\n";
  if (!target->tls && !peer_is_loopback(tcp->fd())) {
    for (const auto& [name, value] : request.headers) {
      if (text::iequals_ascii(name, "authorization") && starts_with_ci(text::trim(value), "bearer ")) {
        return std::unexpected(SendError{
            fmt::format("refusing to send a bearer token to {} over plain http (use https)", host),
            false});
      }
    }
  }

  std::optional<TlsStream> secure;
  Stream* stream = &*tcp;
  if (target->tls) {
    auto t = tls(config, host, std::move(*tcp));
    if (!t) return std::unexpected(t.error());
    secure.emplace(std::move(*t));
    stream = &*secure;
  }

  auto written = write_all(*stream, head);
  if (written) written = write_all(*stream, request.body);
  if (written) written = stream->flush();
  if (!written) {
    return std::unexpected(SendError{fmt::format("{}: {}", host, written.error().text), true});
  }

  std::string received;
  char buf[kReadBuffer];
  while (true) {
    if (clk.now() - start > options.deadline) {
      return std::unexpected(SendError{
          fmt::format("{}: no complete answer within {}", host, error::format_duration(options.deadline)),
          true});
    }
    auto n = stream->read(buf, sizeof buf);
    if (!n) {
      bool eof_after_data = n.error().kind == IoKind::UnexpectedEof && !received.empty();
      if (eof_after_data || received.find("\r\n\r\n") != std::string::npos) break;
      // The socket's receive limit ran out: said as the limit it is.
      if (n.error().kind == IoKind::WouldBlock || n.error().kind == IoKind::TimedOut) {
        return std::unexpected(SendError{
            fmt::format("{}: no answer within {}", host, error::format_duration(options.dialer.io_timeout)), true});
      }
      return std::unexpected(SendError{fmt::format("{}: {}", host, n.error().text), true});
    }
    if (*n == 0) break;
    received.append(buf, *n);
    if (received.size() >= kReadCap) break;
    if (response_complete(received)) break;
  }

  HeadRead r = read_head(received);
  if (r.bad) {
    return std::unexpected(SendError{fmt::format("{}: a bad HTTP answer: {}", host, *r.bad), true});
  }
  if (!r.head) {
    return std::unexpected(SendError{fmt::format("{}: an incomplete HTTP answer", host), true});
  }
  PostReply reply;
  reply.status = r.head->status;
  if (const http::Header* ra = r.head->find("retry-after")) {
    reply.retry_after = http::parse_count(ra->value);
  }
  std::string_view body = std::string_view(received).substr(r.head->size);
  reply.body = text::lossy_utf8(body.substr(0, kBodyKept));
  return reply;
}

// ---------------------------------------------------------------------------
// Requests of any method over kept connections

const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::iequals_ascii(n, name)) return &v;
  }
  return nullptr;
}

struct HttpClient::Conn {
  std::string host;
  std::uint16_t port = 0;
  bool secure = false;
  std::optional<TcpStream> tcp;
  std::optional<TlsStream> tls;
  Stream& stream() { return tls ? static_cast<Stream&>(*tls) : static_cast<Stream&>(*tcp); }
  int fd() const { return tls ? tls->fd() : tcp->fd(); }
};

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
  std::atomic<std::uint64_t> dials{0};
};

namespace {

constexpr std::size_t kIdleKept = 8;
constexpr std::size_t kSendChunk = 1 << 20;

// An idle kept connection that has something to read was closed by the
// server (or holds junk): it cannot carry another request.
bool idle_alive(int fd) {
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, 0);
  return rc == 0;
}

void set_io_timeout(int fd, std::chrono::nanoseconds left) {
  timeval tv = to_timeval(left);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One more read of an answer into `received`, within what is left before
// `deadline`; false at the end of the stream or on a fault, which is kept in
// `error` then.
bool read_answer(Stream& stream, int fd, const std::string& host, std::chrono::steady_clock::time_point deadline,
                 auto budget, std::vector<char>& buf, std::string& received, std::optional<SendError>& error) {
  const auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  const auto late = [&] {
    return SendError{fmt::format("{}: no complete answer within {}", host, error::format_duration(budget)), true};
  };
  if (left.count() <= 0) {
    error = late();
    return false;
  }
  set_io_timeout(fd, left);
  auto n = stream.read(buf.data(), buf.size());
  if (!n) {
    if (n.error().kind == IoKind::UnexpectedEof) return false;
    // The socket's receive limit is the time left.
    const bool timed_out = n.error().kind == IoKind::WouldBlock || n.error().kind == IoKind::TimedOut;
    error = timed_out ? late() : SendError{fmt::format("{}: {}", host, n.error().text), true};
    return false;
  }
  if (*n == 0) return false;
  received.append(buf.data(), *n);
  return true;
}

bool connection_close(const http::Head& head) {
  if (head.minor_version == 0) return true;
  for (const auto& h : head.headers) {
    if (text::iequals_ascii(h.name, "connection")) {
      std::string v = text::to_lower_ascii(h.value);
      if (v.find("close") != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

struct HttpClient::Opened {
  std::unique_ptr<Conn> conn;
  http::Head head;
  std::string received;  // bytes read after the head
  bool keep = true;
  bool no_body = false;
  std::chrono::steady_clock::time_point deadline;  // for the body
  std::chrono::nanoseconds budget{};               // what the deadline allows, for messages
};

struct BodyStream::State {
  std::shared_ptr<HttpClient::Pool> pool;
  std::unique_ptr<HttpClient::Conn> conn;
  std::string host;
  std::string pending;  // bytes read from the connection, not yet handed out
  http::Framing framing;
  bool keep = true;
  bool done = false;
  std::optional<SendError> failed;
  bool cut = false;
  std::uint64_t got = 0;
  // Chunked framing: bytes left in the current chunk, and whether the size
  // line of the next one is due.
  std::uint64_t chunk_left = 0;
  bool in_chunk = false;
  bool after_chunk = false;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::nanoseconds budget{};

  void finish() {
    done = true;
    if (!keep || !pending.empty() || !conn) {
      conn.reset();
      return;
    }
    std::lock_guard lock(pool->mu);
    if (pool->idle.size() < kIdleKept) pool->idle.push_back(std::move(conn));
    conn.reset();
  }

  SendError fail(std::string text, bool cut_short = false) {
    failed = SendError{fmt::format("{}: {}", host, text), true};
    cut = cut_short;
    keep = false;
    conn.reset();
    return *failed;
  }

  // More bytes from the connection into `pending`: 0 at the end of the
  // stream.
  Result<std::size_t> fill(std::size_t want) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(
          fail(fmt::format("the body took longer than {}", error::format_duration(budget))));
    }
    set_io_timeout(conn->fd(), left);
    const std::size_t old = pending.size();
    pending.resize(old + want);
    auto n = conn->stream().read(pending.data() + old, want);
    if (!n) {
      pending.resize(old);
      if (n.error().kind == IoKind::UnexpectedEof) return 0;
      if (n.error().kind == IoKind::WouldBlock || n.error().kind == IoKind::TimedOut) {
        return std::unexpected(
            fail(fmt::format("the body took longer than {}", error::format_duration(budget))));
      }
      return std::unexpected(fail(n.error().text));
    }
    pending.resize(old + *n);
    return *n;
  }

  std::size_t take(char* buf, std::size_t len) {
    const std::size_t n = std::min(len, pending.size());
    std::memcpy(buf, pending.data(), n);
    pending.erase(0, n);
    got += n;
    return n;
  }

  Result<std::size_t> read_length(char* buf, std::size_t len) {
    const std::uint64_t left = framing.length - got;
    if (left == 0) {
      finish();
      return 0;
    }
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
    if (pending.empty()) {
      auto n = fill(std::min<std::size_t>(std::max<std::size_t>(len, 16384), 1 << 20));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        return std::unexpected(fail(
            fmt::format("the body ended after {} of {} bytes", got, framing.length), true));
      }
    }
    const std::size_t n = take(buf, std::min<std::size_t>(len, pending.size()));
    if (got == framing.length) {
      // Bytes beyond the body were never asked for: the connection goes.
      if (!pending.empty()) keep = false;
      finish();
    }
    return n;
  }

  Result<std::size_t> read_to_close(char* buf, std::size_t len) {
    if (pending.empty()) {
      auto n = fill(std::max<std::size_t>(len, 16384));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        keep = false;
        finish();
        return 0;
      }
    }
    return take(buf, len);
  }

  // A line ending in CRLF at the start of `pending`, read in as needed.
  Result<std::optional<std::string>> line() {
    while (true) {
      const std::size_t nl = pending.find("\r\n");
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 2);
        return std::optional<std::string>(std::move(l));
      }
      if (pending.size() > 65536) return std::unexpected(fail("a bad chunk size line"));
      auto n = fill(16384);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::optional<std::string>();
    }
  }

  Result<std::size_t> read_chunked(char* buf, std::size_t len) {
    while (!in_chunk) {
      if (after_chunk) {
        auto l = line();
        if (!l) return std::unexpected(l.error());
        if (!*l) return std::unexpected(fail("the body was cut short", true));
        if (!(*l)->empty()) return std::unexpected(fail("a bad chunk ending"));
        after_chunk = false;
      }
      auto l = line();
      if (!l) return std::unexpected(l.error());
      if (!*l) return std::unexpected(fail("the body was cut short", true));
      std::string_view size_text = **l;
      if (auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
      size_text = text::trim(size_text);
      std::uint64_t size = 0;
      if (size_text.empty() || size_text.size() > 15) return std::unexpected(fail("a bad chunk size"));
      for (char c : size_text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return std::unexpected(fail("a bad chunk size"));
        size = size * 16 + static_cast<unsigned>(v);
      }
      if (size == 0) {
        // Trailers up to the empty line.
        while (true) {
          auto t = line();
          if (!t) return std::unexpected(t.error());
          if (!*t) return std::unexpected(fail("the body was cut short", true));
          if ((*t)->empty()) break;
        }
        finish();
        return 0;
      }
      chunk_left = size;
      in_chunk = true;
    }
    if (pending.empty()) {
      auto n = fill(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(len, 16384), chunk_left)));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return std::unexpected(fail("the body was cut short", true));
    }
    const std::size_t n =
        take(buf, static_cast<std::size_t>(std::min<std::uint64_t>({len, pending.size(), chunk_left})));
    chunk_left -= n;
    if (chunk_left == 0) {
      in_chunk = false;
      after_chunk = true;
    }
    return n;
  }
};

BodyStream::BodyStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
BodyStream::~BodyStream() = default;
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;

Result<std::size_t> BodyStream::read(char* buf, std::size_t len) {
  State& s = *s_;
  if (s.failed) return std::unexpected(*s.failed);
  if (s.done || len == 0) return 0;
  switch (s.framing.kind) {
    case http::Framing::Kind::Length:
      return s.read_length(buf, len);
    case http::Framing::Kind::Chunked:
      return s.read_chunked(buf, len);
    case http::Framing::Kind::ToClose:
      return s.read_to_close(buf, len);
  }
  return 0;
}

std::optional<std::uint64_t> BodyStream::length() const {
  if (s_->framing.kind == http::Framing::Kind::Length) return s_->framing.length;
  return std::nullopt;
}

std::uint64_t BodyStream::received() const { return s_->got; }
bool BodyStream::cut_short() const { return s_->cut; }

const std::string* StreamedReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::iequals_ascii(n, name)) return &v;
  }
  return nullptr;
}

HttpClient::HttpClient(HttpOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  if (!options_.tls) options_.tls = default_tls();
}

HttpClient::~HttpClient() = default;

std::uint64_t HttpClient::dials() const { return pool_->dials.load(); }

Result<HttpClient::Opened> HttpClient::exchange(const HttpRequest& request) {
  auto target = parse_url(request.url);
  if (!target) return std::unexpected(SendError{target.error(), false});
  if (request.method.empty() || request.method.find_first_of(" \r\n") != std::string::npos) {
    return std::unexpected(SendError{fmt::format("a bad method {}", text::quote(request.method)), false});
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(SendError{fmt::format("a bad header {}", text::quote(name)), false});
    }
  }
  while (true) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard lock(pool_->mu);
      auto& idle = pool_->idle;
      for (auto it = idle.begin(); it != idle.end();) {
        if ((*it)->host == target->host && (*it)->port == target->port &&
            (*it)->secure == target->tls) {
          std::unique_ptr<Conn> c = std::move(*it);
          it = idle.erase(it);
          if (idle_alive(c->fd())) {
            conn = std::move(c);
            break;
          }
        } else {
          ++it;
        }
      }
    }
    bool reused = conn != nullptr;
    bool stale = false;
    auto opened = attempt(request, *target, std::move(conn), reused, stale);
    // A kept connection the server closed meanwhile fails before any answer;
    // the request goes again on a new one when its body can be sent again.
    if (!opened && stale && request.source == nullptr) continue;
    return opened;
  }
}

Result<StreamedReply> HttpClient::open(const HttpRequest& request) {
  auto opened = exchange(request);
  if (!opened) return std::unexpected(opened.error());
  auto state = std::make_unique<BodyStream::State>();
  state->pool = pool_;
  state->host = opened->conn->host;
  state->keep = opened->keep;
  state->deadline = opened->deadline;
  state->budget = opened->budget;
  state->pending = std::move(opened->received);
  StreamedReply reply{opened->head.status, opened->head.reason, {}, BodyStream(nullptr)};
  for (const auto& h : opened->head.headers) reply.headers.emplace_back(h.name, h.value);
  state->framing = opened->no_body ? http::Framing{http::Framing::Kind::Length, 0}
                                   : http::framing_of(opened->head);
  state->conn = std::move(opened->conn);
  // An empty body is read already: the connection can serve the next
  // request even when nobody reads it.
  if (state->framing.kind == http::Framing::Kind::Length && state->framing.length == 0) state->finish();
  reply.body = BodyStream(std::move(state));
  return reply;
}

Result<HttpReply> HttpClient::send(const HttpRequest& request) {
  auto opened = exchange(request);
  if (!opened) return std::unexpected(opened.error());
  HttpReply reply;
  reply.status = opened->head.status;
  reply.reason = opened->head.reason;
  for (const auto& h : opened->head.headers) reply.headers.emplace_back(h.name, h.value);
  bool keep = opened->keep;
  std::unique_ptr<Conn> conn = std::move(opened->conn);
  std::string received = std::move(opened->received);
  const http::Head& parsed = opened->head;
  const std::string& host = conn->host;
  Stream& stream = conn->stream();
  const auto deadline = opened->deadline;
  const auto budget = opened->budget;
  std::vector<char> buf(64 * 1024);
  std::optional<SendError> read_error;
  auto read_more = [&] { return read_answer(stream, conn->fd(), host, deadline, budget, buf, received, read_error); };

  if (!opened->no_body) {
    http::Framing framing = http::framing_of(parsed);
    auto over = [&](std::uint64_t n) {
      reply.body_error = fmt::format("a body of {} bytes or more is over the {}-byte limit", n,
                                     request.body_cap);
      keep = false;
    };
    switch (framing.kind) {
      case http::Framing::Kind::Length:
        if (framing.length > request.body_cap) {
          over(framing.length);
          break;
        }
        while (received.size() < framing.length) {
          if (!read_more()) {
            reply.body_error = read_error ? read_error->message : "the body was cut short";
            keep = false;
            break;
          }
        }
        if (!reply.body_error) {
          if (received.size() > framing.length) keep = false;  // bytes nobody asked for
          received.resize(static_cast<std::size_t>(framing.length));
          reply.body = std::move(received);
        }
        break;
      case http::Framing::Kind::Chunked: {
        std::string body;
        while (http::decode_chunked(received, nullptr) != http::ChunkedResult::Complete) {
          if (received.size() > request.body_cap + 65536) {
            over(received.size());
            break;
          }
          if (!read_more()) {
            reply.body_error = read_error ? read_error->message : "the body was cut short";
            keep = false;
            break;
          }
        }
        if (!reply.body_error) {
          http::decode_chunked(received, &body);
          if (body.size() > request.body_cap) {
            over(body.size());
          } else {
            reply.body = std::move(body);
          }
        }
        break;
      }
      case http::Framing::Kind::ToClose:
        keep = false;
        while (read_more()) {
          if (received.size() > request.body_cap) break;
        }
        if (received.size() > request.body_cap) {
          over(received.size());
        } else if (read_error) {
          reply.body_error = read_error->message;
        } else {
          reply.body = std::move(received);
        }
        break;
    }
  }
  if (keep) {
    std::lock_guard lock(pool_->mu);
    if (pool_->idle.size() < kIdleKept) pool_->idle.push_back(std::move(conn));
  }
  return reply;
}

Result<HttpClient::Opened> HttpClient::attempt(const HttpRequest& request, const Target& target,
                                               std::unique_ptr<Conn> conn, bool reused,
                                               bool& stale_out) {
  using steady = std::chrono::steady_clock;
  const std::optional<PhaseLimits>& phases = options_.phases;
  // One budget for the whole exchange, or one per phase.
  std::chrono::nanoseconds budget = phases ? phases->send : options_.timeout;
  auto deadline = steady::now() + budget;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - steady::now()); };
  const std::string& host = target.host;
  auto fail = [&](std::string text, bool retryable = true) {
    return std::unexpected(SendError{fmt::format("{}: {}", host, text), retryable});
  };
  // Marks a failure on a kept connection before any answer arrived.
  auto stale = [&](std::string text) {
    stale_out = reused;
    return std::unexpected(SendError{fmt::format("{}: {}", host, text), true});
  };

  if (!conn) {
    Dialer dialer = options_.dialer;
    if (phases) {
      dialer.connect_timeout = phases->connect;
      dialer.io_timeout = phases->send;
    } else {
      dialer.connect_timeout = std::min(dialer.connect_timeout, options_.timeout);
      dialer.io_timeout = options_.timeout;
    }
    auto tcp = connect(host, target.port, options_.allow_private, dialer);
    if (!tcp) return std::unexpected(tcp.error());
    pool_->dials.fetch_add(1);
    int one = 1;
    (void)setsockopt(tcp->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn = std::make_unique<Conn>();
    conn->host = host;
    conn->port = target.port;
    conn->secure = target.tls;
    if (target.tls) {
      auto t = tls(options_.tls, host, std::move(*tcp));
      if (!t) return std::unexpected(t.error());
      conn->tls.emplace(std::move(*t));
    } else {
      conn->tcp.emplace(std::move(*tcp));
    }
    if (phases) deadline = steady::now() + budget;
  }
  set_io_timeout(conn->fd(), left());
  Stream& stream = conn->stream();

  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", request.method,
                                 target.path, host_header(target), options_.user_agent);
  bool has_body = request.source != nullptr || !request.body.empty() || request.method == "POST" ||
                  request.method == "PUT" || request.method == "PATCH";
  if (has_body) {
    std::uint64_t length = request.source ? request.source_size : request.body.size();
    head += fmt::format("Content-Length: {}\r\n", length);
  }
  for (const auto& [name, value] : request.headers) {
    if (text::iequals_ascii(name, "content-length") || text::iequals_ascii(name, "host") ||
        text::iequals_ascii(name, "user-agent")) {
      continue;
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += "\r\n";

  // Small bodies go out with the head in one write: a body written after
  // the head would wait for the head's acknowledgement.
  bool inline_body = !request.source && request.body.size() <= 65536;
  if (inline_body) head += request.body;
  auto written = write_all(stream, head);
  if (!written) return stale(written.error().text);
  auto over_time = [&] {
    return fail(fmt::format("no complete answer within {}", error::format_duration(budget)));
  };
  if (request.source) {
    std::vector<char> buf(kSendChunk);
    std::uint64_t sent = 0;
    while (sent < request.source_size) {
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(buf.size(), request.source_size - sent));
      std::size_t n = 0;
      try {
        n = request.source->read(buf.data(), want);
      } catch (const error::Error& e) {
        return fail(fmt::format("reading the body: {}", e.message()), false);
      }
      if (n == 0) {
        return fail(fmt::format("the body ended after {} of {} bytes", sent, request.source_size),
                    false);
      }
      written = write_all(stream, std::string_view(buf.data(), n));
      if (!written) return fail(written.error().text);
      sent += n;
      if (left().count() <= 0) return over_time();
    }
  } else if (!inline_body) {
    // Large bodies go out in pieces so that the send budget is checked.
    std::string_view rest = request.body;
    bool first = true;
    while (!rest.empty()) {
      const std::string_view piece = rest.substr(0, kSendChunk);
      set_io_timeout(conn->fd(), left());
      written = write_all(stream, piece);
      if (!written) return first ? stale(written.error().text) : fail(written.error().text);
      first = false;
      rest.remove_prefix(piece.size());
      if (left().count() <= 0) return over_time();
    }
  }
  written = stream.flush();
  if (!written) return stale(written.error().text);

  if (phases) {
    budget = phases->head;
    deadline = steady::now() + budget;
  }

  std::string received;
  std::vector<char> buf(64 * 1024);
  std::optional<SendError> read_error;
  auto read_more = [&] { return read_answer(stream, conn->fd(), host, deadline, budget, buf, received, read_error); };

  std::optional<http::Head> parsed;
  while (true) {
    try {
      parsed = http::parse_head(received, http::kMaxHeaders);
    } catch (const error::Error& e) {
      return fail(fmt::format("a bad HTTP answer: {}", e.message()));
    }
    if (parsed) {
      // Interim answers come before the real one.
      if (parsed->status >= 100 && parsed->status < 200 && parsed->status != 101) {
        received.erase(0, parsed->size);
        parsed.reset();
        continue;
      }
      break;
    }
    if (received.size() > 65536) return fail("the answer's head is too long");
    bool any = !received.empty();
    if (!read_more()) {
      if (read_error && !any) return stale(read_error->message.substr(host.size() + 2));
      if (read_error) return std::unexpected(*read_error);
      if (!any) return stale("the connection closed before an answer");
      return fail("an incomplete HTTP answer");
    }
  }

  Opened out;
  out.keep = !connection_close(*parsed);
  received.erase(0, parsed->size);
  out.no_body = request.method == "HEAD" || parsed->status == 204 || parsed->status == 304;
  out.head = std::move(*parsed);
  out.received = std::move(received);
  out.conn = std::move(conn);
  if (phases) {
    out.budget = phases->body;
    out.deadline = steady::now() + phases->body;
  } else {
    out.budget = budget;
    out.deadline = deadline;
  }
  return out;
}

// ---------------------------------------------------------------------------
// HMAC

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t out_len = 0;
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* m =
      message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), m, message.size(),
                 out, sizeof out, &out_len)) {
    throw error::Error::protocol(fmt::format("HMAC-SHA256: {}", openssl_error_text()));
  }
  return text::hex(std::string_view(reinterpret_cast<const char*>(out), out_len));
}

std::string sha256_hex(std::string_view bytes) {
  // Fetched once: an implicit fetch on every digest takes a global lock
  // and costs more than the digest of a short text.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!kSha256 || EVP_Digest(bytes.data(), bytes.size(), md, &len, kSha256, nullptr) != 1) {
    throw error::Error::protocol(fmt::format("SHA-256: {}", openssl_error_text()));
  }
  return text::hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace kyv_core::net
