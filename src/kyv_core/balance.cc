#include "kyv_core/balance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_core::balance {

namespace {

using Steady = std::chrono::steady_clock;

// Connection threads are many and shallow; sanitizer frames are larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kConnStack = 512 * 1024;
#else
constexpr std::size_t kConnStack = 128 * 1024;
#endif
constexpr std::size_t kCopyBuffer = 32 * 1024;
constexpr auto kConnectLimit = std::chrono::seconds(3);

void say(const std::string& route, const std::string& text) {
  std::string line = fmt::format("balance: route {}: {}\n", route, text);
  std::fputs(line.c_str(), stderr);
}

std::string os_text(int err) { return error::IoError::from_errno(err).text; }

socklen_t to_sockaddr(const SocketAddr& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    if (inet_pton(AF_INET6, a.ip.c_str(), &s6->sin6_addr) != 1) return 0;
    return sizeof(sockaddr_in6);
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  if (inet_pton(AF_INET, a.ip.c_str(), &s4->sin_addr) != 1) return 0;
  return sizeof(sockaddr_in);
}

std::optional<SocketAddr> from_sockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf)) return std::nullopt;
    return SocketAddr::from(buf, ntohs(s6->sin6_port));
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
  if (!inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf)) return std::nullopt;
  return SocketAddr::from(buf, ntohs(s4->sin_port));
}

error::Error io_error(int err, std::string text) {
  auto e = error::IoError::from_errno(err);
  e.text = std::move(text);
  return error::Error::io(std::move(e));
}

// Starts `body` on a thread of `stack` bytes named `name`; SIGPIPE stays
// blocked there so a write to a closed peer fails instead of signalling.
std::optional<pthread_t> start_thread(const char* name, std::size_t stack, std::function<void()> body,
                                      bool detached, int& err) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct Start {
    std::string name;
    std::function<void()> body;
  };
  auto* start = new Start{name, std::move(body)};
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_t t;
  err = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(p));
        pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
        s->body();
        return nullptr;
      },
      start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete start;
    return std::nullopt;
  }
  return t;
}

void tune(int fd) {
  int one = 1, idle = 60;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

bool set_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

// A connected socket, or the errno of the failure. The send time limit
// bounds the connect.
fd::UniqueFd connect_to(const SocketAddr& addr, int& err) {
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(addr, ss);
  if (len == 0) {
    err = EINVAL;
    return {};
  }
  fd::UniqueFd s(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    err = errno;
    return {};
  }
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kConnectLimit).count(), 0};
  (void)setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto deadline = Steady::now() + kConnectLimit;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINTR) {
      err = errno == EINPROGRESS ? ETIMEDOUT : errno;
      return {};
    }
    // Interrupted: the connect goes on by itself; wait for its outcome.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) {
        err = ETIMEDOUT;
        return {};
      }
      pollfd p{s.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        err = errno;
        return {};
      }
      if (r > 0) break;
    }
    int so = 0;
    socklen_t sl = sizeof so;
    if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &so, &sl) != 0) so = errno;
    if (so != 0) {
      err = so;
      return {};
    }
  }
  timeval none{0, 0};
  (void)setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return s;
}

void cut_both(int a, int b) {
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

// Copies until the end of `from`'s input, then half-closes `to`; any
// failure cuts both connections, which ends the other direction too. Short
// exchanges go through one buffer; once a read fills it the rest is
// spliced through a pipe without copying.
void pipe(fd::UniqueFd from, fd::UniqueFd to) {
  std::vector<char> buf(kCopyBuffer);
  fd::UniqueFd pr, pw;
  bool spliced = false;
  for (;;) {
    if (spliced) {
      ssize_t n = ::splice(from.get(), nullptr, pw.get(), nullptr, 64 * 1024, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        spliced = false;  // not a pair the kernel splices
        continue;
      }
      if (n < 0) return cut_both(from.get(), to.get());
      if (n == 0) break;
      while (n > 0) {
        ssize_t m = ::splice(pr.get(), nullptr, to.get(), nullptr, static_cast<std::size_t>(n), SPLICE_F_MOVE);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) return cut_both(from.get(), to.get());
        n -= m;
      }
      continue;
    }
    ssize_t n = ::read(from.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cut_both(from.get(), to.get());
    if (n == 0) break;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t m = ::send(to.get(), buf.data() + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return cut_both(from.get(), to.get());
      off += static_cast<std::size_t>(m);
    }
    if (static_cast<std::size_t>(n) == buf.size() && !pr) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) == 0) {
        pr.reset(p[0]);
        pw.reset(p[1]);
        spliced = true;
      }
    }
  }
  ::shutdown(to.get(), SHUT_WR);
}

