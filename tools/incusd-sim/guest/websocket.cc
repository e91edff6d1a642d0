#include "guest/websocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace incusd_sim::guest {

std::string websocket_accept(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string websocket_handshake_response(std::string_view key) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      websocket_accept(key));
}

namespace {

constexpr std::size_t kReadAhead = 256 * 1024;

// The frame head for a payload of n bytes, into h; its length.
std::size_t frame_head(unsigned char* h, std::uint8_t opcode, std::size_t n) {
  h[0] = static_cast<unsigned char>(0x80 | opcode);
  if (n < 126) {
    h[1] = static_cast<unsigned char>(n);
    return 2;
  }
  if (n <= 0xffff) {
    h[1] = 126;
    h[2] = static_cast<unsigned char>(n >> 8);
    h[3] = static_cast<unsigned char>(n & 0xff);
    return 4;
  }
  h[1] = 127;
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>((std::uint64_t{n} >> (8 * (7 - i))) & 0xff);
  return 10;
}

}  // namespace

bool WebSocket::read_exact(char* buf, std::size_t n) {
  const std::size_t have = std::min(n, in_.size() - in_at_);
  std::memcpy(buf, in_.data() + in_at_, have);
  in_at_ += have;
  buf += have;
  n -= have;
  if (in_at_ == in_.size()) {
    in_.clear();
    in_at_ = 0;
  }
  while (n > 0) {
    // A large rest goes straight to its place; a small one fills the
    // buffer with what follows it as well.
    const bool direct = n >= kReadAhead / 4;
    // (resize_and_overwrite gives back the size asked for: g++ 12's hands
    // the operation the capacity it allocated instead.)
    if (!direct) in_.resize_and_overwrite(kReadAhead, [](char*, std::size_t) { return kReadAhead; });
    char* into = direct ? buf : in_.data();
    const std::size_t want = direct ? n : kReadAhead;
    ssize_t r = ::read(fd_.get(), into, want);
    if (r < 0 && errno == EINTR) {
      in_.clear();
      continue;
    }
    if (r <= 0) {
      in_.clear();
      return false;
    }
    auto got = static_cast<std::size_t>(r);
    if (direct) {
      buf += got;
      n -= got;
      continue;
    }
    in_.resize(got);
    const std::size_t take = std::min(n, got);
    std::memcpy(buf, in_.data(), take);
    buf += take;
    n -= take;
    in_at_ = take;
    if (in_at_ == in_.size()) {
      in_.clear();
      in_at_ = 0;
    }
  }
  return true;
}

void apply_mask(char* p, std::size_t n, const unsigned char key[4], std::size_t phase) {
  // The key turned to start at `phase`, then widened: every word of the
  // payload takes the same eight bytes of it.
  unsigned char turned[4];
  for (std::size_t j = 0; j < 4; ++j) turned[j] = key[(j + phase) & 3];
  std::uint32_t k32;
  std::memcpy(&k32, turned, 4);
  const std::uint64_t k64 = (std::uint64_t{k32} << 32) | k32;
  // Two sixteen-byte words a step; the compiler's vectors keep it portable.
  using Word = std::uint64_t __attribute__((vector_size(16)));
  const Word kw = {k64, k64};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Word a, b;
    std::memcpy(&a, p + i, 16);
    std::memcpy(&b, p + i + 16, 16);
    a ^= kw;
    b ^= kw;
    std::memcpy(p + i, &a, 16);
    std::memcpy(p + i + 16, &b, 16);
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ turned[i & 3]);
}

namespace {

// The status a close frame's payload carries, 1000 when it carries none:
// the close sent back echoes it.
std::uint16_t close_code(std::string_view payload) {
  if (payload.size() < 2) return 1000;
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                    static_cast<unsigned char>(payload[1]));
}

}  // namespace

