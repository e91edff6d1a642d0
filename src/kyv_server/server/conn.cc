/*
 * Serves one accepted connection from its first byte to its close, with one request on each. serve
 * prepares the socket, completes any TLS handshake, collects bytes until parse_head returns a
 * whole head, checks the framing, lets the early check answer from the head, then reads the body
 * and writes the handler's answer. FdStream and TlsConn give plain and TLS sockets the same calls,
 * with an expired socket timeout reported as timed_out. Refusals of a request go through reject,
 * which answers, closes the sending side and drains. One time budget covers head and body
 * together.
 */
#include "kyv_server/server/conn.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/os.h"
#include "kyv_core/text.h"

namespace kyv_server::server::conn {

namespace {

using Clock = std::chrono::steady_clock;
using http::Response;

// A head with exactly 100 headers passes; the start of a 101st gives TooManyHeaders, answered with
// 431.
constexpr std::size_t kMaxHeaders = 100;
constexpr std::size_t kReadChunk = 8192;

// The bit 0x20 folds upper case onto lower case. Space is no token character, so "Host : x" and a
// folded line starting with a space are both refused as header names.
bool is_token(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_uri(unsigned char c) { return (c >= 0x21 && c <= 0x7e) || c >= 0x80; }
// Tab, printable ASCII and bytes from 0x80 up; NUL and the other control characters are refused.
bool is_value(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e) || c >= 0x80; }

// A blocking socket whose SO_RCVTIMEO or SO_SNDTIMEO runs out fails with EAGAIN, so here that
// means a timeout. errno is copied first, before another call can change it.
std::error_code last_error() {
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return std::make_error_code(std::errc::timed_out);
  return {err, std::system_category()};
}

bool timed_out(const std::error_code& ec) { return ec == std::errc::timed_out; }

void set_timeout(int fd, int opt, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// No duration leaves the timeval at zero, which the kernel takes as no timeout. An explicit zero
// is therefore refused, or it would mean waiting forever. 1500 ms becomes 1 s and 500000 us.
std::error_code set_timeout_of(int fd, int opt, std::optional<std::chrono::milliseconds> d) {
  if (d && d->count() <= 0) return std::make_error_code(std::errc::invalid_argument);
  timeval tv{};
  if (d) {
    tv.tv_sec = static_cast<time_t>(d->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d->count() % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return last_error();
  return {};
}

std::error_code set_read_timeout_of(int fd, std::optional<std::chrono::milliseconds> d) {
  return set_timeout_of(fd, SO_RCVTIMEO, d);
}

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  const int want = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  // An accepted socket is blocking already: no second call per connection.
  if (want != flags) ::fcntl(fd, F_SETFL, want);
}

// The handshake, bounded as a whole by the deadline.
std::optional<std::string> handshake(SSL* ssl, int fd, Clock::time_point deadline) {
  // Non-blocking, so that waiting happens in poll with the time left. Blocking socket timeouts
  // would restart with each read and not bound the handshake as a whole.
  set_blocking(fd, false);
  std::optional<std::string> problem;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry would make it
    // misjudge this call.
    ERR_clear_error();
    int rc = SSL_accept(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      std::string text = kyv_core::os::openssl_error("");
      if (text.empty()) text = err == SSL_ERROR_SYSCALL && errno != 0 ? std::strerror(errno) : "connection closed";
      problem = std::move(text);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      problem = "handshake timed out";
      break;
    }
    // A poll that times out or is interrupted just goes round again: SSL_accept is tried once
    // more, and the remaining time is then checked.
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      problem = std::strerror(errno);
      break;
    }
  }
  // Restored on success and failure alike, since later reads and writes count on a blocking socket
  // with timeouts.
  set_blocking(fd, true);
  return problem;
}

// The connection's stream and how it ends.
struct Wire {
  // Borrowed: the descriptor is owned by serve's UniqueFd, not by this struct.
  int fd;
  std::unique_ptr<http::Duplex> io;
  // Points into io when that is a TlsConn, and stays null for a plain socket.
  TlsConn* tls = nullptr;
};

void close_wire(Wire& w);

// Reads and drops what the client still sends after an early answer, so it
// sees the answer rather than a reset: at most 2 s in all, each wait bounded
// by what is left of them (the socket's own receive time-out is far longer).
void linger(Wire& w, const Limits& limits) {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  std::size_t dropped = 0;
  char buf[16384];
  while (dropped < limits.max_body) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // Bytes already decrypted inside the session do not make the socket readable, so polling then
    // could wait for data that is already here.
    if (!w.tls || SSL_pending(w.tls->session()) == 0) {
      pollfd p{w.fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
    // Readable may mean just part of a TLS record, so the read that follows needs a bound of its
    // own.
    if (w.io->set_read_timeout(std::max(left, std::chrono::milliseconds(1)))) return;
    std::error_code ec;
    std::size_t got = w.io->read(buf, sizeof buf, ec);
    if (ec || got == 0) return;
    dropped += got;
  }
}

// An answer before the handler: written, the sending side closed so the
// client reads it to its end, then what the client still sends is drained.
void reject(Wire& w, const Limits& limits, std::uint16_t status, std::string_view message) {
  // If the answer cannot be written, there is nothing for the client to read, so closing and
  // draining are skipped.
  Response r = Response::text(status, message);
  if (http::write_response(*w.io, r)) return;
  close_wire(w);
  linger(w, limits);
}

// Ends the sending side and leaves the receiving side open, which linger relies on. Calling it
// again is harmless: SSL_SENT_SHUTDOWN skips a second close notify. The descriptor itself is
// closed by its owner.
void close_wire(Wire& w) {
  if (w.tls) {
    SSL* ssl = w.tls->session();
    if (!(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN)) {
      for (int i = 0; i < 3; ++i) {
        ERR_clear_error();
        if (SSL_shutdown(ssl) != 0) break;
      }
      ERR_clear_error();
    }
  }
  ::shutdown(w.fd, SHUT_WR);
}

// Digits alone, between optional spaces: no sign, no other white space and
// no leading zero, so no two readers of the same head can disagree on it.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  while (v.starts_with(' ')) v.remove_prefix(1);
  while (v.ends_with(' ')) v.remove_suffix(1);
  // 0 is accepted; an empty value and 007 are not.
  if (v.empty() || (v.size() > 1 && v.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161 a further 5 gives
    // exactly UINT64_MAX and passes, while a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Unicode white space at both ends of a UTF-8 value.
std::string trim_unicode(std::string s) {
  // Returns how many bytes the white space character at the start takes, or 0 if there is none.
  auto ws_at_start = [](std::string_view v) -> std::size_t {
    static constexpr std::string_view multi[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002",
                                                 "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                                 "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f",
                                                 "\u3000"};
    if (v.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(v[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    for (auto m : multi) {
      if (v.starts_with(m)) return m.size();
    }
    return 0;
  };
  std::size_t b = 0;
  while (std::size_t n = ws_at_start(std::string_view(s).substr(b))) b += n;
  s.erase(0, b);
  for (;;) {
    bool cut = false;
    // The table's characters take two or three bytes and ASCII ones a single byte, so tails of
    // each length are tried. For x followed by bytes C2 A0, the one-byte tail fails and the
    // two-byte tail matches and is cut; then the search starts over.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      std::string_view tail = std::string_view(s).substr(s.size() - len);
      if (ws_at_start(tail) == len) {
        s.resize(s.size() - len);
        cut = true;
        break;
      }
    }
    if (!cut) return s;
  }
}

}  // namespace

// A return of 0 with ec untouched is the peer's end of stream; with ec set it is an error or a
// timeout.
std::size_t FdStream::read(char* data, std::size_t n, std::error_code& ec) {
  for (;;) {
    ssize_t got = ::recv(fd_, data, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    ec = last_error();
    return 0;
  }
}

// May write less than n. MSG_NOSIGNAL turns a write to a closed peer into an error code instead of
// a SIGPIPE that would end the process.
std::size_t FdStream::write(const char* data, std::size_t n, std::error_code& ec) {
  for (;;) {
    ssize_t put = ::send(fd_, data, n, MSG_NOSIGNAL);
    if (put > 0) return static_cast<std::size_t>(put);
    if (put == 0) {
      ec = std::make_error_code(std::errc::broken_pipe);
      return 0;
    }
    if (errno == EINTR) continue;
    ec = last_error();
    return 0;
  }
}

// Sends both parts in one call where possible, without copying them together. With parts of 100
// and 50 bytes and 120 taken, the first is dropped, the second moves on by 20, and the loop sends
// its last 30.
std::error_code FdStream::write_all(std::string_view first, std::string_view second) {
  iovec v[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  for (;;) {
    // Empty parts are dropped first, so a send of nothing cannot return 0 and be taken for a
    // broken pipe.
    while (m.msg_iovlen > 0 && m.msg_iov->iov_len == 0) {
      ++m.msg_iov;
      --m.msg_iovlen;
    }
    if (m.msg_iovlen == 0) return {};
    ssize_t put = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (put == 0) return std::make_error_code(std::errc::broken_pipe);
    auto left = static_cast<std::size_t>(put);
    while (m.msg_iovlen > 0 && left >= m.msg_iov->iov_len) {
      left -= m.msg_iov->iov_len;
      ++m.msg_iov;
      --m.msg_iovlen;
    }
    if (m.msg_iovlen > 0) {
      m.msg_iov->iov_base = static_cast<char*>(m.msg_iov->iov_base) + left;
      m.msg_iov->iov_len -= left;
    }
  }
}

std::error_code FdStream::set_read_timeout(std::optional<std::chrono::milliseconds> d) {
  return set_read_timeout_of(fd_, d);
}

std::error_code FdStream::set_write_timeout(std::optional<std::chrono::milliseconds> d) {
  return set_timeout_of(fd_, SO_SNDTIMEO, d);
}

// Moves the descriptor out of serve's own UniqueFd, which is how serve later sees that the socket
// is gone and leaves it alone. With fd_ at -1, further calls on this stream fail rather than reach
// a socket owned elsewhere.
std::optional<handoff::Handoff> FdStream::hand_off() {
  if (!owner_ || !*owner_) return std::nullopt;
  handoff::Handoff h{std::move(*owner_), {}};
  fd_ = -1;
  return h;
}

// Frees the session alone; SSL_set_fd does not make it the owner of the descriptor.
TlsConn::~TlsConn() { SSL_free(session_); }

bool TlsConn::pending() const { return SSL_pending(session_) > 0; }

std::size_t TlsConn::read(char* data, std::size_t n, std::error_code& ec) {
  ERR_clear_error();
  // SSL_read takes an int, so a larger request is capped at 1 << 30 bytes.
  int rc = SSL_read(session_, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
  if (rc > 0) return static_cast<std::size_t>(rc);
  int err = SSL_get_error(session_, rc);
  // The peer sent a close notify: a proper end of stream, reported as 0 without an error.
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  // On a blocking socket these come up when the socket timeout expires in the middle of a read.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ec = std::make_error_code(std::errc::timed_out);
  } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
    ec = last_error();
  } else {
    ec = std::make_error_code(std::errc::connection_aborted);  // the TCP stream ended without a close notify
  }
  ERR_clear_error();
  return 0;
}

std::size_t TlsConn::write(const char* data, std::size_t n, std::error_code& ec) {
  ERR_clear_error();
  int rc = SSL_write(session_, data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
  if (rc > 0) return static_cast<std::size_t>(rc);
  int err = SSL_get_error(session_, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ec = std::make_error_code(std::errc::timed_out);
  } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
    ec = last_error();
  } else {
    ec = std::make_error_code(std::errc::broken_pipe);
  }
  ERR_clear_error();
  return 0;
}

std::error_code TlsConn::set_read_timeout(std::optional<std::chrono::milliseconds> d) {
  return set_read_timeout_of(fd_, d);
}

std::error_code TlsConn::set_write_timeout(std::optional<std::chrono::milliseconds> d) {
  // Lets a write that timed out be retried from a buffer at another address; without this mode
  // OpenSSL refuses such a retry.
  SSL_set_mode(session_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return set_timeout_of(fd_, SO_SNDTIMEO, d);
}

// Starts from the first byte on each call and keeps no state, so the caller repeats it with a
// longer buffer while it returns Partial. For "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" the lines take
// 17, 9 and 2 bytes, so length is 28, the offset where a body starts.
ParseResult parse_head(std::string_view buf) {
  std::size_t i = 0;
  const std::size_t n = buf.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(buf[k]); };
  // Empty lines before the request line are skipped. Every line ends in
  // CR LF: a bare LF is where readers start to disagree.
  for (;;) {
    if (i >= n) return Partial{};
    if (at(i) == '\r') {
      if (i + 1 >= n) return Partial{};
      if (at(i + 1) != '\n') return ParseError{"invalid new line"};
      i += 2;
    } else if (at(i) == '\n') {
      return ParseError{"invalid new line"};
    } else {
      break;
    }
  }
  // Returns nullopt once CR LF has been consumed and k moved past it; otherwise the result
  // parse_head has to return.
  auto newline = [&](std::size_t& k) -> std::optional<ParseResult> {
    if (k >= n) return Partial{};
    if (at(k) == '\r') {
      if (k + 1 >= n) return Partial{};
      if (at(k + 1) != '\n') return ParseError{"invalid new line"};
      k += 2;
      return std::nullopt;
    }
    return ParseError{"invalid new line"};
  };

  Head h;
  std::size_t s = i;
  while (i < n && at(i) != ' ') {
    if (!is_token(at(i))) return ParseError{"invalid token"};
    ++i;
  }
  if (i >= n) return Partial{};
  if (i == s) return ParseError{"invalid token"};
  h.method.assign(buf.substr(s, i - s));
  ++i;
  s = i;
  while (i < n && at(i) != ' ') {
    if (!is_uri(at(i))) return ParseError{"invalid token"};
    ++i;
  }
  if (i >= n) return Partial{};
  if (i == s) return ParseError{"invalid token"};
  h.target.assign(buf.substr(s, i - s));
  ++i;
  static constexpr std::string_view kVersion = "HTTP/1.";
  for (std::size_t k = 0; k < 8; ++k) {
    if (i + k >= n) return Partial{};
    unsigned char c = at(i + k);
    // Seven fixed characters, then a 0 or 1. Checking byte by byte refuses a wrong version before
    // the rest of it has arrived.
    bool ok = k < kVersion.size() ? c == static_cast<unsigned char>(kVersion[k]) : (c == '0' || c == '1');
    if (!ok) return ParseError{"invalid HTTP version"};
  }
  i += 8;
  if (auto r = newline(i)) return *r;

  for (;;) {
    if (i >= n) return Partial{};
    if (at(i) == '\r' || at(i) == '\n') {
      if (auto r = newline(i)) return *r;
      h.length = i;
      return h;
    }
    if (h.headers.size() >= kMaxHeaders) return TooManyHeaders{};
    s = i;
    while (i < n && at(i) != ':') {
      if (!is_token(at(i))) return ParseError{"invalid header name"};
      ++i;
    }
    if (i >= n) return Partial{};
    if (i == s) return ParseError{"invalid header name"};
    std::string name(buf.substr(s, i - s));
    ++i;
    // The value keeps the space after the colon; serve trims it once the framing has been read.
    s = i;
    while (i < n && at(i) != '\r' && at(i) != '\n') {
      if (!is_value(at(i))) return ParseError{"invalid header value"};
      ++i;
    }
    if (i >= n) return Partial{};
    std::size_t e = i;
    if (at(i) == '\n') return ParseError{"invalid new line"};
    if (i + 1 >= n) return Partial{};
    if (at(i + 1) != '\n') return ParseError{"invalid header value"};
    i += 2;
    h.headers.emplace_back(std::move(name), std::string(buf.substr(s, e - s)));
  }
}

void release_memory() {
  static std::atomic<bool> busy{false};
  // One trim at a time: a thread that finds another at work returns at once instead of queueing,
  // since trimming goes over the arenas of the whole process.
  if (busy.exchange(true, std::memory_order_acq_rel)) return;
  ::malloc_trim(0);
  busy.store(false, std::memory_order_release);
}

void tune_allocator() {
  // Blocks from 131072 bytes up get their own mapping and go back to the system when freed.
  // Setting the thresholds also stops glibc from adjusting them by itself. The arena cap is the
  // number of cores but at least 2, which also covers hardware_concurrency returning 0.
  constexpr int kMapFrom = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
  ::mallopt(M_TRIM_THRESHOLD, kMapFrom);
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
}

// Blocks its thread until the connection is done. The socket is moved into a local owner, so each
// return closes it unless a stream has taken it.
void serve(Conn c, const Limits& limits, const http::Handler& handler, const std::function<void()>& streaming,
           const http::HeadCheck& early) {
  Wire w;
  http::Peer peer;
  kyv_core::fd::UniqueFd owned;
  // The handshake deadline counts from here, so time spent waiting for the first byte is part of
  // it.
  const auto accepted = Clock::now();
  bool is_tls = false;
  bool inherited = false;
  std::optional<http::SocketAddr> tcp_peer;
  TlsConfig config;
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        owned = std::move(v.fd);
        if constexpr (std::is_same_v<T, UnixConn>) {
          peer = http::UnixPeer{};
        } else {
          tcp_peer = v.peer;
          peer = http::TcpPeer{v.peer};
          inherited = v.inherited;
          if constexpr (std::is_same_v<T, TlsAccepted>) {
            is_tls = true;
            config = v.config;
          }
        }
      },
      c);
  const int fd = owned.get();
  w.fd = fd;
  // An inherited socket skips this setup, so the flag may be set only where blocking mode and
  // timeouts are already in place; the reads below depend on them.
  if (!inherited) {
    set_blocking(fd, true);
    if (tcp_peer) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    set_timeout(fd, SO_RCVTIMEO, limits.read_timeout);
    set_timeout(fd, SO_SNDTIMEO, limits.write_timeout);
  }
  if (!tcp_peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    http::UnixPeer u;
    // If the credentials cannot be read or carry pid 0, uid stays unset rather than holding a
    // made-up value.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid != 0) u.uid = cred.uid;
    peer = u;
  }
  // A peer that connects and sends nothing holds a slot for nothing. The
  // request is most often there already: one read takes it without a poll.
  std::string buf;
  char chunk[kReadChunk];
  // TLS connections skip this read: the bytes would be missing from the handshake, which reads
  // from the socket itself.
  if (!is_tls) {
    ssize_t got;
    do {
      got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
    if (got > 0) buf.assign(chunk, static_cast<std::size_t>(got));
  }
  while (buf.empty()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(limits.idle_timeout, limits.read_timeout).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    break;
  }
  if (is_tls) {
    SSL* ssl = config ? SSL_new(config.get()) : nullptr;
    if (!ssl) {
      ERR_clear_error();
      return;
    }
    SSL_set_fd(ssl, fd);
    // Takes over the session at once, so the failure path below frees it too.
    auto tls = std::make_unique<TlsConn>(ssl, fd);
    if (auto problem = handshake(ssl, fd, accepted + limits.handshake_timeout)) {
      std::fprintf(stderr, "%s\n",
                   fmt::format("kyv serve: TLS handshake from {}: {}", tcp_peer->str(), *problem).c_str());
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    w.tls = tls.get();
    w.io = std::move(tls);
  } else {
    // The pointer to owned is what allows hand_off to take the socket away from serve.
    w.io = std::make_unique<FdStream>(fd, &owned);
  }

  const auto start = Clock::now();
  // The socket timeout restarts with each read, so a client sending a byte at a time would never
  // hit it. This limit covers head and body together.
  auto late = [&] { return Clock::now() - start > limits.read_timeout; };
  Head head;
  for (;;) {
    if (!buf.empty()) {
      ParseResult pr = parse_head(buf);
      if (auto* h = std::get_if<Head>(&pr)) {
        // Measured on the head alone, since the buffer may already hold part of the body. While
        // the head is partial, the whole buffer counts.
        if (h->length > limits.max_head) return reject(w, limits, 431, "request headers too large"), close_wire(w);
        head = std::move(*h);
        break;
      }
      if (std::holds_alternative<Partial>(pr)) {
        if (buf.size() > limits.max_head) return reject(w, limits, 431, "request headers too large"), close_wire(w);
      } else if (std::holds_alternative<TooManyHeaders>(pr)) {
        return reject(w, limits, 431, "too many headers"), close_wire(w);
      } else {
        return reject(w, limits, 400, fmt::format("bad request: {}", std::get<ParseError>(pr).what)),
               close_wire(w);
      }
    }
    if (late()) return reject(w, limits, 408, "request timeout"), close_wire(w);
    std::error_code ec;
    std::size_t got = w.io->read(chunk, sizeof chunk, ec);
    if (ec) {
      // A client that sent part of a request gets a 408; one that sent nothing is closed without
      // an answer.
      if (timed_out(ec) && !buf.empty()) return reject(w, limits, 408, "request timeout"), close_wire(w);
      return close_wire(w);
    }
    if (got == 0) return close_wire(w);
    buf.append(chunk, got);
  }

  using kyv_core::text::iequals_ascii;
  // Framing is read from the raw values, before any trimming.
  std::optional<std::uint64_t> length;
  bool bad_length = false, conflicting = false;
  std::size_t hosts = 0;
  for (const auto& [k, v] : head.headers) {
    if (iequals_ascii(k, "host")) ++hosts;
    if (!iequals_ascii(k, "content-length")) continue;
    auto n = parse_length(v);
    if (!n) {
      bad_length = true;
    } else if (length && *length != *n) {
      conflicting = true;
    } else {
      length = n;
    }
  }
  http::Request req;
  req.method = std::move(head.method);
  for (auto& [k, v] : head.headers) req.headers.emplace_back(std::move(k), trim_unicode(kyv_core::text::lossy_utf8(v)));
  auto target = http::split_target(head.target);
  if (!target) return reject(w, limits, 400, "bad request target"), close_wire(w);
  if (hosts > 1) return reject(w, limits, 400, "bad request: more than one Host header"), close_wire(w);
  req.path = std::move(target->path);
  req.query = std::move(target->query);
  for (const auto& [k, v] : req.headers) {
    // Refusing the header outright leaves Content-Length as the sole way to tell where a body
    // ends.
    if (iequals_ascii(k, "transfer-encoding")) {
      return reject(w, limits, 411, "chunked request bodies are not supported; send Content-Length"), close_wire(w);
    }
  }
  if (bad_length) return reject(w, limits, 400, "bad Content-Length"), close_wire(w);
  if (conflicting) return reject(w, limits, 400, "conflicting Content-Length"), close_wire(w);
  const std::uint64_t want = length.value_or(0);
  // Refused on the declared size, before memory is spent on the body.
  if (want > limits.max_body) return reject(w, limits, 413, "request body too large"), close_wire(w);
  req.peer = peer;
  req.length = want;
  req.socket = fd;
  if (early && *early) {
    std::optional<Response> first;
    try {
      // The request has its head, peer and length here, but its body is still empty.
      first = (*early)(req);
    } catch (...) {
      std::fprintf(stderr, "%s\n", fmt::format("kyv serve: handler panicked on {} {}", req.method, req.path).c_str());
      first = Response::text(500, "internal error");
    }
    if (first) {
      // Answered from the head: the body is drained, never kept.
      if (http::write_response(*w.io, *first)) return close_wire(w);
      close_wire(w);
      linger(w, limits);
      return close_wire(w);
    }
  }

  req.body = buf.substr(head.length);
  if (req.body.size() >= want) {
    // Bytes beyond the declared length are dropped; a second request sent along is not served.
    req.body.resize(want);
  } else {
    // Asked only when part of the body is still to come; a client that sent it all needs no
    // go-ahead.
    auto expect = req.header("expect");
    if (expect && kyv_core::text::iequals_ascii(*expect, "100-continue")) {
      if (w.io->write_all("HTTP/1.1 100 Continue\r\n\r\n") || w.io->flush()) return close_wire(w);
    }
    while (req.body.size() < want) {
      if (late()) return reject(w, limits, 408, "request timeout"), close_wire(w);
      std::error_code ec;
      // Asks for no more than is missing, so the body ends at exactly the declared length.
      std::size_t got = w.io->read(chunk, std::min<std::size_t>(sizeof chunk, want - req.body.size()), ec);
      if (ec) {
        if (timed_out(ec)) return reject(w, limits, 408, "request timeout"), close_wire(w);
        return close_wire(w);
      }
      // The client closed before sending the full body, so the handler does not run on a truncated
      // request.
      if (got == 0) return close_wire(w);
      req.body.append(chunk, got);
    }
  }
  // HEAD is answered as GET is, without the body.
  const bool head_only = req.method == "HEAD";
  if (head_only) req.method = "GET";

  Response answer;
  try {
    answer = (*handler)(req);
  } catch (...) {
    std::fprintf(stderr, "%s\n", fmt::format("kyv serve: handler panicked on {} {}",
                                              head_only ? "HEAD" : req.method, req.path).c_str());
    answer = Response::text(500, "internal error");
  }
  if (head_only) {
    // An upgrade needs the connection itself, which an answer without a body cannot offer, so HEAD
    // gets a 405 here.
    if (answer.upgrade) answer = Response::text(405, "method not allowed").header("Allow", "GET");
    (void)http::write_head(*w.io, answer);
  } else if (answer.upgrade) {
    auto fn = answer.upgrade->take();
    // The upgrade head has to be out before the function takes over the stream, and a failed write
    // means it does not run.
    if (!w.io->write_all(http::upgrade_head(answer)) && !w.io->flush() && fn) {
      try {
        (*fn)(*w.io);
      } catch (...) {
        std::fprintf(stderr, "%s\n", fmt::format("kyv serve: upgrade failed on {} {}", req.method, req.path).c_str());
      }
    }
  } else {
    try {
      (void)http::write_response(*w.io, answer, streaming);
    } catch (...) {
      std::fprintf(stderr, "%s\n", fmt::format("kyv serve: answer failed on {} {}", req.method, req.path).c_str());
    }
  }
  // A large body, and whatever reading it made, goes back to the system
  // rather than staying with this thread's arena.
  const bool large = req.body.size() >= kReleaseAfter;
  if (large) {
    // Both are emptied before the trim, which can return only memory that is already free.
    answer = Response();
    req = http::Request();
    release_memory();
  }
  // A stream that took the socket ends it where it is served. A plain
  // socket's close sends its end after the answer as a shutdown would.
  if (!owned) return;
  // Sends the close notify, so the client can tell a finished answer from one that was cut off.
  if (w.tls) close_wire(w);
}

}  // namespace kyv_server::server::conn
