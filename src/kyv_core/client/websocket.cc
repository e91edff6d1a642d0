#include "kyv_core/client/websocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include <openssl/sha.h>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/client/http.h"
#include "kyv_core/client/socket.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::client::websocket {

namespace {

using error::Error;

// How much one read of the stream asks for, and the payload size from
// which a message is read straight into place.
constexpr std::size_t kReadAhead = 256 * 1024;
constexpr std::size_t kDirectRead = 64 * 1024;
// The longest head of a frame from the server (unmasked, 64-bit length).
constexpr std::size_t kHeadRead = 10;

constexpr int kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
              kPong = 0xA;

std::string base64(const unsigned char* data, std::size_t n) {
  return text::base64_encode(std::string_view(reinterpret_cast<const char*>(data), n), false, true);
}

// Keys and frame masks straight from the kernel: a stdin writer thread that
// sends frames then keeps no per-thread random state of the TLS library,
// which would outlive that library's clean-up at exit.
void random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw Error::websocket("no random bytes for the handshake");
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string accept_key(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The digest functions themselves, not the one-shot SHA1(): that one
  // fetches the digest through the library's context, whose first use
  // reads the configuration and sets the providers up (some 2 ms, and as
  // much again at exit), while the check of a handshake is all a short
  // `kyv exec` asks of the library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA_CTX ctx;
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, input.data(), input.size());
  SHA1_Final(digest, &ctx);
#pragma GCC diagnostic pop
  return base64(digest, sizeof digest);
}

WebSocket::~WebSocket() = default;

void Conn::set_timeout(std::optional<std::chrono::nanoseconds> d) {
  if (d && d->count() == 0) {
    throw Error::io(error::IoError::custom(error::IoKind::InvalidInput, "cannot set a 0 duration timeout"));
  }
  socket::set_receive_limit(fd(), d ? *d : socket::Duration::zero());
}

void Conn::shutdown() { ::shutdown(fd(), SHUT_RDWR); }

void Conn::write_all(std::span<const std::string_view> pieces) {
  for (std::string_view p : pieces) write_all(p);
}

std::size_t FdConn::read(char* buf, std::size_t n) { return socket::receive(fd_.get(), buf, n); }
void FdConn::write_all(std::string_view bytes) { socket::write_all(fd_.get(), bytes); }

void FdConn::write_all(std::span<const std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (std::string_view p : pieces) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  std::size_t at = 0;
  while (at < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + at;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - at, IOV_MAX);
    ssize_t n = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::last_os_error();
    }
    if (n == 0) throw Error(error::IoError::custom(error::IoKind::WriteZero, "failed to write whole buffer"));
    auto left = static_cast<std::size_t>(n);
    while (at < iov.size() && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (at < iov.size()) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
}

namespace {

WebSocket accepted(std::variant<WebSocket, Refused> out) {
  if (auto* r = std::get_if<Refused>(&out)) {
    throw Error::websocket(fmt::format("HTTP error: {} {}", r->status, text::lossy_utf8(r->reason)));
  }
  return std::move(std::get<WebSocket>(out));
}

}  // namespace

WebSocket WebSocket::connect(fd::UniqueFd socket, std::string_view host, std::string_view resource) {
  return accepted(handshake(std::make_unique<FdConn>(std::move(socket)), host, resource));
}

WebSocket::Opening WebSocket::send_connect(fd::UniqueFd socket, std::string_view host, std::string_view resource) {
  return send_handshake(std::make_unique<FdConn>(std::move(socket)), host, resource);
}

WebSocket WebSocket::finish_connect(Opening opening) { return accepted(finish_handshake(std::move(opening))); }

namespace {

// A failure of the handshake as the WebSocket error: a malformed head or an
// I/O failure broke it. Called from the handler of `e`.
[[noreturn]] void throw_handshake_failure(const Error& e) {
  if (e.kind() == error::Kind::WebSocket) throw;
  if (const auto* io = e.get<error::Io>(); io && socket::is_timeout(io->error)) {
    throw Error::websocket("Interrupted handshake (WouldBlock)");
  }
  const auto* p = e.get<error::Protocol>();
  throw Error::websocket(p ? p->text : e.message());
}

}  // namespace

