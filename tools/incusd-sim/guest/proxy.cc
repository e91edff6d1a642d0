#include "guest/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "guest/guest.h"
#include "guest/io.h"
#include "guest/net.h"
#include "kyv_core/error.h"

namespace incusd_sim::guest {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::fd::UniqueFd;

struct Proxy::Shared {
  Endpoint listen, connect;
  std::string connect_root;
  UniqueFd listener;
  UniqueFd connect_ns;
  UniqueFd stop_r, stop_w;  // stop_w closes: every thread ends
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;         // forwarding threads still running
  std::set<int> sockets;  // theirs, shut down at the stop to unblock them
};

namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr auto kUdpIdle = std::chrono::seconds(120);
constexpr std::size_t kUdpMaxClients = 256;

Error io_error(int err, const std::string& what) {
  IoError e = IoError::from_errno(err);
  e.text = fmt::format("{}: {}", what, e.text);
  return Error(std::move(e));
}

// A connected socket to the connect address, from the calling thread's
// network namespace; empty when it cannot be had in time.
UniqueFd dial(const Proxy::Shared& s) {
  const Endpoint& to = s.connect;
  if (to.unix_socket) {
    // The guest's path, resolved in its root; the socket is reached
    // through its directory's descriptor, so a long root does not matter.
    std::filesystem::path at;
    try {
      at = resolve_in_root(s.connect_root, to.host);
    } catch (const Error&) {
      return {};
    }
    UniqueFd dir(::open(at.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return {};
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string name = fmt::format("/proc/self/fd/{}/{}", dir.get(), at.filename().string());
    if (name.size() >= sizeof sa.sun_path) return {};
    std::memcpy(sa.sun_path, name.c_str(), name.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return {};
    return fd;
  }
  UniqueFd fd(::socket(to.addr.ss_family, (to.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0) {
    if (errno != EINPROGRESS) return {};
    pollfd pf[2] = {{fd.get(), POLLOUT, 0}, {s.stop_r.get(), POLLIN, 0}};
    if (::poll(pf, 2, kConnectTimeoutMs) <= 0 || pf[1].revents) return {};
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// One TCP connection, both ways, until both sides have ended. A UDP
// connect side carries each read as one datagram and ends with the stream.
void relay(Proxy::Shared& s, UniqueFd client) {
  UniqueFd server = dial(s);
  const bool datagrams = s.connect.udp;
  {
    std::lock_guard lk(s.mu);
    s.sockets.insert(client.get());
    if (server) s.sockets.insert(server.get());
  }
  if (server) {
    int fds[2] = {client.get(), server.get()};
    bool open[2] = {true, true};
    std::vector<char> buf(65536);
    while (open[0] || open[1]) {
      pollfd pf[3] = {{open[0] ? fds[0] : -1, POLLIN, 0},
                      {open[1] ? fds[1] : -1, POLLIN, 0},
                      {s.stop_r.get(), POLLIN, 0}};
      if (::poll(pf, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (pf[2].revents) break;
      bool failed = false;
      for (int i = 0; i < 2; ++i) {
        if (!pf[i].revents) continue;
        ssize_t n = ::recv(fds[i], buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && datagrams && i == 1) continue;  // an empty datagram
        if (n <= 0 && datagrams) {
          failed = true;
          continue;
        }
        if (n <= 0) {
          // This side is done sending: pass the end on.
          open[i] = false;
          ::shutdown(fds[1 - i], SHUT_WR);
          if (n < 0) failed = true;
          continue;
        }
        if (!write_all(fds[1 - i], buf.data(), static_cast<std::size_t>(n), true)) failed = true;
      }
      if (failed) break;
    }
  }
  std::lock_guard lk(s.mu);
  s.sockets.erase(client.get());
  if (server) s.sockets.erase(server.get());
  client.reset();
  server.reset();
  --s.active;
  s.cv.notify_all();
}

void tcp_loop(const std::shared_ptr<Proxy::Shared>& sp) {
  Proxy::Shared& s = *sp;
  for (;;) {
    pollfd pf[2] = {{s.listener.get(), POLLIN, 0}, {s.stop_r.get(), POLLIN, 0}};
    if (::poll(pf, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pf[1].revents) return;
    UniqueFd client(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    {
      std::lock_guard lk(s.mu);
      ++s.active;
    }
    // A new thread shares this one's network namespace (the connect side).
    std::thread([sp, c = std::move(client)]() mutable { relay(*sp, std::move(c)); }).detach();
  }
}

struct UdpClient {
  sockaddr_storage addr{};
  socklen_t len = 0;
  UniqueFd fd;
  std::chrono::steady_clock::time_point last;
};

void udp_loop(Proxy::Shared& s) {
  std::map<std::string, UdpClient> clients;  // by the client's address bytes
  std::vector<char> buf(65536);
  for (;;) {
    std::vector<pollfd> pf = {{s.listener.get(), POLLIN, 0}, {s.stop_r.get(), POLLIN, 0}};
    std::vector<std::string> keys;
    for (auto& [key, c] : clients) {
      pf.push_back({c.fd.get(), POLLIN, 0});
      keys.push_back(key);
    }
    if (::poll(pf.data(), pf.size(), 10000) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (pf[1].revents) return;
    const auto now = std::chrono::steady_clock::now();
    if (pf[0].revents) {
      UdpClient from;
      from.len = sizeof from.addr;
      ssize_t n = ::recvfrom(s.listener.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.addr),
                             &from.len);
      if (n >= 0) {
        std::string key(reinterpret_cast<const char*>(&from.addr), from.len);
        auto it = clients.find(key);
        if (it == clients.end() && clients.size() < kUdpMaxClients) {
          from.fd = dial(s);
          if (from.fd) it = clients.emplace(key, std::move(from)).first;
        }
        if (it != clients.end()) {
          it->second.last = now;
          // Never blocking: a TCP connect side that does not read loses the datagram.
          (void)!::send(it->second.fd.get(), buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!pf[i + 2].revents) continue;
      UdpClient& c = clients.at(keys[i]);
      ssize_t n = ::recv(c.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0 || (n == 0 && !s.connect.udp)) {
        // A TCP connect side that ended (or a failed socket): the client
        // starts afresh with its next datagram.
        clients.erase(keys[i]);
        continue;
      }
      c.last = now;
      (void)!::sendto(s.listener.get(), buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(&c.addr), c.len);
    }
    for (auto it = clients.begin(); it != clients.end();) {
      it = now - it->second.last > kUdpIdle ? clients.erase(it) : std::next(it);
    }
  }
}

UniqueFd make_listener(const Endpoint& at) {
  UniqueFd fd(::socket(at.addr.ss_family, (at.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  if (!fd) throw io_error(errno, "socket");
  int on = 1;
  // Only against TIME_WAIT leftovers: a live listener still refuses the port.
  if (!at.udp) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at.addr), at.len) != 0) {
    int err = errno;
    std::string why = err == EADDRINUSE ? "address already in use" : std::strerror(err);
    for (char& ch : why) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    IoError e = IoError::from_errno(err);
    e.text = fmt::format("listen {} {}: bind: {}", at.protocol(), at.address(), why);
    throw Error(std::move(e));
  }
  if (!at.udp && ::listen(fd.get(), 128) != 0) throw io_error(errno, "listen");
  return fd;
}

}  // namespace

Endpoint Endpoint::parse(const std::string& text) {
  auto bad = [&] { return Error::invalid(fmt::format("invalid proxy address {}", text)); };
  Endpoint e;
  auto colon = text.find(':');
  if (colon == std::string::npos) throw bad();
  std::string proto = text.substr(0, colon);
  if (proto == "unix") {
    e.unix_socket = true;
    e.host = text.substr(colon + 1);
    if (e.host.empty() || e.host.front() != '/') throw bad();
    return e;
  }
  if (proto == "udp") {
    e.udp = true;
  } else if (proto != "tcp") {
    throw Error::invalid(fmt::format("unsupported proxy address {}: only tcp and udp are forwarded", text));
  }
  std::string rest = text.substr(colon + 1);
  std::string port;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') throw bad();
    e.host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    auto last = rest.rfind(':');
    if (last == std::string::npos) throw bad();
    e.host = rest.substr(0, last);
    port = rest.substr(last + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) throw bad();
  unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) throw bad();
  e.port = static_cast<std::uint16_t>(p);
  std::string host = e.host == "localhost" ? "127.0.0.1" : e.host;
  if (host.empty()) host = "0.0.0.0";
  auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(e.port);
    e.len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(e.port);
    e.len = sizeof *v6;
  } else {
    throw bad();
  }
  return e;
}

std::string Endpoint::address() const {
  if (unix_socket) return host;
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::unique_ptr<Proxy> Proxy::start(const Endpoint& listen, int listen_ns, const Endpoint& connect, int connect_ns,
                                    const std::string& connect_root) {
  if (listen.unix_socket) throw Error::invalid("listening on a unix socket is not supported");
  if (connect.unix_socket && (connect_root.empty() || listen.udp)) {
    throw Error::invalid("a unix connect address needs a TCP listener on the host side");
  }
  auto s = std::make_shared<Shared>();
  s->listen = listen;
  s->connect = connect;
  s->connect_root = connect_root;
  if (listen_ns >= 0) {
    net::in_namespace(listen_ns, [&] { s->listener = make_listener(listen); });
  } else {
    s->listener = make_listener(listen);
  }
  if (connect_ns >= 0) {
    s->connect_ns.reset(::fcntl(connect_ns, F_DUPFD_CLOEXEC, 0));
    if (!s->connect_ns) throw io_error(errno, "dup");
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw io_error(errno, "pipe");
  s->stop_r.reset(p[0]);
  s->stop_w.reset(p[1]);

  std::unique_ptr<Proxy> proxy(new Proxy);
  proxy->shared_ = s;
  proxy->thread_ = std::thread([s] {
    // Everything this thread (and the threads it starts) dials is on the
    // connect side.
    if (s->connect_ns && ::setns(s->connect_ns.get(), CLONE_NEWNET) != 0) return;
    if (s->listen.udp) {
      udp_loop(*s);
    } else {
      tcp_loop(s);
    }
  });
  return proxy;
}

Proxy::~Proxy() {
  if (!shared_) return;
  shared_->stop_w.reset();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lk(shared_->mu);
  // A forwarder stuck writing to a peer that does not read ends too.
  for (int fd : shared_->sockets) ::shutdown(fd, SHUT_RDWR);
  shared_->cv.wait(lk, [&] { return shared_->active == 0; });
}

}  // namespace incusd_sim::guest