std::optional<WebSocket::Message> WebSocket::read() {
  std::string message;
  std::optional<Type> type;
  for (;;) {
    unsigned char h[2];
    if (!read_exact(reinterpret_cast<char*>(h), 2)) return std::nullopt;
    const bool fin = h[0] & 0x80;
    const std::uint8_t opcode = h[0] & 0x0f;
    // Clients mask every frame; reserved bits are never used here.
    if (!(h[1] & 0x80) || (h[0] & 0x70)) return std::nullopt;
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char b[2];
      if (!read_exact(reinterpret_cast<char*>(b), 2)) return std::nullopt;
      len = (std::uint64_t{b[0]} << 8) | b[1];
    } else if (len == 127) {
      unsigned char b[8];
      if (!read_exact(reinterpret_cast<char*>(b), 8)) return std::nullopt;
      len = 0;
      for (unsigned char c : b) len = (len << 8) | c;
    }
    if (len > kMaxMessage || message.size() + len > kMaxMessage) return std::nullopt;
    unsigned char mask[4];
    if (!read_exact(reinterpret_cast<char*>(mask), 4)) return std::nullopt;

    if (opcode < 0x8) {
      if (opcode == 0x0) {
        if (!type) return std::nullopt;  // continuation of nothing
      } else if (opcode == 0x1 || opcode == 0x2) {
        if (type) return std::nullopt;  // a new message inside a fragmented one
        type = opcode == 0x1 ? Type::Text : Type::Binary;
      } else {
        return std::nullopt;
      }
      // Data goes straight into the message and is unmasked where it lies.
      const std::size_t at = message.size();
      const std::size_t grown = at + static_cast<std::size_t>(len);
      message.resize_and_overwrite(grown, [grown](char*, std::size_t) { return grown; });
      if (len > 0 && !read_exact(message.data() + at, static_cast<std::size_t>(len))) return std::nullopt;
      apply_mask(message.data() + at, static_cast<std::size_t>(len), mask);
      if (fin) return Message{*type, std::move(message)};
      continue;
    }
    std::string payload(static_cast<std::size_t>(len), '\0');
    if (len > 0 && !read_exact(payload.data(), payload.size())) return std::nullopt;
    apply_mask(payload.data(), payload.size(), mask);

    {
      if (!fin || len > 125) return std::nullopt;
      if (opcode == 0x8) {
        send_close(close_code(payload));
        return Message{Type::Close, std::move(payload)};
      }
      if (opcode == 0x9 && !send(0xA, payload)) return std::nullopt;
      continue;  // pong or ping
    }
  }
}

namespace {

// How much one read of read_binary_to asks for: half a core's second-level
// cache, so that the bytes are still there when they are unmasked and
// again when they are written on to the command (a whole socket's worth,
// 1 MiB, went to the third level between the passes, and the command's
// reads waited longer on the pipe).
constexpr std::size_t kStreamRead = 256 * 1024;

// Writes the pieces in order; false when a write fails.
bool write_pieces(int fd, std::vector<iovec>& pieces) {
  std::size_t at = 0;
  while (at < pieces.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(pieces.size() - at, IOV_MAX));
    ssize_t w = ::writev(fd, pieces.data() + at, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto left = static_cast<std::size_t>(w);
    while (at < pieces.size() && left >= pieces[at].iov_len) left -= pieces[at++].iov_len;
    if (at < pieces.size()) {
      pieces[at].iov_base = static_cast<char*>(pieces[at].iov_base) + left;
      pieces[at].iov_len -= left;
    }
  }
  pieces.clear();
  return true;
}

}  // namespace

