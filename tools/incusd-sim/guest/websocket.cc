#include "guest/websocket.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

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

bool WebSocket::read_exact(char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd_.get(), buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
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
      message.resize(at + static_cast<std::size_t>(len));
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
  std::string frame;
  frame.reserve(10);
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (data.size() < 126) {
    frame.push_back(static_cast<char>(data.size()));
  } else if (data.size() <= 0xffff) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(data.size() >> 8));
    frame.push_back(static_cast<char>(data.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((std::uint64_t{data.size()} >> (8 * i)) & 0xff));
  }
  // The head and the payload go out together, the payload never copied.
  std::lock_guard lock(write_mu_);
  if (close_sent_ || !fd_) return false;
  if (opcode == 0x8) close_sent_ = true;
  iovec iov[2] = {{frame.data(), frame.size()}, {const_cast<char*>(data.data()), data.size()}};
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
