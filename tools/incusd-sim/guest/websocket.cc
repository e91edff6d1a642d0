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
#include <cstring>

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

namespace {

// XORs the client's mask over a payload in place, eight bytes at a time.
void unmask(char* p, std::size_t n, const unsigned char mask[4]) {
  std::uint32_t m32;
  std::memcpy(&m32, mask, 4);
  const std::uint64_t m64 = (std::uint64_t{m32} << 32) | m32;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= m64;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[i & 3]);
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
      unmask(message.data() + at, static_cast<std::size_t>(len), mask);
      if (fin) return Message{*type, std::move(message)};
      continue;
    }
    std::string payload(static_cast<std::size_t>(len), '\0');
    if (len > 0 && !read_exact(payload.data(), payload.size())) return std::nullopt;
    unmask(payload.data(), payload.size(), mask);

    {
      if (!fin || len > 125) return std::nullopt;
      if (opcode == 0x8) {
        send_close(payload.size() >= 2
                       ? static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                    static_cast<unsigned char>(payload[1]))
                       : 1000);
        return Message{Type::Close, std::move(payload)};
      }
      if (opcode == 0x9 && !send(0xA, payload)) return std::nullopt;
      continue;  // pong or ping
    }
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