WebSocket::Opening WebSocket::send_handshake(std::unique_ptr<Conn> conn, std::string_view host,
                                             std::string_view resource, const Headers& extra) {
  unsigned char nonce[16];
  random_bytes(nonce, sizeof nonce);
  Opening o;
  o.key = base64(nonce, sizeof nonce);
  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nConnection: Upgrade\r\nUpgrade: "
      "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n",
      resource, host, kUserAgent, o.key);
  for (const auto& [name, value] : extra) request += fmt::format("{}: {}\r\n", name, value);
  request += "\r\n";
  try {
    conn->write_all(request);
    conn->flush();
  } catch (const Error& e) {
    throw_handshake_failure(e);
  }
  o.conn = std::move(conn);
  return o;
}

std::variant<WebSocket, Refused> WebSocket::handshake(std::unique_ptr<Conn> conn, std::string_view host,
                                                      std::string_view resource, const Headers& extra) {
  return finish_handshake(send_handshake(std::move(conn), host, resource, extra));
}

std::variant<WebSocket, Refused> WebSocket::finish_handshake(Opening opening) {
  std::unique_ptr<Conn> conn = std::move(opening.conn);
  const std::string& key = opening.key;
  auto state = std::make_unique<State>();
  try {
    http::HeadReader reader;
    char chunk[4096];
    std::optional<http::Head> head;
    while (!head) {
      std::size_t n = conn->read(chunk, sizeof chunk);
      if (n == 0) {
        reader.end();
        throw Error::websocket("connection closed before the handshake answer");
      }
      head = reader.add(std::string_view(chunk, n));
    }
    std::string& received = reader.received();
    if (head->status != 101) {
      Refused r{head->status, head->reason, received.substr(head->size)};
      // The body, as far as the server sends it: by its length, else to the close.
      std::optional<std::size_t> length;
      if (const auto* cl = head->find("content-length")) {
        if (auto n = http::parse_count(cl->value)) length = static_cast<std::size_t>(*n);
      }
      constexpr std::size_t kBodyLimit = 65536;
      try {
        while (r.body.size() < std::min(length.value_or(kBodyLimit), kBodyLimit)) {
          std::size_t n = conn->read(chunk, sizeof chunk);
          if (n == 0) break;
          r.body.append(chunk, n);
        }
      } catch (const Error&) {
        // what came is what there is
      }
      if (length && r.body.size() > *length) r.body.resize(*length);
      if (r.body.size() > kBodyLimit) r.body.resize(kBodyLimit);
      return r;
    }
    const auto* upgrade = head->find("upgrade");
    if (!upgrade || !text::iequals_ascii(text::trim(upgrade->value), "websocket")) {
      throw Error::websocket("no \"Upgrade: websocket\" in the server's answer");
    }
    const auto* connection = head->find("connection");
    if (!connection || !http::has_token(connection->value, "upgrade")) {
      throw Error::websocket("no \"Connection: upgrade\" in the server's answer");
    }
    const auto* accept = head->find("sec-websocket-accept");
    if (!accept || text::trim(accept->value) != accept_key(key)) {
      throw Error::websocket("key mismatched in \"Sec-WebSocket-Accept\" header");
    }
    state->in = received.substr(head->size);
  } catch (const Error& e) {
    throw_handshake_failure(e);
  }
  state->conn = std::move(conn);
  return WebSocket(std::move(state));
}

namespace {

// The masking key as it falls from byte `at` of a payload on, twice over:
// the eight bytes of a word that starts there.
struct WideKey {
  unsigned char bytes[8];
  std::uint64_t word;
};

WideKey widen(const unsigned char key[4], std::size_t at) {
  WideKey k;
  for (std::size_t i = 0; i < 8; ++i) k.bytes[i] = key[(at + i) & 3];
  std::memcpy(&k.word, k.bytes, 8);
  return k;
}

// XORs the key over `n` bytes from `from` into `to` (the same bytes when
// masking in place), in one pass of eight-byte words (the compiler widens
// the loop further), then the tail byte by byte. Words are moved with
// memcpy: no pointer need be aligned.
void mask_copy(char* to, const char* from, std::size_t n, const WideKey& k) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, from + i, 8);
    w ^= k.word;
    std::memcpy(to + i, &w, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<char>(from[i] ^ k.bytes[i & 7]);
}

// A sending buffer larger than this is given back after its frames.
constexpr std::size_t kKeptOut = std::size_t{2} << 20;

