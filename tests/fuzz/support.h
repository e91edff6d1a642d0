// What the fuzz targets share: an input cut into the reads a peer's bytes
// arrive in, and a loopback peer that answers a client's connection with
// the input and then ends it, for readers that only take a connected
// socket (the SMTP session, the monitors' HTTP client).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/fd.h"
#include "kyv_core/net.h"
#include "support/local_server.h"

namespace kyv_fuzz {

// The input as text, never a null view (the product's texts are strings,
// and a C library may assert on a null pointer).
inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::string_view("", 0);
  return {reinterpret_cast<const char*>(data), size};
}

// The Sec-WebSocket-Accept value for the key of a handshake request, and
// the 101 answer that carries it.
using AcceptKey = std::string (*)(std::string_view key);
inline std::string accept_for(std::string_view request, AcceptKey accept_key) {
  const auto at = request.find("Sec-WebSocket-Key: ");
  if (at == std::string_view::npos) return "";
  return accept_key(request.substr(at + 19, request.find("\r\n", at) - at - 19));
}
inline std::string accept_answer(std::string_view request, AcceptKey accept_key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept_for(request, accept_key) + "\r\n\r\n";
}

// Writes all the bytes to a socket, then ends its writing side.
inline void send_and_end(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

// The rest of the input in reads whose sizes follow from its first byte:
// whole, one byte at a time, or pieces of a few sizes in turn, so that where
// a read ends falls everywhere in a frame or a head.
class Reads {
 public:
  // Takes the first byte of `input` as the cut.
  explicit Reads(std::string_view input) {
    if (input.empty()) return;
    const auto cut = static_cast<unsigned char>(input.front());
    rest_ = input.substr(1);
    switch (cut % 4) {
      case 0: sizes_ = {}; break;
      case 1: sizes_ = {1}; break;
      case 2: sizes_ = {std::size_t{cut / 4u} + 1, 2, 7}; break;
      default: sizes_ = {std::size_t{cut} * 13 + 1, 1}; break;
    }
  }
  bool done() const { return rest_.empty(); }
  // Up to `n` bytes of the next read into `out`; 0 at the end.
  std::size_t next(char* out, std::size_t n) {
    std::size_t k = sizes_.empty() ? rest_.size() : sizes_[at_++ % sizes_.size()];
    k = std::min({k, n, rest_.size()});
    std::copy_n(rest_.data(), k, out);
    rest_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view rest_;
  std::vector<std::size_t> sizes_;
  std::size_t at_ = 0;
};

// A loopback listener whose every connection is answered with one input
// and then closed for writing; what the client writes is left unread. The
// client's resolver finds 127.0.0.1 for any host and its connector reaches
// this listener whatever the port asked for.
class LoopbackPeer {
 public:
  LoopbackPeer() : listener_(kyv_test::listen_loopback(16)) {}

  void answer_with(std::string_view bytes) {
    bytes_ = bytes;
    accepted_.clear();
  }
  // The connections of the last input, closed.
  void done() { accepted_.clear(); }

  kyv_core::net::Dialer dialer() {
    kyv_core::net::Dialer d;
    d.resolver = [](const std::string&, std::uint16_t) -> std::expected<std::vector<kyv_core::net::IpAddr>, std::string> {
      return std::vector<kyv_core::net::IpAddr>{kyv_core::net::parse_ip("127.0.0.1").value()};
    };
    d.connector = [this](const kyv_core::net::SocketAddr&,
                         std::chrono::nanoseconds) -> std::expected<kyv_core::fd::UniqueFd, std::string> {
      return connect();
    };
    d.connect_timeout = std::chrono::seconds(5);
    d.io_timeout = std::chrono::seconds(5);
    return d;
  }

  std::expected<kyv_core::fd::UniqueFd, std::string> connect() {
    kyv_core::fd::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener_.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!c || ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::unexpected("connect");
    kyv_core::fd::UniqueFd s(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s) return std::unexpected("accept");
    send_and_end(s.get(), bytes_);
    accepted_.push_back(std::move(s));
    return c;
  }

 private:
  kyv_test::LoopbackListener listener_;
  std::string_view bytes_;
  std::vector<kyv_core::fd::UniqueFd> accepted_;
};

}  // namespace kyv_fuzz
