// Raw SFTP version 3 packets for the simulator's tests: the requests the
// system's client makes (INIT, STAT, SETSTAT) and their replies.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kyv_test::sftp {

inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline std::uint32_t get32(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) throw std::runtime_error("short sftp packet");
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct Packet {
  std::uint8_t type;
  std::string payload;
};

inline void send_packet(int fd, std::uint8_t type, const std::string& payload) {
  std::string p;
  put32(p, static_cast<std::uint32_t>(payload.size() + 1));
  p.push_back(static_cast<char>(type));
  p += payload;
  if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.size())) {
    throw std::runtime_error("sftp send");
  }
}

inline bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline std::optional<Packet> recv_packet(int fd) {
  std::string len(4, '\0');
  if (!read_exact(fd, len.data(), 4)) return std::nullopt;
  std::uint32_t n = get32(len, 0);
  if (n == 0 || n > (1u << 20)) throw std::runtime_error("bad sftp length");
  std::string body(n, '\0');
  if (!read_exact(fd, body.data(), n)) return std::nullopt;
  return Packet{static_cast<std::uint8_t>(body[0]), body.substr(1)};
}

// A synchronous client: INIT on construction, then one request at a time.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {
    std::string v;
    put32(v, 3);
    send_packet(fd_, 1, v);
    auto p = recv_packet(fd_);
    if (!p || p->type != 2) throw std::runtime_error("no sftp VERSION");
  }

  struct Stat {
    std::uint32_t uid, gid, mode;
  };

  // Nothing when the path does not exist.
  std::optional<Stat> stat(const std::string& path) {
    auto p = request(17, path, "");
    if (p.type == 101) {
      if (get32(p.payload, 4) == 2) return std::nullopt;
      throw std::runtime_error("stat failed: " + std::to_string(get32(p.payload, 4)));
    }
    if (p.type != 105) throw std::runtime_error("unexpected reply " + std::to_string(p.type));
    std::uint32_t flags = get32(p.payload, 4);
    std::size_t at = 8;
    if (flags & 1) at += 8;
    if (!(flags & 2) || !(flags & 4)) throw std::runtime_error("no owner or mode");
    return Stat{get32(p.payload, at), get32(p.payload, at + 4), get32(p.payload, at + 8) & 07777};
  }

  // The status code of a SETSTAT.
  std::uint32_t chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
    std::string a;
    put32(a, 2);
    put32(a, uid);
    put32(a, gid);
    return status(request(9, path, a));
  }
  std::uint32_t chmod(const std::string& path, std::uint32_t mode) {
    std::string a;
    put32(a, 4);
    put32(a, mode & 07777);
    return status(request(9, path, a));
  }

 private:
  static std::uint32_t status(const Packet& p) {
    if (p.type != 101) throw std::runtime_error("setstat: unexpected reply");
    return get32(p.payload, 4);
  }
  Packet request(std::uint8_t type, const std::string& path, const std::string& more) {
    std::uint32_t id = next_++;
    std::string pl;
    put32(pl, id);
    put32(pl, static_cast<std::uint32_t>(path.size()));
    pl += path;
    pl += more;
    send_packet(fd_, type, pl);
    auto p = recv_packet(fd_);
    if (!p) throw std::runtime_error("sftp connection ended");
    if (get32(p->payload, 0) != id) throw std::runtime_error("reply to another request");
    return *p;
  }

  int fd_;
  std::uint32_t next_ = 1;
};

}  // namespace kyv_test::sftp