// The masked head of a frame of `n` bytes into `head` (14 bytes at most),
// its mask last; the head's length.
std::size_t masked_head(unsigned char* head, int opcode, std::size_t n, const unsigned char mask[4]) {
  std::size_t h = 0;
  head[h++] = static_cast<unsigned char>(0x80 | opcode);
  if (n < 126) {
    head[h++] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<unsigned char>(n >> 8);
    head[h++] = static_cast<unsigned char>(n & 0xFF);
  } else {
    head[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      head[h++] = static_cast<unsigned char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
    }
  }
  std::memcpy(head + h, mask, 4);
  return h + 4;
}

}  // namespace

void apply_mask(std::span<char> bytes, const unsigned char key[4], std::size_t at) {
  mask_copy(bytes.data(), bytes.data(), bytes.size(), widen(key, at));
}

const unsigned char* WebSocket::next_mask_locked() {
  State& s = *state_;
  // Masks come from the kernel a batch at a time rather than a call each.
  if (s.mask_at + 4 > sizeof s.masks) {
    random_bytes(s.masks, sizeof s.masks);
    s.mask_at = 0;
  }
  const unsigned char* mask = s.masks + s.mask_at;
  s.mask_at += 4;
  return mask;
}

void WebSocket::append_frame_locked(int opcode, std::string_view payload) {
  State& s = *state_;
  const std::size_t n = payload.size();
  const unsigned char* mask = next_mask_locked();
  unsigned char head[14];
  const std::size_t h = masked_head(head, opcode, n, mask);
  const std::size_t at = s.out.size();
  // (Each resize_and_overwrite here gives back the size it was asked for:
  // g++ 12's hands the operation the capacity it allocated instead.)
  s.out.resize_and_overwrite(at + h + n, [&](char* p, std::size_t) {
    std::memcpy(p + at, head, h);
    mask_copy(p + at + h, payload.data(), n, widen(mask, 0));
    return at + h + n;
  });
}

void WebSocket::flush_frames_locked() {
  State& s = *state_;
  if (s.out.empty()) return;
  struct Clear {
    std::string& out;
    ~Clear() {
      out.clear();
      if (out.capacity() > kKeptOut) out.shrink_to_fit();
    }
  } clear{s.out};
  s.conn->write_all(s.out);
  s.conn->flush();
}

void WebSocket::send_frame_locked(int opcode, std::string_view payload) {
  append_frame_locked(opcode, payload);
  flush_frames_locked();
}

void WebSocket::send_binaries(std::span<const std::string_view> payloads) {
  std::lock_guard lock(state_->write_mu);
  if (state_->close_sent) throw Error::websocket("sending after closing is not allowed");
  for (std::string_view p : payloads) append_frame_locked(kBinary, p);
  flush_frames_locked();
}

void WebSocket::send_binaries_in_place(std::span<std::string> payloads) {
  std::lock_guard lock(state_->write_mu);
  State& s = *state_;
  if (s.close_sent) throw Error::websocket("sending after closing is not allowed");
  // The heads go into the sending buffer, sized first so that the views
  // into it stay put; each payload is masked where it lies.
  s.out.resize(payloads.size() * kHeadRoom);
  std::vector<std::string_view> pieces;
  pieces.reserve(payloads.size() * 2);
  std::size_t at = 0;
  for (std::string& p : payloads) {
    const unsigned char* mask = next_mask_locked();
    auto* head = reinterpret_cast<unsigned char*>(s.out.data() + at);
    const std::size_t h = masked_head(head, kBinary, p.size(), mask);
    apply_mask(p, mask);
    pieces.emplace_back(s.out.data() + at, h);
    pieces.emplace_back(p);
    at += h;
  }
  struct Clear {
    std::string& out;
    ~Clear() { out.clear(); }
  } clear{s.out};
  s.conn->write_all(pieces);
  s.conn->flush();
}

void WebSocket::send_binaries_in_room(std::span<const std::span<char>> payloads) {
  std::lock_guard lock(state_->write_mu);
  State& s = *state_;
  if (s.close_sent) throw Error::websocket("sending after closing is not allowed");
  std::vector<std::string_view> frames;
  frames.reserve(payloads.size());
  for (std::span<char> p : payloads) {
    const unsigned char* mask = next_mask_locked();
    unsigned char head[kHeadRoom];
    const std::size_t h = masked_head(head, kBinary, p.size(), mask);
    apply_mask(p, mask);
    std::memcpy(p.data() - h, head, h);
    frames.emplace_back(p.data() - h, h + p.size());
  }
  if (frames.size() == 1) {
    s.conn->write_all(frames[0]);
  } else {
    s.conn->write_all(std::span<const std::string_view>(frames));
  }
  s.conn->flush();
}

