#include "kyv_daemon/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "kyv_server/server/conn.h"

#include "kyv_core/text.h"

namespace kyv_daemon::daemon::forwarder {

std::atomic<bool> stopping{false};

namespace {

std::atomic<std::shared_ptr<const kyv_server::server::listen::Shutdown>> server_stop;

bool should_stop() {
  if (stopping.load()) return true;
  auto s = server_stop.load();
  return s && s->is_set();
}

constexpr std::size_t kHeadRead = 8192;
constexpr std::size_t kHeadMax = 65'536;
constexpr std::size_t kMaxHeaders = 100;
constexpr std::size_t kCopy = 16'384;
constexpr std::size_t kLineMax = 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string_view item =
        kyv_core::text::trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

bool platform_cookie(std::string_view name) {
  return iequals(name, "kyv_preview") || iequals(name, "kyv_session") || iequals(name, "CF_Authorization");
}

bool dropped_request_header(std::string_view name) {
  static const char* const kDropped[] = {"te",
                                         "expect",
                                         "trailer",
                                         "upgrade",
                                         "forwarded",
                                         "connection",
                                         "keep-alive",
                                         "content-length",
                                         "x-forwarded-for",
                                         "proxy-connection",
                                         "x-forwarded-host",
                                         "transfer-encoding",
                                         "x-forwarded-proto",
                                         "proxy-authorization"};
  std::string n = lower(name);
  for (const char* d : kDropped) {
    if (n == d) return true;
  }
  return n.starts_with("cf-access-") || n.starts_with("x-kyv-");
}

bool has_crlf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool is_ip(std::string_view s) {
  std::string t(s);
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, t.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, t.c_str(), &a6) == 1;
}

bool loopback(const http::SocketAddr& a) {
  if (a.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.storage);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

std::string client_ip(const http::Request& req) {
  const auto* tcp = std::get_if<http::TcpPeer>(&req.peer);
  if (!tcp) return "127.0.0.1";
  if (loopback(tcp->addr)) {
    if (auto cf = req.header("cf-connecting-ip"); cf && is_ip(*cf)) return std::string(*cf);
  }
  return tcp->addr.ip();
}

void set_timeout(int fd, int which, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, which, &tv, sizeof tv);
}

std::expected<kyv_core::fd::UniqueFd, std::string> dial(std::string_view ip, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string host(ip);
  int family = AF_INET;
  if (auto* in = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return std::unexpected("not an IP address");
  }
  kyv_core::fd::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(std::strerror(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, 5000);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::unexpected("connection timed out");
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return std::unexpected(std::strerror(err));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::expected<void, std::string> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::strerror(errno));
    if (n == 0) return std::unexpected("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

struct Head {
  std::uint16_t status = 502;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t length = 0;
};
struct Partial {};
struct Bad {
  std::string what;
};

// One response head at the front of buf.
std::variant<Head, Partial, Bad> parse_response(std::string_view buf) {
  std::size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // Lines must end in CR LF; a stray lone LF is refused once the
    // head can be told apart.
    return Partial{};
  }
  Head h;
  h.length = end + 4;
  std::string_view head = buf.substr(0, end);
  std::size_t nl = head.find("\r\n");
  std::string_view status_line = head.substr(0, nl);
  if (!status_line.starts_with("HTTP/1.")) return Bad{"invalid HTTP version"};
  if (status_line.size() < 12 || status_line[8] != ' ') return Bad{"invalid status"};
  std::string_view code = status_line.substr(9, 3);
  unsigned v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return Bad{"invalid status"};
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (status_line.size() > 12 && status_line[12] != ' ') return Bad{"invalid status"};
  h.status = static_cast<std::uint16_t>(v);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Bad{"invalid header"};
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (c <= ' ' || c == 0x7F || c == '(' || c == ')' || c == ',' || c == '/' || c == ':' || c == ';' || c == '<' ||
          c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '{' || c == '}' ||
          c == '"') {
        return Bad{"invalid header name"};
      }
    }
    if (h.headers.size() == kMaxHeaders) return Bad{"too many headers"};
    h.headers.emplace_back(std::string(name), std::string(line.substr(colon + 1)));
  }
  return h;
}

