/*
 * Gives tests local peers and the ports to put them on. A `LocalServer` binds, then runs one
 * accept thread that starts a worker thread per connection; a byte written to a pipe ends the
 * accept loop. The HTTP helpers read and write on the descriptors that handlers receive.
 * `free_port` combines a lock file per port, shared between processes, with a trial bind, and
 * `listen_loopback` builds on it.
 */
#include "support/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kyv_test {

// The port is left at zero, so the kernel picks one at `bind` and `getsockname` reads it back. It
// is known before the accept thread starts.
LocalServer::LocalServer(Handler handler, int family, const char* address)
    : handler_(std::move(handler)) {
  listener_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) throw std::runtime_error("socket failed");
  int one = 1;
  setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    if (address) inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (address) inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
  }
  socklen_t got = sizeof ss;
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&ss), &got);
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  start();
}

LocalServer::LocalServer(const std::filesystem::path& socket, Handler handler)
    : handler_(std::move(handler)) {
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = socket.string();
  // The path needs room for its terminating NUL, so a length equal to the array's size is refused
  // too.
  if (p.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
  }
  start();
}

// The pipe must exist before the thread, because `loop` polls its read end from the first round.
void LocalServer::start() {
  if (::listen(listener_.get(), 16) != 0) throw std::runtime_error("listen failed");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  stop_read_.reset(p[0]);
  stop_write_.reset(p[1]);
  thread_ = std::thread([this] { loop(); });
}

void LocalServer::loop() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a connection still queued when the stop byte arrives is not
    // taken.
    if (fds[1].revents) return;
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    // The worker owns the descriptor and closes it when the handler returns. Workers share one
    // `handler_` and may run it at the same time, so state it captures needs its own locking.
    workers_.emplace_back([this, c] {
      kyv_core::fd::UniqueFd conn(c);
      handler_(conn.get());
    });
  }
}

// Joining the accept thread first means `workers_` can no longer grow while it is walked. The
// destructor then waits for every handler, so one that never returns blocks it for good.
LocalServer::~LocalServer() {
  char b = 1;
  (void)!::write(stop_write_.get(), &b, 1);
  thread_.join();
  std::lock_guard lock(mu_);
  for (auto& w : workers_) w.join();
}

std::string read_http_request(int fd) {
  return read_http_request_with([fd](char* buf, std::size_t len) { return ::recv(fd, buf, len, 0); });
}

// `want` is the full request length, unknown until the blank line arrives. For `POST / HTTP/1.1`
// with `Content-Length: 5`, the head ends at 34, so `want` is 34 + 4 + 5 = 43. Without a length
// header the body counts as empty. Bytes past `want` that came in the same read stay in the
// result.
std::string read_http_request_with(const std::function<long(char*, std::size_t)>& read) {
  std::string got;
  char buf[4096];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || got.size() < want) {
    long n = read(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (want == std::string::npos) {
      std::size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t body = 0;
      std::string head = got.substr(0, end);
      // Header names are case-insensitive, so the search runs on a lowered copy and `got` keeps
      // its bytes.
      for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(std::tolower(head[i]));
      std::size_t cl = head.find("\r\ncontent-length:");
      if (cl != std::string::npos) body = std::stoul(head.substr(cl + 17));
      want = end + 4 + body;
    }
  }
  return got;
}

// `send` may take only part of the data, hence the loop. `MSG_NOSIGNAL` turns a closed peer into
// an error instead of a SIGPIPE that would kill the test; the rest is then dropped without a
// report.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void wait_for_close(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

namespace {

// The kernel's ephemeral range, from which every outgoing connection takes
// its local port.
std::pair<int, int> ephemeral_range() {
  int low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    // A half-parsed line may have overwritten `low`, so both defaults are put back.
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  return {low, high};
}

// A trial bind that is undone on return. Without `SO_REUSEADDR` it is stricter than the listeners
// here, which set that option.
bool bindable(int port, int type) {
  kyv_core::fd::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Held until this process ends: another test process never hands out the
// same port while this one may still bind it.
bool reserve(int port) {
  static const char* dir = "/tmp/kyv-test-ports";
  ::mkdir(dir, 01777);
  std::string path = std::string(dir) + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The lock belongs to this one open of the file, so a second try from the same process is
  // refused as well, and a port is handed out once per process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and with it the lock
}

}  // namespace

// Taken below the ephemeral range (or above it), so that no outgoing
// connection of a test running beside this one can take the port between
// this answer and the bind that follows it.
int free_port(int type) {
  // With the range 32768 to 60999 the spans are 16384 to 32767 and 61000 to 65535, 20920 ports in
  // all. Index 16390 passes the first span's 16384 and leaves 6, which is port 61006.
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto [low, high] = ephemeral_range();
  std::vector<std::pair<int, int>> spans;
  if (low > 2048) spans.emplace_back(std::max(1024, low - 16384), low - 1);
  if (high < 65535) spans.emplace_back(high + 1, 65535);
  std::size_t total = 0;
  for (const auto& [a, b] : spans) total += static_cast<std::size_t>(b - a + 1);
  if (total == 0) return 0;
  static std::mt19937 rng{std::random_device{}()};
  // A random start spreads parallel test processes over the ports; the walk then wraps round and
  // tries each one once.
  std::size_t start = std::uniform_int_distribution<std::size_t>(0, total - 1)(rng);
  for (std::size_t k = 0; k < total; ++k) {
    std::size_t i = (start + k) % total;
    int port = 0;
    for (const auto& [a, b] : spans) {
      std::size_t n = static_cast<std::size_t>(b - a + 1);
      if (i < n) {
        port = a + static_cast<int>(i);
        break;
      }
      i -= n;
    }
    // A port that is reserved but not bindable keeps its lock, so later calls pass over it.
    if (reserve(port) && bindable(port, type)) return port;
  }
  return 0;
}

LoopbackListener listen_loopback(int backlog) {
  // Another process may take the port between free_port's look and the
  // bind: a few tries.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Each try gets a different port, because the one that failed stays reserved by this process.
    const int port = free_port();
    if (port == 0) break;
    LoopbackListener l{kyv_core::fd::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                       static_cast<std::uint16_t>(port)};
    if (!l.fd) break;
    int one = 1;
    ::setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(l.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l.fd.get(), backlog) == 0) {
      return l;
    }
  }
  throw std::runtime_error(std::string("no loopback port to listen on: ") + std::strerror(errno));
}

}  // namespace kyv_test