// The least active backend not yet tried, in rotation order from `start`;
// the down ones only when every untried one is down.
std::shared_ptr<Backend> pick(const std::vector<std::shared_ptr<Backend>>& list, std::size_t start,
                              const std::vector<SocketAddr>& tried, Steady::time_point now) {
  auto untried = [&](const Backend& b) { return std::find(tried.begin(), tried.end(), b.addr) == tried.end(); };
  for (bool allow_down : {false, true}) {
    std::shared_ptr<Backend> best;
    std::uint64_t best_active = 0;
    for (std::size_t k = 0; k < list.size(); ++k) {
      const auto& b = list[(start + k) % list.size()];
      if (!untried(*b)) continue;
      if (!allow_down) {
        std::lock_guard sl(b->state_mu);
        if (b->state.down_until && *b->state.down_until > now) continue;
      }
      auto a = b->active.load();
      if (!best || a < best_active) {
        best = b;
        best_active = a;
      }
    }
    if (best) return best;
  }
  return nullptr;
}

// The second copying direction, backend to client.
void serve(fd::UniqueFd backend, fd::UniqueFd client) { pipe(std::move(backend), std::move(client)); }

void handle(const std::shared_ptr<RouteShared>& shared, fd::UniqueFd client) {
  std::vector<SocketAddr> tried;
  std::shared_ptr<Backend> b;
  fd::UniqueFd server;
  for (;;) {
    b.reset();
    {
      std::lock_guard bl(shared->backends_mu);
      if (!shared->backends.empty()) {
        auto now = Steady::now();
        auto start = static_cast<std::size_t>(shared->cursor.fetch_add(1) % shared->backends.size());
        b = pick(shared->backends, start, tried, now);
        if (b) b->active.fetch_add(1);
      }
    }
    if (!b) {
      shared->failures.fetch_add(1);
      client.reset();
      shared->active.fetch_sub(1);
      return;
    }
    tried.push_back(b->addr);
    int err = 0;
    server = connect_to(b->addr, err);
    if (!server) {
      b->failures.fetch_add(1);
      {
        std::lock_guard sl(b->state_mu);
        auto now = Steady::now();
        bool up = !b->state.down_until || *b->state.down_until <= now;
        auto& bo = b->state.backoff;
        bo = bo == Steady::duration{0} ? std::chrono::duration_cast<Steady::duration>(std::chrono::seconds(2))
                                       : std::min<Steady::duration>(bo * 2, std::chrono::seconds(30));
        b->state.down_until = now + bo;
        if (up) {
          say(shared->name, fmt::format("backend {} down: {} (retry in {})", b->addr.text(), os_text(err),
                                        error::format_duration(bo)));
        }
      }
      b->active.fetch_sub(1);
      continue;
    }
    {
      std::lock_guard sl(b->state_mu);
      if (b->state.backoff != Steady::duration{0}) {
        b->state.down_until.reset();
        b->state.backoff = Steady::duration{0};
        say(shared->name, fmt::format("backend {} up", b->addr.text()));
      }
    }
    break;
  }
  auto release = [&] {
    b->active.fetch_sub(1);
    shared->active.fetch_sub(1);
  };
  // An accepted connection is blocking already (the listener's mode is not inherited).
  tune(client.get());
  tune(server.get());
  fd::UniqueFd client2(fcntl(client.get(), F_DUPFD_CLOEXEC, 0));
  fd::UniqueFd server2(fcntl(server.get(), F_DUPFD_CLOEXEC, 0));
  if (!client2 || !server2) return release();
  int err = 0;
  int s2 = server2.release(), c2 = client2.release();
  auto other = start_thread(
      "kyv-lb-conn", kConnStack, [s2, c2] { serve(fd::UniqueFd(s2), fd::UniqueFd(c2)); }, false, err);
  if (!other) {
    ::close(s2);
    ::close(c2);
    return release();
  }
  pipe(std::move(client), std::move(server));
  pthread_join(*other, nullptr);
  release();
}

