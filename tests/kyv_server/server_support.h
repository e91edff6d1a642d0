// A server of the HTTP core on a thread of its own, for tests, and a raw
// client that sends bytes and reads the answer to the close.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "kyv_core/fd.h"
#include "kyv_server/server/listen.h"

namespace kyv_server_test {

namespace listen = kyv_server::server::listen;
namespace http = kyv_server::server::http;
namespace conn = kyv_server::server::conn;

inline http::Handler handler_of(std::function<http::Response(const http::Request&)> f) {
  return std::make_shared<const std::function<http::Response(const http::Request&)>>(std::move(f));
}

// Serves one listener until destroyed (or until `stop` is set).
class Served {
 public:
  Served(listen::HttpListener l, http::Handler h, conn::Limits limits = {})
      : server_(std::make_shared<listen::HttpServer>(stop_, limits)) {
    if (!std::holds_alternative<listen::HttpListener::Unix>(l.kind())) port_ = l.local_address().port();
    thread_ = std::thread([this, l = std::move(l), h = std::move(h)]() mutable {
      listen::HttpServer::run(server_, std::move(l), std::move(h));
    });
  }
  ~Served() {
    stop_.set();
    thread_.join();
    listen::HttpServer::drain(*server_, std::chrono::seconds(10));
  }
  int port() const { return port_; }
  listen::Shutdown& stop() { return stop_; }
  listen::HttpServer& server() { return *server_; }

 private:
  listen::Shutdown stop_;
  std::shared_ptr<listen::HttpServer> server_;
  int port_ = 0;
  std::thread thread_;
};

inline kyv_core::fd::UniqueFd connect_tcp(int port) {
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  timeval tv{20, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

inline kyv_core::fd::UniqueFd connect_unix(const std::filesystem::path& p) {
  kyv_core::fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  timeval tv{20, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string read_to_close(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends the bytes on a fresh connection and reads the answer to the close;
// half_close says it sends nothing more, which ends the server's lingering
// read after an early answer at once.
inline std::string exchange(int port, std::string_view bytes, bool half_close = true) {
  auto s = connect_tcp(port);
  send_all(s.get(), bytes);
  if (half_close) ::shutdown(s.get(), SHUT_WR);
  return read_to_close(s.get());
}

inline std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
inline std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

}  // namespace kyv_server_test
