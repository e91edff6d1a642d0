#include "kyv_server/server/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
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
// answer turns into a stream.
struct SlotGuard {
  std::shared_ptr<HttpServer> server;
  std::atomic<std::size_t>* count;
  bool held = true;
  SlotGuard(std::shared_ptr<HttpServer> s, std::atomic<std::size_t>* c) : server(std::move(s)), count(c) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  void release() {
    if (!held) return;
    held = false;
    count->fetch_sub(1, std::memory_order_acq_rel);
  }
  ~SlotGuard() { release(); }
};

// One connection's thread: what it owns, released when it ends (the slot
// included, run or not).
struct ConnJob {
  std::unique_ptr<SlotGuard> slot;
  conn::Conn c;
  http::Handler handler;
};

// Connection threads get a 2 MiB stack rather than the default 8 MiB, and
// are kept for the next connection: making a thread (and mapping its stack)
// cost more than answering most requests.
constexpr std::size_t kConnStack = 2 << 20;
// Idle threads kept, and for how long one waits for a connection.
constexpr std::size_t kIdleKept = 64;
constexpr auto kIdleFor = std::chrono::seconds(30);

void serve_job(std::unique_ptr<ConnJob> job) {
  SlotGuard& slot = *job->slot;
  bool streamed = false;
  conn::serve(std::move(job->c), slot.server->limits, job->handler, [&] {
    slot.release();
    slot.server->streams.fetch_add(1, std::memory_order_acq_rel);
    streamed = true;
  });
  if (streamed) slot.server->streams.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

struct Workers {
  std::mutex mu;
  std::condition_variable wake;  // a job queued, or the stop
  std::condition_variable gone;  // a thread ended
  std::deque<std::unique_ptr<ConnJob>> jobs;
  std::size_t idle = 0;   // threads waiting for a job
  std::size_t alive = 0;  // threads started and not yet ended
  bool stopping = false;
};

namespace {

struct WorkerStart {
  std::shared_ptr<Workers> workers;
  std::unique_ptr<ConnJob> job;
};

void* worker_main(void* arg) {
  std::shared_ptr<Workers> w;
  std::unique_ptr<ConnJob> job;
  {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
    w = std::move(start->workers);
    job = std::move(start->job);
  }
  ::pthread_setname_np(::pthread_self(), "kyv-http");
  for (;;) {
    serve_job(std::move(job));
    // What OpenSSL keeps for this thread goes with each connection, as it
    // went with each connection's thread: an idle thread holds none, and
    // none is left behind when the process ends around waiting threads.
    OPENSSL_thread_stop();
    std::unique_lock lock(w->mu);
    if (w->stopping || w->idle >= kIdleKept) break;
    ++w->idle;
    w->wake.wait_for(lock, kIdleFor, [&] { return !w->jobs.empty() || w->stopping; });
    --w->idle;
    // Jobs queued before the stop still hold their slots: they are served.
    if (w->jobs.empty()) break;
    job = std::move(w->jobs.front());
    w->jobs.pop_front();
  }
  std::lock_guard lock(w->mu);
  --w->alive;
  w->gone.notify_all();
  return nullptr;
}

// Hands the connection to an idle thread, or starts one for it.
int dispatch(const std::shared_ptr<Workers>& w, std::unique_ptr<ConnJob> job) {
  {
    std::lock_guard lock(w->mu);
    if (w->idle > w->jobs.size()) {
      w->jobs.push_back(std::move(job));
      w->wake.notify_one();
      return 0;
    }
    ++w->alive;
  }
  auto start = std::make_unique<WorkerStart>(WorkerStart{w, std::move(job)});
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
  std::lock_guard lock(w->mu);
  --w->alive;
  w->gone.notify_all();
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

void HttpServer::run(const std::shared_ptr<HttpServer>& server, HttpListener listener, http::Handler handler) {
  const int lfd = listener.fd();
  // After a connection is taken the next accept is tried before waiting:
  // under load many are queued, and one wait per connection is wasted.
  bool more = false;
  while (!server->shutdown.is_set()) {
    if (!more) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 250) <= 0) continue;
    }
    more = false;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    UniqueFd fd(::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC));
    if (!fd) {
      int err = errno;
      if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
        std::fprintf(stderr, "%s\n", fmt::format("kyv serve: accept: {}", IoError::from_errno(err).text).c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    more = true;
    const auto peer = http::SocketAddr::of(reinterpret_cast<sockaddr*>(&ss), len);
    conn::Conn c = std::visit(
        [&](auto& k) -> conn::Conn {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, HttpListener::Unix>) {
            return conn::UnixConn{std::move(fd)};
          } else if constexpr (std::is_same_v<T, HttpListener::Tcp>) {
            return conn::TcpConn{std::move(fd), peer};
          } else {
            return conn::TlsAccepted{std::move(fd), peer, k.config->current()};
          }
        },
        listener.kind());
    const bool local = std::holds_alternative<conn::UnixConn>(c);
    std::atomic<std::size_t>& count = local ? server->live_local : server->live;
    const std::size_t cap = local ? server->limits.max_local_connections : server->limits.max_connections;
    if (count.fetch_add(1, std::memory_order_acq_rel) >= cap) {
      count.fetch_sub(1, std::memory_order_acq_rel);
      std::visit(
          [](auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, conn::TlsAccepted>) {
              ::shutdown(k.fd.get(), SHUT_RDWR);
            } else {
              turn_away(std::move(k.fd));
            }
          },
          c);
      continue;
    }
    auto job = std::make_unique<ConnJob>(ConnJob{std::make_unique<SlotGuard>(server, &count), std::move(c), handler});
    if (int err = dispatch(server->workers, std::move(job)); err != 0) {
      std::fprintf(stderr, "%s\n",
                   fmt::format("kyv serve: cannot spawn connection thread: {}", IoError::from_errno(err).text).c_str());
    }
  }
}

void HttpServer::drain(const HttpServer& server, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (server.live.load(std::memory_order_acquire) + server.live_local.load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Idle threads end now; one still serving ends with its connection.
  Workers& w = *server.workers;
  std::unique_lock lock(w.mu);
  w.stopping = true;
  w.wake.notify_all();
  w.gone.wait_until(lock, until, [&] { return w.alive == 0; });
}

}  // namespace kyv_server::server::listen