void accept_loop(std::shared_ptr<RouteShared> shared, std::shared_ptr<std::atomic<bool>> stop, fd::UniqueFd listener,
                 std::uint64_t cap) {
  std::chrono::milliseconds backoff{0};
  std::optional<std::pair<int, Steady::time_point>> last;  // (errno, when written)
  bool drained = true;  // the last accept found the queue empty
  while (!stop->load()) {
    int r = 1;
    pollfd p{listener.get(), POLLIN, 0};
    // A busy listener takes connections one after the other without waiting.
    if (drained) r = ::poll(&p, 1, 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      say(shared->name, fmt::format("poll: {}", os_text(errno)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (r == 0) continue;
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    drained = c < 0;
    if (c < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      auto now = Steady::now();
      if (!last || last->first != e || now - last->second >= std::chrono::seconds(60)) {
        say(shared->name, fmt::format("accept: {} (retrying)", os_text(e)));
        last = std::make_pair(e, now);
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(1));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    fd::UniqueFd conn(c);
    shared->accepted.fetch_add(1);
    if (shared->active.fetch_add(1) >= cap) {
      shared->active.fetch_sub(1);
      shared->rejected.fetch_add(1);
      continue;
    }
    int err = 0;
    int raw = conn.release();
    auto t = start_thread(
        "kyv-lb-conn", kConnStack, [shared, raw] { handle(shared, fd::UniqueFd(raw)); }, true, err);
    if (!t) {
      ::close(raw);
      shared->rejected.fetch_add(1);
      shared->active.fetch_sub(1);
      say(shared->name, fmt::format("cannot spawn: {}", os_text(err)));
    }
  }
}

}  // namespace

BackendStatus Backend::status() const {
  BackendStatus s{addr, active.load(), failures.load(), false};
  std::lock_guard sl(state_mu);
  s.down = state.down_until && *state.down_until > Steady::now();
  return s;
}

void Acceptor::stop_and_join() {
  if (stop) stop->store(true);
  if (thread && thread->joinable()) thread->join();
  thread.reset();
}

Inner::~Inner() {
  for (auto& [_, r] : routes) r.acceptor.stop_and_join();
}

SocketAddr Balancer::set_route(const std::string& route, const SocketAddr& listen,
                               std::vector<SocketAddr> backends) const {
  std::optional<Acceptor> old;
  SocketAddr bound;
  {
    std::unique_lock lock(inner_->routes_mu);
    auto it = inner_->routes.find(route);
    if (it != inner_->routes.end() && it->second.listen == listen) {
      auto shared = it->second.shared;
      bound = it->second.acceptor.local;
      lock.unlock();
      update_backends(*shared, backends);
      return bound;
    }
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(listen, ss);
    auto cannot = [&](int err) {
      return io_error(err, fmt::format("balance: route {}: cannot listen on {}: {}", route, listen.text(),
                                       os_text(err)));
    };
    if (len == 0) throw cannot(EINVAL);
    fd::UniqueFd l(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l) throw cannot(errno);
    // A restarted daemon binds again while old connections sit in TIME_WAIT.
    int one = 1;
    (void)setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(l.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.get(), 1024) != 0) {
      throw cannot(errno);
    }
    sockaddr_storage got;
    socklen_t gl = sizeof got;
    if (getsockname(l.get(), reinterpret_cast<sockaddr*>(&got), &gl) != 0) throw error::Error::last_os_error();
    auto local = from_sockaddr(got);
    if (!local) throw error::Error::io(error::IoError::custom(error::IoKind::InvalidData, "unreadable local address"));
    if (!set_blocking(l.get(), false)) throw error::Error::last_os_error();
    bound = *local;
    auto shared = it != inner_->routes.end() ? it->second.shared : std::make_shared<RouteShared>(route);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread t;
    int raw = l.release();
    try {
      t = std::thread([shared, stop, raw, cap = inner_->max_connections, route] {
        pthread_setname_np(pthread_self(), ("kyv-lb-" + route).substr(0, 15).c_str());
        accept_loop(shared, stop, fd::UniqueFd(raw), cap);
      });
    } catch (const std::system_error& e) {
      ::close(raw);
      throw error::Error::io(error::IoError::from_errno(e.code().value()));
    }
    Route r{listen, Acceptor{bound, stop, std::move(t)}, shared};
    if (it != inner_->routes.end()) {
      say(route, fmt::format("moved from {} to {}", it->second.acceptor.local.text(), bound.text()));
      old = std::move(it->second.acceptor);
      it->second = std::move(r);
    } else {
      say(route, fmt::format("listening on {}", bound.text()));
      inner_->routes.emplace(route, std::move(r));
    }
    update_backends(*shared, backends);
  }
  if (old) old->stop_and_join();
  return bound;
}

void Balancer::update_backends(RouteShared& shared, const std::vector<SocketAddr>& addrs) const {
  std::lock_guard bl(shared.backends_mu);
  std::lock_guard dl(inner_->draining_mu);
  std::vector<SocketAddr> before;
  for (const auto& b : shared.backends) before.push_back(b->addr);
  auto current = std::move(shared.backends);
  std::vector<std::shared_ptr<Backend>> next;
  std::vector<SocketAddr> after;
  for (const auto& a : addrs) {
    if (std::find(after.begin(), after.end(), a) != after.end()) continue;
    std::shared_ptr<Backend> b;
    if (auto c = std::find_if(current.begin(), current.end(), [&](const auto& x) { return x->addr == a; });
        c != current.end()) {
      b = *c;
      current.erase(c);
    } else if (auto d = std::find_if(inner_->draining.begin(), inner_->draining.end(),
                                     [&](const auto& x) { return x.first == shared.name && x.second->addr == a; });
               d != inner_->draining.end()) {
      b = d->second;
      inner_->draining.erase(d);
    } else {
      b = std::make_shared<Backend>(a);
    }
    next.push_back(std::move(b));
    after.push_back(a);
  }
  shared.backends = std::move(next);
  for (auto& b : current) {
    say(shared.name, fmt::format("backend {} removed ({} open, draining)", b->addr.text(), b->active.load()));
    inner_->draining.emplace_back(shared.name, std::move(b));
  }
  std::erase_if(inner_->draining, [](const auto& x) { return x.second->active.load() == 0; });
  if (after != before) {
    std::string list;
    for (const auto& a : after) list += (list.empty() ? "" : ", ") + a.text();
    say(shared.name, fmt::format("backends [{}]", list));
  }
}

void Balancer::remove_route(const std::string& route) const {
  std::optional<Route> r;
  {
    std::lock_guard lock(inner_->routes_mu);
    auto it = inner_->routes.find(route);
    if (it == inner_->routes.end()) return;
    r = std::move(it->second);
    inner_->routes.erase(it);
  }
  r->acceptor.stop_and_join();
  std::vector<std::shared_ptr<Backend>> taken;
  {
    std::lock_guard bl(r->shared->backends_mu);
    taken = std::move(r->shared->backends);
    r->shared->backends.clear();
  }
  {
    std::lock_guard dl(inner_->draining_mu);
    for (auto& b : taken) {
      if (b->active.load() > 0) inner_->draining.emplace_back(route, std::move(b));
    }
  }
  say(route, fmt::format("removed (was {})", r->acceptor.local.text()));
}

void Balancer::clear() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(inner_->routes_mu);
    for (const auto& [n, _] : inner_->routes) names.push_back(n);
  }
  for (const auto& n : names) remove_route(n);
}

