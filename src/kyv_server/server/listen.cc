#include "kyv_server/server/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "kyv_core/error.h"
#include "kyv_core/serve_client.h"
#include "kyv_core/text.h"
#include "kyv_server/server/tailnet.h"

namespace kyv_server::server::listen {

namespace {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::fd::UniqueFd;
using kyv_core::text::quote;
namespace fs = std::filesystem;

Error os_error(int err) { return Error(IoError::from_errno(err)); }

std::vector<http::SocketAddr> resolve(const std::string& address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    throw Error::invalid(fmt::format("listen address {}: invalid socket address", quote(address)));
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) throw Error::invalid(fmt::format("listen address {}: {}", quote(address), gai_strerror(rc)));
  std::vector<http::SocketAddr> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) out.push_back(http::SocketAddr::of(a->ai_addr, a->ai_addrlen));
  }
  ::freeaddrinfo(res);
  return out;
}

bool is_loopback(const http::SocketAddr& a) {
  if (a.family() == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr) >> 24) == 127;
  }
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6);
}

UniqueFd bind_stream(const http::SocketAddr& a) {
  UniqueFd s(::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw os_error(errno);
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0) throw os_error(errno);
  // A short queue drops the connections of a burst, and their clients wait
  // out a second before trying again: the kernel's cap decides.
  if (::listen(s.get(), SOMAXCONN) != 0) throw os_error(errno);
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw os_error(errno);
  return s;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void set_socket_timeout(int fd, int opt, std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

std::atomic<std::atomic<bool>*> g_signal_flag{nullptr};

extern "C" void on_stop_signal(int) {
  if (auto* f = g_signal_flag.load()) f->store(true);
}

// The busy answer, written without blocking from the accept thread.
void turn_away(UniqueFd fd) {
  set_nonblocking(fd.get());
  conn::FdStream s(fd.get());
  http::Response r = http::Response::text(503, "server busy").header("Retry-After", "1");
  (void)http::write_response(s, r);
  char buf[16384];
  for (int i = 0; i < 4; ++i) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::shutdown(fd.get(), SHUT_WR);
}

// A request slot, given back whenever its owner goes, or earlier when the
// answer turns into a stream. A unix-socket slot wakes a caller waiting
// for one.
struct SlotGuard {
  std::atomic<std::size_t>* count;
  HttpServer* waiters = nullptr;
  bool held = true;
  SlotGuard(std::atomic<std::size_t>* c, HttpServer* w) : count(c), waiters(w) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  void release() {
    if (!held) return;
    held = false;
    count->fetch_sub(1, std::memory_order_acq_rel);
    if (waiters) {
      // Under the lock a waiter tries between its looks at the count, so
      // the wake cannot fall between them.
      { std::lock_guard lock(waiters->local_mu); }
      waiters->local_freed.notify_one();
    }
  }
  ~SlotGuard() { release(); }
};

bool take_slot(std::atomic<std::size_t>& count, std::size_t cap) {
  if (count.fetch_add(1, std::memory_order_acq_rel) < cap) return true;
  count.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

// A unix-socket slot, waited for up to the read time-out while the server
// runs; false when none came.
bool wait_local_slot(HttpServer& server) {
  const auto until = std::chrono::steady_clock::now() + server.limits.read_timeout;
  std::unique_lock lock(server.local_mu);
  for (;;) {
    if (take_slot(server.live_local, server.limits.max_local_connections)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || server.shutdown.is_set()) return false;
    // A look at the shutdown flag at least every quarter second.
    server.local_freed.wait_until(lock, std::min(until, now + std::chrono::milliseconds(250)));
  }
}

// Connection threads get a 2 MiB stack rather than the default 8 MiB, and
// are kept for the next connection: making a thread (and mapping its stack)
// cost more than answering most requests.
constexpr std::size_t kConnStack = 2 << 20;
// Idle threads kept per listener.
constexpr std::size_t kIdleKept = 64;

}  // namespace

struct Workers {
  std::mutex mu;
  std::condition_variable gone;  // a thread ended
  std::size_t alive = 0;         // threads started and not yet ended
  std::atomic<bool> stopping{false};
};

namespace {

// One listener as its connection threads share it. Idle threads wait in
// accept on the socket itself, so the kernel hands each connection to one
// of them: no thread in between, no wake-up of our own and no queue lock
// per connection. The thread that takes the last idle place starts the
// next one before it serves.
struct Acceptor {
  std::shared_ptr<HttpServer> server;
  // Closed by the accept loop once no thread waits in it.
  std::optional<HttpListener> listener;
  http::Handler handler;
  http::HeadCheck early;
  int fd = -1;
  int kind = 0;  // 0 TCP, 1 unix, 2 TLS
  std::shared_ptr<TlsConfigHolder> tls;
  // Threads in accept or about to enter it.
  std::atomic<std::size_t> idle{0};
  std::atomic<bool> closed{false};
};

int start_thread(const std::shared_ptr<Acceptor>& a);

// Serves one accepted connection, or turns it away at the cap.
void serve_accepted(const std::shared_ptr<Acceptor>& a, UniqueFd fd, const sockaddr_storage& ss, socklen_t len,
                    bool last) {
  HttpServer& server = *a->server;
  const bool local = a->kind == 1;
  std::atomic<std::size_t>& count = local ? server.live_local : server.live;
  const std::size_t cap = local ? server.limits.max_local_connections : server.limits.max_connections;
  // Until a local caller has its slot this thread accepts nothing more
  // (and, as the last idle one, starts no other): the rest of a burst
  // waits in the listen queue.
  if (!take_slot(count, cap) && !(local && wait_local_slot(server))) {
    if (a->kind == 2) {
      ::shutdown(fd.get(), SHUT_RDWR);
    } else {
      turn_away(std::move(fd));
    }
    return;
  }
  SlotGuard slot(&count, local ? &server : nullptr);
  if (last) {
    // A connection that comes while this one is served finds a thread.
    a->idle.fetch_add(1, std::memory_order_acq_rel);
    if (int err = start_thread(a); err != 0) {
      a->idle.fetch_sub(1, std::memory_order_acq_rel);
      std::fprintf(stderr, "%s\n",
                   fmt::format("kyv serve: cannot spawn connection thread: {}", IoError::from_errno(err).text).c_str());
    }
  }
  conn::Conn c;
  if (local) {
    c = conn::UnixConn{std::move(fd)};
  } else {
    const auto peer = http::SocketAddr::of(reinterpret_cast<const sockaddr*>(&ss), len);
    if (a->kind == 0) {
      c = conn::TcpConn{std::move(fd), peer, true};
    } else {
      c = conn::TlsAccepted{std::move(fd), peer, a->tls->current(), true};
    }
  }
  bool streamed = false;
  conn::serve(
      std::move(c), server.limits, a->handler,
      [&] {
        slot.release();
        server.streams.fetch_add(1, std::memory_order_acq_rel);
        streamed = true;
      },
      a->early);
  if (streamed) server.streams.fetch_sub(1, std::memory_order_acq_rel);
}

// A connection thread; its idle place was counted by whoever started it.
void* worker_main(void* arg) {
  std::shared_ptr<Acceptor> a;
  {
    std::unique_ptr<std::shared_ptr<Acceptor>> start(static_cast<std::shared_ptr<Acceptor>*>(arg));
    a = std::move(*start);
  }
  ::pthread_setname_np(::pthread_self(), "kyv-http");
  Workers& w = *a->server->workers;
  for (;;) {
    // After counting itself idle: the accept loop closes the socket only
    // once it has seen the flag and no idle thread.
    if (a->closed.load()) {
      a->idle.fetch_sub(1);
      break;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    UniqueFd fd(::accept4(a->fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
    const int err = errno;
    const std::size_t others = a->idle.fetch_sub(1) - 1;
    if (!fd) {
      if (a->closed.load()) break;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // A whole receive time-out without a connection: one idle thread
        // is enough.
        if (others > 0) break;
      } else if (err != EINTR && err != ECONNABORTED) {
        std::fprintf(stderr, "%s\n", fmt::format("kyv serve: accept: {}", IoError::from_errno(err).text).c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      a->idle.fetch_add(1);
      continue;
    }
    serve_accepted(a, std::move(fd), ss, len, others == 0);
    // What OpenSSL keeps for this thread goes with each connection, as it
    // went with each connection's thread: an idle thread holds none, and
    // none is left behind when the process ends around waiting threads.
    OPENSSL_thread_stop();
    if (w.stopping.load() || a->idle.load() >= kIdleKept) break;
    a->idle.fetch_add(1);
  }
  a.reset();
  std::lock_guard lock(w.mu);
  --w.alive;
  w.gone.notify_all();
  return nullptr;
}

// Starts a connection thread on the listener; the errno of a failure.
int start_thread(const std::shared_ptr<Acceptor>& a) {
  Workers& w = *a->server->workers;
  {
    std::lock_guard lock(w.mu);
    ++w.alive;
  }
  auto start = std::make_unique<std::shared_ptr<Acceptor>>(a);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kConnStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int err = ::pthread_create(&t, &attr, worker_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (err == 0) {
    start.release();
    return 0;
  }
  std::lock_guard lock(w.mu);
  --w.alive;
  w.gone.notify_all();
  return err;
}

}  // namespace

HttpServer::HttpServer(Shutdown s, conn::Limits l)
    : shutdown(std::move(s)), limits(l), workers(std::make_shared<Workers>()) {}

void name_this_thread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

Shutdown Shutdown::on_signals() {
  Shutdown s;
  // The flags live as long as the process: a handler may read one at any
  // time after it is registered.
  static std::mutex mu;
  static std::vector<std::shared_ptr<std::atomic<bool>>> kept;
  {
    std::lock_guard lock(mu);
    kept.push_back(s.flag_);
  }
  g_signal_flag.store(s.flag_.get());
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) throw os_error(errno);
  return s;
}

UnixSocket::~UnixSocket() {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

HttpListener HttpListener::bind_tcp(const std::string& address) {
  auto addrs = resolve(address);
  bool ok = !addrs.empty();
  for (const auto& a : addrs) ok = ok && is_loopback(a);
  if (!ok) {
    throw Error::invalid(fmt::format("listen address {} is not loopback; expose it through a Cloudflare Tunnel instead",
                                     quote(address)));
  }
  return HttpListener(Tcp{bind_stream(addrs.front())});
}

HttpListener HttpListener::bind_tcp_tailnet(const std::string& address) {
  auto addrs = resolve(address);
  bool ok = !addrs.empty();
  for (const auto& a : addrs) ok = ok && tailnet::is_tailnet_ip(reinterpret_cast<const sockaddr*>(&a.storage));
  if (!ok) {
    throw Error::invalid(fmt::format(
        "listen address {} is not a tailnet address (100.64.0.0/10, fd7a:115c:a1e0::/48)", quote(address)));
  }
  return HttpListener(Tcp{bind_stream(addrs.front())});
}

HttpListener HttpListener::bind_tcp_private(const http::SocketAddr& address) {
  bool ok = false;
  if (address.family() == AF_INET) {
    std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr);
    ok = (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1) || (ip >> 16) == ((192u << 8) | 168);
  }
  if (!ok) throw Error::invalid(fmt::format("listen address {} is not a private IPv4 address", address.str()));
  return HttpListener(Tcp{bind_stream(address)});
}

HttpListener HttpListener::bind_tls(const std::string& address, std::shared_ptr<TlsConfigHolder> config) {
  auto addrs = resolve(address);
  if (addrs.empty()) throw Error::invalid(fmt::format("listen address {} does not resolve", quote(address)));
  return HttpListener(Tls{std::move(config), bind_stream(addrs.front())});
}

HttpListener HttpListener::bind_unix(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    // Missing directories are made private; existing ones keep their mode
    // and must be safe from other users.
    std::vector<fs::path> missing;
    for (fs::path p = parent; !p.empty() && ::access(p.c_str(), F_OK) != 0; p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno);
    }
    kyv_core::serve_client::check_socket_dir(parent);
  } else {
    kyv_core::serve_client::check_socket_dir(".");
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw Error::invalid(fmt::format("{} exists and is not a socket", path.string()));
    if (kyv_core::serve_client::listening(path)) {
      throw Error::invalid(fmt::format("{} is in use by another server", path.string()));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error(errno);
  } else if (errno != ENOENT) {
    throw os_error(errno);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) throw os_error(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw os_error(errno);
  // The socket file is made at 0600: the bind runs on a thread with a file
  // system context of its own under umask 0177, so no other thread's files
  // change and nobody can connect between the bind and a chmod.
  int bind_err = 0;
  std::thread([&] {
    if (::unshare(CLONE_FS) != 0) {
      bind_err = errno;
      return;
    }
    ::umask(0177);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) bind_err = errno;
  }).join();
  if (bind_err != 0) throw os_error(bind_err);
  if (::listen(s.get(), SOMAXCONN) != 0) throw os_error(errno);
  if (::chmod(p.c_str(), 0600) != 0) throw os_error(errno);
  set_nonblocking(s.get());
  if (::lstat(p.c_str(), &st) != 0) throw os_error(errno);
  return HttpListener(Unix{std::make_unique<UnixSocket>(std::move(s), path, st.st_dev, st.st_ino)});
}

int HttpListener::fd() const {
  return std::visit(
      [](const auto& k) {
        if constexpr (std::is_same_v<std::decay_t<decltype(k)>, Unix>) {
          return k.socket->fd();
        } else {
          return k.fd.get();
        }
      },
      kind_);
}

http::SocketAddr HttpListener::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  return http::SocketAddr::of(reinterpret_cast<sockaddr*>(&ss), len);
}

void HttpServer::run(const std::shared_ptr<HttpServer>& server, HttpListener listener, http::Handler handler,
                     http::HeadCheck early) {
  auto a = std::make_shared<Acceptor>();
  a->server = server;
  a->handler = std::move(handler);
  a->early = std::move(early);
  a->fd = listener.fd();
  std::visit(
      [&](auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, HttpListener::Unix>) {
          a->kind = 1;
        } else if constexpr (std::is_same_v<T, HttpListener::Tls>) {
          a->kind = 2;
          a->tls = k.config;
        }
      },
      listener.kind());
  a->listener.emplace(std::move(listener));
  const int lfd = a->fd;
  // Threads wait in accept itself. The receive time-out bounds that wait
  // (an idle thread beyond the first then ends); on TCP the accepted
  // sockets inherit it and the send time-out as their own, and no delay.
  int flags = ::fcntl(lfd, F_GETFL);
  if (flags < 0 || ::fcntl(lfd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw os_error(errno);
  set_socket_timeout(lfd, SO_RCVTIMEO, server->limits.read_timeout);
  set_socket_timeout(lfd, SO_SNDTIMEO, server->limits.write_timeout);
  if (a->kind != 1) {
    int one = 1;
    ::setsockopt(lfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A connection reaches accept with its first bytes, so the thread that
    // takes it reads them at once rather than sleeping in a poll; one that
    // stays silent is accepted after a second and meets the idle limit.
    ::setsockopt(lfd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof one);
  }
  auto spawn = [&] {
    a->idle.fetch_add(1);
    if (int err = start_thread(a); err != 0) {
      a->idle.fetch_sub(1);
      std::fprintf(stderr, "%s\n",
                   fmt::format("kyv serve: cannot spawn connection thread: {}", IoError::from_errno(err).text).c_str());
    }
  };
  spawn();
  while (!server->shutdown.is_set()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // A thread that could not be started is tried again here.
    if (a->idle.load() == 0 && !server->shutdown.is_set()) spawn();
  }
  // Stop listening: waiting accepts fail at once, and the socket goes once
  // none is left in one (a descriptor closed under a waiting accept could
  // be another file's by the time it returns).
  a->closed.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    ::shutdown(lfd, SHUT_RD);
    if (a->idle.load() == 0) {
      a->listener.reset();
      break;
    }
    // The last thread to leave closes it instead.
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void HttpServer::drain(const HttpServer& server, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (server.live.load(std::memory_order_acquire) + server.live_local.load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Threads still serving end with their connection.
  Workers& w = *server.workers;
  w.stopping.store(true);
  std::unique_lock lock(w.mu);
  w.gone.wait_until(lock, until, [&] { return w.alive == 0; });
}

}  // namespace kyv_server::server::listen