std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string set_cookie(std::string_view v, bool& drop) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = v.find(';', start);
    parts.push_back(v.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  std::string_view first = kyv_core::text::trim(parts[0]);
  std::string_view name = kyv_core::text::trim(first.substr(0, first.find('=')));
  drop = platform_cookie(name);
  std::string out(first);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = kyv_core::text::trim(parts[i]);
    if (p.size() >= 6 && iequals(p.substr(0, 6), "domain")) continue;
    out += "; ";
    out += p;
  }
  return out;
}

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The body faults the server core reports with their own text.
enum class Fault { BadChunkSize = 1, ChunkLineTooLong, EarlyEnd };
class FaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "forwarder"; }
  std::string message(int c) const override {
    switch (static_cast<Fault>(c)) {
      case Fault::BadChunkSize: return "bad chunk size";
      case Fault::ChunkLineTooLong: return "chunk line too long";
      case Fault::EarlyEnd: return "unexpected end of file";
    }
    return "forwarder fault";
  }
};
std::error_code fault(Fault f) {
  static const FaultCategory category;
  return {static_cast<int>(f), category};
}

std::error_code write_all(http::Sink& sink, std::string_view data) { return sink.write_all(data); }

enum class Framing { None, Chunked, Length, Close };

std::error_code copy_body(Prefixed& in, http::Sink& out, Framing framing, std::uint64_t length) {
  std::vector<char> buf(kCopy);
  switch (framing) {
    case Framing::None:
      return out.flush();
    case Framing::Length: {
      std::uint64_t left = length;
      while (left > 0) {
        std::error_code ec;
        std::size_t n = in.read(buf.data(), std::min<std::uint64_t>(left, buf.size()), ec);
        if (ec) return ec;
        if (n == 0) break;
        if (auto e = write_all(out, std::string_view(buf.data(), n))) return e;
        left -= n;
      }
      return out.flush();
    }
    case Framing::Chunked:
      for (;;) {
        auto line = read_line(in);
        if (!line) return line.error();
        std::string_view size = kyv_core::text::trim(std::string_view(*line).substr(0, line->find(';')));
        if (size.starts_with('+')) size.remove_prefix(1);
        std::uint64_t n = 0;
        bool ok = !size.empty() && size.size() <= 16;
        for (char c : size) {
          int d = std::isxdigit(static_cast<unsigned char>(c)) ? (c <= '9' ? c - '0' : (std::tolower(c) - 'a' + 10)) : -1;
          if (d < 0) {
            ok = false;
            break;
          }
          n = n * 16 + static_cast<std::uint64_t>(d);
        }
        if (!ok) return fault(Fault::BadChunkSize);
        if (n == 0) return out.flush();
        while (n > 0) {
          std::error_code ec;
          std::size_t got = in.read(buf.data(), std::min<std::uint64_t>(n, buf.size()), ec);
          if (ec) return ec;
          if (got == 0) return fault(Fault::EarlyEnd);
          if (auto e = write_all(out, std::string_view(buf.data(), got))) return e;
          n -= got;
        }
        if (auto e = out.flush()) return e;
        auto end = read_line(in);
        if (!end) return end.error();
      }
    case Framing::Close:
      for (;;) {
        std::error_code ec;
        std::size_t n = in.read(buf.data(), buf.size(), ec);
        if (ec) return ec;
        if (n == 0) return {};
        if (auto e = write_all(out, std::string_view(buf.data(), n))) return e;
        if (auto e = out.flush()) return e;
      }
  }
  return {};
}

bool would_block(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block ||
         ec == std::errc::timed_out || ec == std::errc::interrupted;
}

// The client's socket and its TLS session, when the connection is one the
// relay can poll.
struct ClientSocket {
  int fd = -1;
  SSL* tls = nullptr;
};
ClientSocket socket_of(http::Duplex& client) {
  if (auto* f = dynamic_cast<kyv_server::server::conn::FdStream*>(&client)) return {f->fd(), nullptr};
  if (auto* t = dynamic_cast<kyv_server::server::conn::TlsConn*>(&client)) return {SSL_get_fd(t->session()), t->session()};
  return {};
}

// Both directions on this one thread: a poll on the two sockets wakes as
// soon as either has bytes (or closes), and at least every 250 ms to see
// the daemon stopping, so an idle relay costs nothing and a message goes
// on as soon as it arrives. A connection it cannot poll is read in turns
// with short time limits.
void relay(Prefixed& app, http::Duplex& client) {
  std::vector<char> buf(kCopy);
  ClientSocket cs = socket_of(client);
  const std::chrono::milliseconds slice(cs.fd < 0 ? 20 : 250);
  client.set_read_timeout(slice);
  set_timeout(app.fd(), SO_RCVTIMEO, slice);
  for (;;) {
    if (should_stop()) return;
    bool client_ready = cs.fd < 0 || (cs.tls && SSL_pending(cs.tls) > 0);
    bool app_ready = cs.fd < 0 || app.has_buffered();
    if (!client_ready && !app_ready) {
      pollfd p[2] = {{cs.fd, POLLIN, 0}, {app.fd(), POLLIN, 0}};
      int r = ::poll(p, 2, 250);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) continue;
      client_ready = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      app_ready = (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    std::error_code ec;
    if (client_ready) {
      std::size_t n = client.read(buf.data(), buf.size(), ec);
      if (ec && !would_block(ec)) return;
      if (!ec && n == 0) return;
      if (!ec && !send_all(app.fd(), std::string_view(buf.data(), n))) return;
    }
    if (app_ready) {
      std::size_t n = app.read(buf.data(), buf.size(), ec);
      if (ec && !would_block(ec)) return;
      if (!ec && n == 0) return;
      if (!ec && (client.write_all(std::string_view(buf.data(), n)) || client.flush())) return;
    }
  }
}

}  // namespace