std::uint64_t Balancer::active(const std::string& route, const SocketAddr& backend) const {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(inner_->routes_mu);
    if (auto it = inner_->routes.find(route); it != inner_->routes.end()) {
      std::lock_guard bl(it->second.shared->backends_mu);
      for (const auto& b : it->second.shared->backends) {
        if (b->addr == backend) n += b->active.load();
      }
    }
  }
  std::lock_guard dl(inner_->draining_mu);
  std::erase_if(inner_->draining, [](const auto& x) { return x.second->active.load() == 0; });
  for (const auto& [name, b] : inner_->draining) {
    if (name == route && b->addr == backend) n += b->active.load();
  }
  return n;
}

bool Balancer::wait_drained(const std::string& route, const SocketAddr& backend, clock::Duration limit) const {
  auto deadline = Steady::now() + limit;
  if (active(route, backend) == 0) return true;
  for (;;) {
    auto now = Steady::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Steady::duration>(deadline - now, std::chrono::milliseconds(20)));
    if (active(route, backend) == 0) return true;
  }
}

std::vector<RouteStatus> Balancer::routes() const {
  std::vector<std::tuple<std::string, SocketAddr, std::shared_ptr<RouteShared>>> all;
  {
    std::lock_guard lock(inner_->routes_mu);
    for (const auto& [n, r] : inner_->routes) all.emplace_back(n, r.acceptor.local, r.shared);
  }
  std::vector<RouteStatus> out;
  for (const auto& [name, local, shared] : all) {
    RouteStatus s;
    s.route = name;
    s.listen = local;
    {
      std::lock_guard bl(shared->backends_mu);
      for (const auto& b : shared->backends) s.backends.push_back(b->status());
    }
    {
      std::lock_guard dl(inner_->draining_mu);
      for (const auto& [n, b] : inner_->draining) {
        if (n == name && b->active.load() > 0) s.draining.push_back(b->status());
      }
    }
    s.accepted = shared->accepted.load();
    s.failures = shared->failures.load();
    s.rejected = shared->rejected.load();
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.route < b.route; });
  return out;
}

}  // namespace kyv_core::balance