void WebSocket::send_frame(int opcode, std::string_view payload) {
  std::lock_guard lock(state_->write_mu);
  if (state_->close_sent) throw Error::websocket("sending after closing is not allowed");
  send_frame_locked(opcode, payload);
}

void WebSocket::send_text(std::string_view t) { send_frame(kText, t); }
void WebSocket::send_binary(std::string_view d) { send_frame(kBinary, d); }
void WebSocket::send_ping(std::string_view d) { send_frame(kPing, d.substr(0, 125)); }
void WebSocket::send_pong(std::string_view d) { send_frame(kPong, d.substr(0, 125)); }

void WebSocket::send_close(std::uint16_t code, std::string_view reason) {
  std::lock_guard lock(state_->write_mu);
  if (state_->close_sent) return;
  std::string payload;
  if (code != 1005) {
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    payload.append(reason.substr(0, 123));
  }
  send_frame_locked(kClose, payload);
  state_->close_sent = true;
}

void WebSocket::close(std::uint16_t code, std::string_view reason) {
  try {
    send_close(code, reason);
    // A peer that never answers must not hold the caller forever.
    if (!state_->close_received) state_->conn->set_timeout(kCloseWait);
    while (!state_->close_received) {
      if (read_message().type == MessageType::Close) break;
    }
  } catch (const Error&) {
    // the peer went first; the socket is shut down all the same
  }
  state_->conn->shutdown();
}

namespace {

// The head of the frame at the front of `b`: its size with the extended
// length and its payload length; nothing until those bytes are in.
struct FrameHead {
  std::size_t header = 2;
  std::uint64_t len = 0;
};

std::optional<FrameHead> frame_head(const unsigned char* b, std::size_t have) {
  if (have < 2) return std::nullopt;
  FrameHead h;
  h.len = b[1] & 0x7F;
  if (h.len == 126) {
    h.header = 4;
    if (have < h.header) return std::nullopt;
    h.len = (std::uint64_t{b[2]} << 8) | b[3];
  } else if (h.len == 127) {
    h.header = 10;
    if (have < h.header) return std::nullopt;
    h.len = 0;
    for (int i = 0; i < 8; ++i) h.len = (h.len << 8) | b[2 + i];
  }
  return h;
}

}  // namespace

void WebSocket::fill_buffer(std::size_t want) {
  State& s = *state_;
  // What is left of the buffer moves to its front once, and the socket is
  // read straight into it.
  if (s.in_at > 0) {
    s.in.erase(0, s.in_at);
    s.in_at = 0;
  }
  const std::size_t old = s.in.size();
  std::size_t n = 0;
  // Grown without filling: the read overwrites what it gets, and the rest
  // is cut off again.
  s.in.resize_and_overwrite(old + want, [&](char*, std::size_t) { return old + want; });
  try {
    n = s.conn->read(s.in.data() + old, want);
  } catch (...) {
    s.in.resize(old);
    throw;
  }
  s.in.resize(old + n);
  if (n == 0) throw Error::websocket("connection reset without closing handshake");
}