void stop_with(const kyv_server::server::listen::Shutdown& shutdown) {
  server_stop.store(std::make_shared<const kyv_server::server::listen::Shutdown>(shutdown));
}

std::size_t Prefixed::read(char* data, std::size_t n, std::error_code& ec) {
  ec.clear();
  if (pos_ < buf_.size()) {
    std::size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(data, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  for (;;) {
    ssize_t r = ::recv(fd_.get(), data, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    ec = errno == EAGAIN ? std::make_error_code(std::errc::timed_out) : errno_code();
    return 0;
  }
}

std::expected<std::string, std::error_code> read_line(Prefixed& in) {
  std::string line;
  for (;;) {
    char c;
    std::error_code ec;
    std::size_t n = in.read(&c, 1, ec);
    if (ec) return std::unexpected(ec);
    if (n == 0) return std::unexpected(fault(Fault::EarlyEnd));
    if (c == '\n') break;
    if (line.size() >= kLineMax) return std::unexpected(fault(Fault::ChunkLineTooLong));
    line += c;
  }
  return std::string(kyv_core::text::trim(kyv_core::text::lossy_utf8(line)));
}

bool wants_websocket(const http::Request& req) {
  if (req.method != "GET") return false;
  bool upgrade = false;
  for (const auto& [n, v] : req.headers) {
    if (iequals(n, "upgrade") && has_token(v, "websocket")) upgrade = true;
  }
  auto conn = req.header("connection");
  return upgrade && conn && has_token(*conn, "upgrade");
}

std::optional<std::string> clean_cookie(std::string_view value) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t semi = value.find(';', start);
    std::string_view piece =
        kyv_core::text::trim(value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!piece.empty() && !platform_cookie(kyv_core::text::trim(piece.substr(0, piece.find('='))))) {
      if (!out.empty()) out += "; ";
      out += piece;
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string request_head(const http::Request& req, bool websocket) {
  std::string head = req.query ? fmt::format("{} {}?{} HTTP/1.1\r\n", req.method, req.path, *req.query)
                               : fmt::format("{} {} HTTP/1.1\r\n", req.method, req.path);
  for (const auto& [name, value] : req.headers) {
    if (dropped_request_header(name) || has_crlf(name) || has_crlf(value)) continue;
    if (iequals(name, "authorization") && lower(kyv_core::text::trim(value)).starts_with("bearer kyv_")) continue;
    if (iequals(name, "cookie")) {
      if (auto c = clean_cookie(value)) head += fmt::format("{}: {}\r\n", name, *c);
      continue;
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  auto proto = req.header("x-forwarded-proto");
  head += fmt::format("X-Forwarded-For: {}\r\nX-Forwarded-Proto: {}\r\n", client_ip(req),
                      proto && iequals(*proto, "https") ? "https" : "http");
  if (auto host = req.header("host"); host && !has_crlf(*host)) head += fmt::format("X-Forwarded-Host: {}\r\n", *host);
  if (websocket) {
    head += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  } else {
    head += "Connection: close\r\n";
    if (!req.body.empty()) {
      head += fmt::format("Content-Length: {}\r\n", req.body.size());
    } else if (req.method == "PUT" || req.method == "POST" || req.method == "PATCH") {
      head += "Content-Length: 0\r\n";
    }
  }
  head += "\r\n";
  return head;
}

namespace {

kyv_server::server::caps::Counts& relay_counts() {
  static kyv_server::server::caps::Counts counts;
  return counts;
}

}  // namespace

std::expected<RelayPlace, std::string> take_relay(const std::string& holder, const std::string& org) {
  auto& counts = relay_counts();
  RelayPlace place;
  auto refused = [](std::string where) {
    return std::unexpected(fmt::format("too many preview websockets are open {}; close one and try again", where));
  };
  // The narrowest share first, so the refusal names what is full.
  if (auto t = counts.take("holder " + holder, kRelaysPerHolder)) {
    place.tickets.push_back(std::move(t));
  } else {
    return refused("for this caller");
  }
  if (auto t = counts.take("org " + org, kRelaysPerOrg)) {
    place.tickets.push_back(std::move(t));
  } else {
    return refused(fmt::format("in org {}", org));
  }
  if (auto t = counts.take("server", kMaxRelays)) {
    place.tickets.push_back(std::move(t));
  } else {
    return refused("on this server");
  }
  return place;
}

std::size_t relays_open() { return relay_counts().held("server"); }

std::expected<http::Response, std::string> forward(const http::Request& req, std::string_view ip,
                                                   std::uint16_t port, RelayPlace place) {
  std::string addr = ip.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", ip, port)
                                                             : fmt::format("{}:{}", ip, port);
  auto fd = dial(ip, port);
  if (!fd) return std::unexpected(fmt::format("nothing answers on {}: {}", addr, fd.error()));
  set_timeout(fd->get(), SO_SNDTIMEO, std::chrono::seconds(30));
  set_timeout(fd->get(), SO_RCVTIMEO, std::chrono::seconds(120));
  const bool ws = wants_websocket(req);
  if (auto s = send_all(fd->get(), request_head(req, ws)); !s) {
    return std::unexpected(fmt::format("sending to {}: {}", addr, s.error()));
  }
  if (auto s = send_all(fd->get(), req.body); !s) return std::unexpected(fmt::format("sending to {}: {}", addr, s.error()));

  std::string buf;
  Head head;
  for (;;) {
    auto parsed = parse_response(buf);
    if (auto* h = std::get_if<Head>(&parsed)) {
      if (h->status >= 102 && h->status <= 199) {
        buf.erase(0, h->length);
        continue;
      }
      head = std::move(*h);
      break;
    }
    if (auto* b = std::get_if<Bad>(&parsed)) return std::unexpected(fmt::format("bad response from the app: {}", b->what));
    if (buf.size() > kHeadMax) return std::unexpected("the app's response headers are too large");
    char chunk[kHeadRead];
    ssize_t n = ::recv(fd->get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = errno == EAGAIN ? "timed out" : std::strerror(errno);
      return std::unexpected(fmt::format("the app did not answer: {}", why));
    }
    if (n == 0) return std::unexpected("the app closed the connection without answering");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  if (head.length > kHeadMax) return std::unexpected("the app's response headers are too large");

  http::Headers out;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  http::Headers ws_headers;
  for (auto& [name, raw] : head.headers) {
    std::string value(kyv_core::text::trim(kyv_core::text::lossy_utf8(raw)));
    std::string n = lower(name);
    if (n == "connection" || n == "keep-alive" || n == "te" || n == "trailer" || n == "upgrade" ||
        n == "proxy-connection") {
      continue;
    }
    if (n == "content-length") {
      if (auto l = parse_length(value)) length = l;
      continue;
    }
    if (n == "transfer-encoding") {
      chunked = lower(value).find("chunked") != std::string::npos;
      continue;
    }
    if (n == "set-cookie") {
      bool drop = false;
      std::string v = set_cookie(value, drop);
      if (!drop) out.emplace_back(name, std::move(v));
      continue;
    }
    if (n.starts_with("sec-websocket-")) ws_headers.emplace_back(name, value);
    out.emplace_back(name, std::move(value));
  }
  Framing framing = Framing::Close;
  if (req.method == "HEAD" || (head.status >= 100 && head.status <= 199) || head.status == 204 || head.status == 304) {
    framing = Framing::None;
  } else if (chunked) {
    framing = Framing::Chunked;
  } else if (length) {
    framing = Framing::Length;
  }
  set_timeout(fd->get(), SO_RCVTIMEO, std::chrono::seconds(300));
  auto app = std::make_shared<Prefixed>(buf.substr(head.length), std::move(*fd));

  if (head.status == 101 && ws) {
    auto r = http::Response::upgraded("websocket", [app, place = std::move(place)](http::Duplex& client) {
      relay(*app, client);
      ::shutdown(app->fd(), SHUT_RDWR);
    });
    for (auto& h : ws_headers) r.headers.push_back(std::move(h));
    return r;
  }
  auto r = http::Response::streamed(head.status, "", [app, framing, length](http::Sink& sink) {
    return copy_body(*app, sink, framing, length.value_or(0));
  });
  r.headers = std::move(out);
  return r;
}

}  // namespace kyv_daemon::daemon::forwarder