std::optional<WebSocket::Message> WebSocket::read_binary_to(int& out) {
  std::vector<iovec> pieces;
  std::optional<Message> done;  // the message that ends the call
  bool broken = false;
  auto flush = [&] {
    if (out >= 0 && !pieces.empty() && !write_pieces(out, pieces)) out = -1;
    pieces.clear();
  };
  for (;;) {
    char* b = in_.data();
    std::size_t at = in_at_;
    const std::size_t end = in_.size();
    while (at < end && !done && !broken) {
      if (rest_ > 0) {
        // Payload of the frame under way: unmasked where it lies.
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(rest_, end - at));
        apply_mask(b + at, k, rest_mask_, rest_phase_);
        rest_phase_ = (rest_phase_ + k) & 3;
        if (*under_way_ == Type::Text) {
          text_.append(b + at, k);
        } else if (out >= 0) {
          pieces.push_back({b + at, k});
          if (pieces.size() == IOV_MAX) flush();
        }
        at += k;
        rest_ -= k;
        if (rest_ == 0 && rest_fin_) {
          if (*under_way_ == Type::Text) done = Message{Type::Text, std::move(text_)};
          under_way_.reset();
        }
        continue;
      }
      const auto* h = reinterpret_cast<const unsigned char*>(b + at);
      const std::size_t have = end - at;
      if (have < 2) break;
      const bool fin = h[0] & 0x80;
      const std::uint8_t opcode = h[0] & 0x0f;
      if (!(h[1] & 0x80) || (h[0] & 0x70)) {
        broken = true;
        break;
      }
      std::size_t head = 2;
      std::uint64_t len = h[1] & 0x7f;
      if (len == 126) head += 2;
      if (len == 127) head += 8;
      if (have < head + 4) break;
      if (len == 126) {
        len = (std::uint64_t{h[2]} << 8) | h[3];
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
      }
      const unsigned char* mask = h + head;
      head += 4;
      if (len > kMaxMessage) {
        broken = true;
        break;
      }
      if (opcode >= 0x8) {
        if (!fin || len > 125 || (opcode != 0x8 && opcode != 0x9 && opcode != 0xA)) {
          broken = true;
          break;
        }
        if (have < head + len) break;  // a control frame is taken whole
        std::string payload(b + at + head, static_cast<std::size_t>(len));
        apply_mask(payload.data(), payload.size(), mask);
        at += head + static_cast<std::size_t>(len);
        if (opcode == 0x8) {
          // What came before the close still goes out first.
          flush();
          send_close(close_code(payload));
          done = Message{Type::Close, std::move(payload)};
        } else if (opcode == 0x9 && !send(0xA, payload)) {
          broken = true;
        }
        continue;
      }
      if (opcode == 0x0) {
        if (!under_way_) broken = true;  // continuation of nothing
      } else if (opcode == 0x1 || opcode == 0x2) {
        if (under_way_) broken = true;  // a new message inside a fragmented one
        under_way_ = opcode == 0x1 ? Type::Text : Type::Binary;
        under_way_size_ = 0;
        text_.clear();
      } else {
        broken = true;
      }
      if (broken) break;
      under_way_size_ += len;
      if (under_way_size_ > kMaxMessage) {
        broken = true;
        break;
      }
      std::memcpy(rest_mask_, mask, 4);
      rest_phase_ = 0;
      rest_ = len;
      rest_fin_ = fin;
      at += head;
      if (len == 0 && fin) {
        if (*under_way_ == Type::Text) done = Message{Type::Text, std::move(text_)};
        under_way_.reset();
      }
    }
    in_at_ = at;
    // The pieces point into the buffer: written before it changes.
    flush();
    if (broken) return std::nullopt;
    if (done) return done;
    // The rest is the start of a frame head or of a control frame: moved to
    // the front, and the connection read behind it.
    const std::size_t keep = in_.size() - in_at_;
    if (keep > 0 && in_at_ > 0) std::memmove(in_.data(), in_.data() + in_at_, keep);
    in_at_ = 0;
    in_.resize_and_overwrite(kStreamRead, [](char*, std::size_t) { return kStreamRead; });
    ssize_t r;
    do {
      r = ::read(fd_.get(), in_.data() + keep, kStreamRead - keep);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      in_.clear();
      return std::nullopt;
    }
    in_.resize(keep + static_cast<std::size_t>(r));
  }
}

bool WebSocket::send(std::uint8_t opcode, std::string_view data) {
  unsigned char head[10];
  const std::size_t head_len = frame_head(head, opcode, data.size());
  // The head and the payload go out together, the payload never copied.
  std::lock_guard lock(write_mu_);
  if (close_sent_ || !fd_) return false;
  if (opcode == 0x8) close_sent_ = true;
  iovec iov[2] = {{head, head_len}, {const_cast<char*>(data.data()), data.size()}};
  int at = 0;
  while (at < 2) {
    msghdr msg{};
    msg.msg_iov = iov + at;
    msg.msg_iovlen = static_cast<std::size_t>(2 - at);
    ssize_t w = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    auto left = static_cast<std::size_t>(w);
    while (at < 2 && left >= iov[at].iov_len) {
      left -= iov[at].iov_len;
      ++at;
    }
    if (at < 2) {
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  return true;
}

bool WebSocket::send_binary_from_pipe(int pipe, std::size_t n) {
  unsigned char head[10];
  const std::size_t head_len = frame_head(head, 0x2, n);
  std::lock_guard lock(write_mu_);
  if (close_sent_ || !fd_) return false;
  for (std::size_t off = 0; off < head_len;) {
    ssize_t w = ::send(fd_.get(), head + off, head_len - off, MSG_NOSIGNAL | MSG_MORE);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  while (n > 0) {
    ssize_t w = ::splice(pipe, nullptr, fd_.get(), nullptr, n, SPLICE_F_MOVE);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // no splice here: copied below
    if (w <= 0) return false;
    n -= static_cast<std::size_t>(w);
  }
  char buf[65536];
  while (n > 0) {
    ssize_t r = ::read(pipe, buf, std::min(n, sizeof buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const auto got = static_cast<std::size_t>(r);
    for (std::size_t off = 0; off < got;) {
      ssize_t w = ::send(fd_.get(), buf + off, got - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    n -= got;
  }
  return true;
}

bool WebSocket::send_close(std::uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return send(0x8, std::string_view(payload, 2));
}

bool WebSocket::close_sent() const {
  std::lock_guard lock(write_mu_);
  return close_sent_;
}

void WebSocket::shutdown() {
  std::lock_guard lock(write_mu_);
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  close_sent_ = true;
}

}  // namespace incusd_sim::guest
