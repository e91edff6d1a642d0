// A small server for tests of outbound connections: it listens on
// 127.0.0.1 (or ::1, or a unix socket), hands every accepted connection to a
// handler on its own thread, and stops when dropped.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kyv_core/fd.h"

namespace kyv_test {

class LocalServer {
 public:
  using Handler = std::function<void(int fd)>;

  // Listens on the loopback address of the family (AF_INET or AF_INET6) on
  // a free port, or on the given address of that family.
  explicit LocalServer(Handler handler, int family = AF_INET, const char* address = nullptr);
  // Listens on a unix socket at the path.
  LocalServer(const std::filesystem::path& socket, Handler handler);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void start();
  void loop();

  Handler handler_;
  kyv_core::fd::UniqueFd listener_;
  kyv_core::fd::UniqueFd stop_read_;
  kyv_core::fd::UniqueFd stop_write_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// Reads one HTTP request (head and a Content-Length body) from fd; what was
// read, or less when the peer closed early.
std::string read_http_request(int fd);
// The same with another way of reading (a TLS connection): read gives the
// byte count, 0 at the end, negative on failure.
std::string read_http_request_with(const std::function<long(char*, std::size_t)>& read);
void write_all(int fd, std::string_view data);
// Waits until the peer has closed its side (read gives 0 or fails).
void wait_for_close(int fd);
// A port free on 127.0.0.1 right now, for a stream (SOCK_STREAM) or
// datagram (SOCK_DGRAM) socket; 0 when none could be had.
int free_port(int type = SOCK_STREAM);

// A TCP socket listening on 127.0.0.1 at a port from free_port, for a
// test's own peer whose accepting is part of what it shows (one that never
// accepts, or holds what it accepts); throws when none could be had.
struct LoopbackListener {
  kyv_core::fd::UniqueFd fd;
  std::uint16_t port = 0;
};
LoopbackListener listen_loopback(int backlog);

}  // namespace kyv_test
