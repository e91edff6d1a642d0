// A minimal websocket client for the simulator's tests: masked frames,
// frame by frame reading, and the handshake over a unix socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "kyv_core/fd.h"

namespace kyv_test {

// Frames go out and come back over one owned descriptor, with blocking calls and no threads. A
// test usually calls open, which connects, upgrades the connection and wraps the descriptor, then
// sends frames and reads them one at a time or drains them up to a close. The handshake helpers
// are static because they run before any client object exists. A lost connection shows as false or
// an empty optional, while a failed connect or handshake, or a masked incoming frame, throws.
class WsClient {
 public:
  enum Op : std::uint8_t { Cont = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
  struct Frame {
    std::uint8_t op;
    bool fin;
    std::string data;
  };

  explicit WsClient(kyv_core::fd::UniqueFd fd) : fd_(std::move(fd)) {}

  static kyv_core::fd::UniqueFd connect_unix(const std::filesystem::path& sock) {
    kyv_core::fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect " + sock.string() + ": " + std::strerror(errno));
    }
    return fd;
  }

  // Sends a request head and reads the answer's head, byte by byte so that
  // nothing after it is taken. Gives the head.
  static std::string exchange_head(int fd, const std::string& head) {
    write_all(fd, head);
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n")) {
      ssize_t n = ::read(fd, &c, 1);
      // At the end of the stream or on an error the partial head is given back, so the caller must
      // check it, as open does.
      if (n <= 0) break;
      got.push_back(c);
    }
    return got;
  }

  // The websocket handshake for target on a unix socket; throws unless 101.
  static WsClient open(const std::filesystem::path& sock, const std::string& target) {
    auto fd = connect_unix(sock);
    std::string head = exchange_head(
        fd.get(), "GET " + target +
                      " HTTP/1.1\r\nHost: incus\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // The request key is fixed, so the accept value derived from it is a constant too; change one
    // and the other must follow.
    if (head.find(" 101 ") == std::string::npos ||
        head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) {
      throw std::runtime_error("handshake for " + target + ": " + head);
    }
    return WsClient(std::move(fd));
  }

  // False when the connection is gone.
  bool send(std::uint8_t op, const std::string& data, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
    // The length takes the shortest form: 125 fits the second byte, 300 becomes 126 then 01 2c,
    // and 65536 becomes 127 then eight bytes, high byte first. The 0x80 marks the frame as masked,
    // as the protocol demands of clients.
    if (data.size() < 126) {
      f.push_back(static_cast<char>(0x80 | data.size()));
    } else if (data.size() <= 0xffff) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(data.size() >> 8));
      f.push_back(static_cast<char>(data.size() & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((std::uint64_t{data.size()} >> (8 * i)) & 0xff));
    }
    unsigned char mask[4];
    for (auto& m : mask) m = static_cast<unsigned char>(rng_());
    f.append(reinterpret_cast<char*>(mask), 4);
    for (std::size_t i = 0; i < data.size(); ++i) f.push_back(static_cast<char>(data[i] ^ mask[i % 4]));
    return write_all(fd_.get(), f);
  }
  bool binary(const std::string& d) { return send(Binary, d); }
  bool text(const std::string& d) { return send(Text, d); }
  // The bytes 03 e8 are status 1000, a normal closure.
  bool close() { return send(Close, std::string("\x03\xe8", 2)); }

  // The next frame; nothing at the end of the connection.
  std::optional<Frame> read() {
    unsigned char h[2];
    if (!read_exact(h, 2)) return std::nullopt;
    std::uint64_t len = h[1] & 0x7f;
    if (h[1] & 0x80) throw std::runtime_error("a server frame is masked");
    if (len == 126) {
      unsigned char b[2];
      if (!read_exact(b, 2)) return std::nullopt;
      len = (std::uint64_t{b[0]} << 8) | b[1];
    } else if (len == 127) {
      unsigned char b[8];
      if (!read_exact(b, 8)) return std::nullopt;
      len = 0;
      for (unsigned char c : b) len = (len << 8) | c;
    }
    std::string data(len, '\0');
    if (len && !read_exact(reinterpret_cast<unsigned char*>(data.data()), len)) return std::nullopt;
    return Frame{static_cast<std::uint8_t>(h[0] & 0x0f), (h[0] & 0x80) != 0, std::move(data)};
  }

  // Binary payloads up to the first close frame (which is answered).
  // Gives the data; sets closed when a close frame came.
  std::string read_until_close(bool* closed = nullptr) {
    std::string out;
    if (closed) *closed = false;
    while (auto f = read()) {
      if (f->op == Binary || f->op == Cont) out += f->data;
      if (f->op == Close) {
        if (closed) *closed = true;
        close();
        break;
      }
    }
    return out;
  }

  int fd() const { return fd_.get(); }

 private:
  static bool write_all(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t n = s.size();
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could kill
      // the test process. A short send advances p and goes round again.
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool read_exact(unsigned char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_.get(), p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  kyv_core::fd::UniqueFd fd_;
  // The fixed seed gives each new client the same sequence of masks, so runs repeat.
  std::minstd_rand rng_{42};
};

}  // namespace kyv_test