namespace {

// Writes the bytes to `out`, waiting while a non-blocking descriptor is
// full; false when it does not take them all.
bool write_out(int out, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(out, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pf {out, POLLOUT, 0};
      if (::poll(&pf, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK);
}

}  // namespace

void WebSocket::move_payload(int out) {
  State& s = *state_;
  bool splice_here = s.conn->plain() && !s.conn->pending();
  while (s.sink_rest > 0) {
    if (splice_here && s.sink_ok) {
      ssize_t n = ::splice(fd(), nullptr, out, nullptr, s.sink_rest, SPLICE_F_MOVE);
      if (n > 0) {
        s.sink_rest -= static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) throw Error::websocket("connection reset without closing handshake");
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // A non-blocking pipe makes the kernel read the socket without
        // waiting too, so such a pipe is written through the buffer. Into a
        // blocking one the socket's read time limit expired: the next read
        // carries on with the rest.
        if (non_blocking(out)) {
          splice_here = false;
          continue;
        }
        throw Error::io(error::IoError::from_errno(err));
      }
      if (err == EINVAL || err == ENOSYS) {
        splice_here = false;  // not a pipe: through the buffer below
      } else {
        // The pipe is gone (or refuses): the rest of the payload is read and
        // dropped, and a failing socket shows itself on that read.
        s.sink_ok = false;
      }
      continue;
    }
    // Through the buffer, empty while a payload is moved: its part already
    // received went first.
    const std::size_t want = std::min(s.sink_rest, kReadAhead);
    s.in.resize_and_overwrite(want, [&](char*, std::size_t) { return want; });
    std::size_t n = 0;
    try {
      n = s.conn->read(s.in.data(), want);
    } catch (...) {
      s.in.clear();
      throw;
    }
    if (n == 0) {
      s.in.clear();
      throw Error::websocket("connection reset without closing handshake");
    }
    if (s.sink_ok) s.sink_ok = write_out(out, s.in.data(), n);
    s.in.clear();
    s.sink_rest -= n;
  }
}

Message WebSocket::read_message_to(int out, std::mutex* out_mu) {
  State& s = *state_;
  if (s.close_received) throw Error::websocket("the connection is closed");
  auto hold = [&] { return out_mu ? std::unique_lock<std::mutex>(*out_mu) : std::unique_lock<std::mutex>(); };
  if (s.sink_rest > 0) {
    // A payload a time limit stopped.
    auto lock = hold();
    move_payload(out);
    return Message{MessageType::Binary, {}, 0, {}};
  }
  for (;;) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.in.data() + s.in_at);
    const std::size_t have = s.in.size() - s.in_at;
    if (s.direct_opcode >= 0 || s.fragment_opcode >= 0) break;
    auto h = frame_head(b, have);
    if (!h) {
      fill_buffer(s.large_last ? kHeadRead : kReadAhead);
      continue;
    }
    // A whole binary message in one frame goes straight on: the part of it
    // received already, then the rest from the socket. Everything else is
    // read_message's.
    if (b[0] != (0x80 | kBinary) || (b[1] & 0x80) || h->len > kMaxFrame) break;
    const auto len = static_cast<std::size_t>(h->len);
    const std::size_t part = std::min(have - h->header, len);
    s.large_last = len >= kDirectRead;
    s.sink_rest = len - part;
    s.sink_ok = true;
    auto lock = hold();
    if (part > 0) s.sink_ok = write_out(out, reinterpret_cast<const char*>(b) + h->header, part);
    s.in_at += h->header + part;
    if (s.in_at == s.in.size()) {
      s.in.clear();
      s.in_at = 0;
    }
    move_payload(out);
    return Message{MessageType::Binary, {}, 0, {}};
  }
  Message m = read_message();
  if (m.type == MessageType::Binary) {
    auto lock = hold();
    write_out(out, m.data.data(), m.data.size());
    m.data = std::string();
  }
  return m;
}

bool WebSocket::buffered() const {
  const State& s = *state_;
  if (s.conn->pending()) return true;
  const auto* b = reinterpret_cast<const unsigned char*>(s.in.data() + s.in_at);
  const std::size_t have = s.in.size() - s.in_at;
  auto h = frame_head(b, have);
  if (!h) return false;
  // A frame read_message refuses is also something to read.
  if ((b[1] & 0x80) || h->len > kMaxFrame) return true;
  return have - h->header >= h->len;
}

Message WebSocket::read_message() {
  State& s = *state_;
  if (s.close_received) throw Error::websocket("the connection is closed");
  if (s.sink_rest > 0) {
    // The rest of a payload read_message_to was moving when a time limit
    // stopped it: it is nobody's now.
    s.sink_ok = false;
    move_payload(-1);
  }
  for (;;) {
    if (s.direct_opcode >= 0) {
      // A time limit that expires here leaves what came of the payload.
      const std::size_t n = s.conn->read(s.direct.data() + s.direct_got, s.direct.size() - s.direct_got);
      if (n == 0) throw Error::websocket("connection reset without closing handshake");
      s.direct_got += n;
      if (s.direct_got < s.direct.size()) continue;
      Message m;
      m.type = s.direct_opcode == kText ? MessageType::Text : MessageType::Binary;
      m.data = std::move(s.direct);
      s.direct = std::string();
      s.direct_got = 0;
      s.direct_opcode = -1;
      s.large_last = true;
      if (m.type == MessageType::Text && !text::is_utf8(m.data)) {
        throw Error::websocket("invalid UTF-8 in a text message");
      }
      return m;
    }
    // One whole frame at the front of the buffer, if it is there.
    const auto* b = reinterpret_cast<const unsigned char*>(s.in.data() + s.in_at);
    std::size_t have = s.in.size() - s.in_at;
    std::size_t header = 2;
    std::uint64_t len = 0;
    bool whole = false;
    if (have >= 2 && (b[1] & 0x80)) throw Error::websocket("received a masked frame from the server");
    if (auto h = frame_head(b, have)) {
      header = h->header;
      len = h->len;
      if (len > kMaxFrame) throw Error::websocket("frame too large");
      whole = have - header >= len;
    }
    if (!whole && have >= header && (b[0] & 0x80) && !(b[0] & 0x70) && s.fragment_opcode < 0 &&
        ((b[0] & 0x0F) == kText || (b[0] & 0x0F) == kBinary) && len >= kDirectRead) {
      // A large unfragmented message: its payload is read straight into
      // place rather than through the buffer.
      const auto n = static_cast<std::size_t>(len);
      const std::size_t part = have - header;
      s.direct.resize_and_overwrite(n, [&](char* p, std::size_t) {
        std::memcpy(p, b + header, part);
        return n;
      });
      s.direct_got = part;
      s.direct_opcode = b[0] & 0x0F;
      s.in.clear();
      s.in_at = 0;
      continue;
    }
    if (!whole) {
      // A whole frame's worth where it can; after a large frame only the
      // next one's head, so that its payload is read straight into place.
      std::size_t want = have == 0 && s.large_last ? kHeadRead : kReadAhead;
      if (have >= header && header + len > have) want = std::max<std::size_t>(want, header + len - have);
      fill_buffer(want);
      continue;
    }
    bool fin = b[0] & 0x80;
    if (b[0] & 0x70) throw Error::websocket("reserved bits are non-zero");
    int opcode = b[0] & 0x0F;
    std::string payload(reinterpret_cast<const char*>(b) + header, static_cast<std::size_t>(len));
    s.in_at += header + static_cast<std::size_t>(len);
    if (s.in_at == s.in.size()) {
      s.in.clear();
      s.in_at = 0;
    }

    switch (opcode) {
      case kPing:
      case kPong:
      case kClose:
        if (!fin) throw Error::websocket("fragmented control frame");
        if (len > 125) throw Error::websocket("control frame too big");
        break;
      case kContinuation:
      case kText:
      case kBinary:
        s.large_last = len >= kDirectRead;
        break;
      default:
        throw Error::websocket(fmt::format("unknown opcode {}", opcode));
    }

    if (opcode == kPing) {
      std::lock_guard lock(s.write_mu);
      if (!s.close_sent) send_frame_locked(kPong, payload);
      continue;
    }
    if (opcode == kPong) continue;
    if (opcode == kClose) {
      Message m;
      m.type = MessageType::Close;
      if (payload.size() == 1) throw Error::websocket("invalid close frame");
      if (payload.size() >= 2) {
        m.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                  static_cast<unsigned char>(payload[1]));
        m.close_reason = payload.substr(2);
        if (!text::is_utf8(m.close_reason))
          throw Error::websocket("invalid UTF-8 in a close reason");
      } else {
        m.close_code = 1005;
      }
      s.close_received = true;
      {
        std::lock_guard lock(s.write_mu);
        if (!s.close_sent) {
          std::string reply;
          if (m.close_code != 1005) reply = payload.substr(0, 2);
          send_frame_locked(kClose, reply);
          s.close_sent = true;
        }
      }
      return m;
    }
    if (opcode == kContinuation) {
      if (s.fragment_opcode < 0) throw Error::websocket("continuation frame without a start");
    } else {
      if (s.fragment_opcode >= 0) throw Error::websocket("expected a continuation frame");
      s.fragment_opcode = opcode;
    }
    if (s.fragments.size() + payload.size() > kMaxMessage) {
      throw Error::websocket("message too large");
    }
    if (!fin) {
      s.fragments += payload;
      continue;
    }
    Message m;
    m.type = s.fragment_opcode == kText ? MessageType::Text : MessageType::Binary;
    // An unfragmented message is its one payload, not copied again.
    if (s.fragments.empty()) {
      m.data = std::move(payload);
    } else {
      s.fragments += payload;
      m.data = std::move(s.fragments);
    }
    s.fragments.clear();
    s.fragment_opcode = -1;
    if (m.type == MessageType::Text && !text::is_utf8(m.data)) {
      throw Error::websocket("invalid UTF-8 in a text message");
    }
    return m;
  }
}

}  // namespace kyv_core::client::websocket

namespace kyv_core::client {

namespace {

using error::Error;

// A step of a handshake with incusd, its failure naming the resource shown.
template <class Step>
auto handshake_step(std::string_view shown, Step step) {
  try {
    return step();
  } catch (const Error& e) {
    const auto* w = e.get<error::WebSocket>();
    throw Error::websocket(fmt::format("handshake for {}: {}", shown, w ? w->text : e.message()));
  }
}

websocket::WebSocket handshake(fd::UniqueFd fd, std::string_view resource, std::string_view shown) {
  return handshake_step(shown, [&] { return websocket::WebSocket::connect(std::move(fd), "incus", resource); });
}

}  // namespace

websocket::WebSocket Client::events_websocket(std::string_view query) const {
  fd::UniqueFd fd = open(request_timeout);
  auto ws = handshake(std::move(fd), fmt::format("/1.0/events?{}", query), "/1.0/events");
  // A read that finds nothing within 5s fails, so the reader can look up.
  socket::set_receive_limit(ws.fd(), std::chrono::seconds(5));
  socket::set_send_limit(ws.fd(), request_timeout);
  return ws;
}

websocket::WebSocket Client::websocket(std::string_view operation, std::string_view secret) const {
  const std::string one[] = {std::string(secret)};
  return std::move(websockets(operation, one).front());
}

std::vector<websocket::WebSocket> Client::websockets(std::string_view operation,
                                                     std::span<const std::string> secrets) const {
  using websocket::WebSocket;
  // Every request goes out before the first answer is read, so that the
  // server answers them side by side rather than one round trip each.
  std::vector<WebSocket::Opening> opening;
  opening.reserve(secrets.size());
  for (const std::string& secret : secrets) {
    std::string path = with_project(fmt::format("{}/websocket?secret={}", operation, encode_query(secret)));
    fd::UniqueFd fd = open(request_timeout);
    opening.push_back(
        handshake_step(operation, [&] { return WebSocket::send_connect(std::move(fd), "incus", path); }));
  }
  std::vector<WebSocket> out;
  out.reserve(secrets.size());
  for (WebSocket::Opening& o : opening) {
    out.push_back(handshake_step(operation, [&] { return WebSocket::finish_connect(std::move(o)); }));
    // Reads wait as long as the command runs.
    socket::set_receive_limit(out.back().fd(), Duration::zero());
    socket::set_send_limit(out.back().fd(), request_timeout);
  }
  return out;
}

fd::UniqueFd Client::upgrade(std::string_view path, std::string_view protocol,
                             Duration deadline) const {
  std::string full = with_project(path);
  fd::UniqueFd fd = open(deadline);
  socket::write_all(fd.get(),
                    fmt::format("GET {} HTTP/1.1\r\nHost: incus\r\nUser-Agent: {}\r\nUpgrade: "
                                "{}\r\nConnection: Upgrade\r\n\r\n",
                                full, kUserAgent, protocol));
  // One byte at a time: what follows the head belongs to the protocol.
  std::string head;
  for (;;) {
    char c;
    if (socket::receive(fd.get(), &c, 1) == 0) {
      throw Error::protocol(fmt::format("no answer to the upgrade of {}", full));
    }
    head += c;
    if (head.ends_with("\r\n\r\n")) break;
    if (head.size() >= 16385) {
      throw Error::protocol(fmt::format("no answer to the upgrade of {}", full));
    }
  }
  std::string shown = text::lossy_utf8(head);
  std::string_view words = shown;
  auto next_word = [&]() -> std::string_view {
    std::size_t i = 0;
    while (i < words.size() && std::isspace(static_cast<unsigned char>(words[i]))) ++i;
    std::size_t j = i;
    while (j < words.size() && !std::isspace(static_cast<unsigned char>(words[j]))) ++j;
    auto w = words.substr(i, j - i);
    words.remove_prefix(j);
    return w;
  };
  next_word();
  std::string_view code = next_word();
  if (code == "101") return fd;
  std::uint16_t status = 0;
  if (auto n = http::parse_count(code); n && *n <= 0xFFFF) {
    status = static_cast<std::uint16_t>(*n);
  }
  std::string_view line = std::string_view(shown).substr(0, shown.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  throw Error(error::Api{"GET", full, status, std::string(line)});
}

}  // namespace kyv_core::client
