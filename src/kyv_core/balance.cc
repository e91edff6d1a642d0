#include "kyv_core/balance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_core::balance {

namespace {

using Steady = std::chrono::steady_clock;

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

// A failed connect: the backend is down for a back-off that doubles while
// it stays down; one line when it goes down.
void mark_down(const RouteShared& shared, Backend& b, int err) {
  b.failures.fetch_add(1);
  std::lock_guard sl(b.state_mu);
  auto now = Steady::now();
  bool up = !b.state.down_until || *b.state.down_until <= now;
  auto& bo = b.state.backoff;
  bo = bo == Steady::duration{0} ? std::chrono::duration_cast<Steady::duration>(std::chrono::seconds(2))
                                 : std::min<Steady::duration>(bo * 2, std::chrono::seconds(30));
  b.state.down_until = now + bo;
  if (up) {
    say(shared.name, fmt::format("backend {} down: {} (retry in {})", b.addr.text(), os_text(err),
                                 error::format_duration(bo)));
  }
}

void mark_up(const RouteShared& shared, Backend& b) {
  std::lock_guard sl(b.state_mu);
  if (b.state.backoff != Steady::duration{0}) {
    b.state.down_until.reset();
    b.state.backoff = Steady::duration{0};
    say(shared.name, fmt::format("backend {} up", b.addr.text()));
  }
}

}  // namespace

// One direction of a connection. Short exchanges go through the relay
// thread's buffer, and only what the other side cannot take yet is kept
// here; once a read fills the buffer the rest is spliced through a pipe
// without copying.
struct Flow {
  std::string held;  // read, not yet written
  std::size_t held_at = 0;
  fd::UniqueFd pr, pw;
  std::size_t piped = 0;  // bytes in the pipe
  bool spliced = false;
  bool ended = false;  // the end of input was passed on
};

// A client connection and its backend, owned by one relay thread. Aligned
// so that the low bits of its address tag its epoll events with the side
// and the connect attempt.
struct alignas(16) Conn {
  std::shared_ptr<RouteShared> route;
  std::shared_ptr<Backend> backend;  // counted in its `active` while set
  std::vector<SocketAddr> tried;
  fd::UniqueFd client, server;
  Flow up, down;  // client to backend, backend to client
  Steady::time_point deadline;  // of the connect under way
  Conn *prev = nullptr, *next = nullptr;    // the thread's connections
  Conn *cprev = nullptr, *cnext = nullptr;  // its connects under way, oldest first
  std::uint8_t attempt = 0;
  bool connecting = false, linked_connecting = false, closed = false, queued = false;
  // Edge-triggered readiness, cleared when an operation would block.
  bool client_in = false, client_out = false, server_in = false, server_out = false;
};

namespace {

constexpr std::uint64_t kServerSide = 1;
// A listener's events carry this tag, which no side of a connection takes
// (a client side is 0, a server side odd).
constexpr std::uint64_t kListenerTag = 2;
constexpr std::uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t kWritable = EPOLLOUT | EPOLLHUP | EPOLLERR;
// Operations one direction makes before the thread turns to others.
constexpr int kTurn = 16;
// Connections one listener gives a thread at a time; level-triggered, it
// wakes a thread again while more wait.
constexpr int kAcceptTurn = 32;

std::uint64_t tag(const Conn* c, bool server) {
  return reinterpret_cast<std::uintptr_t>(c) | (server ? kServerSide | (std::uint64_t{c->attempt & 7u} << 1) : 0);
}

}  // namespace

std::size_t relay_threads() {
  cpu_set_t set;
  long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return static_cast<std::size_t>(std::clamp<long>((cpus + 1) / 2, 1, 4));
}

// A route's listening socket in every relay thread's epoll set, where a
// new connection wakes one waiting thread (EPOLLEXCLUSIVE), which accepts
// it and relays it itself: no hand-off between threads on the way.
struct alignas(16) Listener {
  Listener(fd::UniqueFd f, std::shared_ptr<RouteShared> s, std::uint64_t c)
      : fd(std::move(f)), shared(std::move(s)), cap(c) {}
  fd::UniqueFd fd;
  std::shared_ptr<RouteShared> shared;
  const std::uint64_t cap;
  // After a failed accept (out of descriptors, say) a thread leaves the
  // listener for this long, doubling while it fails; 0 once one succeeds.
  std::atomic<std::int64_t> backoff_ms{0};
  std::mutex said_mu;
  std::optional<std::pair<int, Steady::time_point>> said;  // (errno, when written), under said_mu

  // One line for a failed accept, at most one a minute for the same error.
  void failed(int err) {
    std::lock_guard l(said_mu);
    auto now = Steady::now();
    if (!said || said->first != err || now - said->second >= std::chrono::seconds(60)) {
      say(shared->name, fmt::format("accept: {} (retrying)", os_text(err)));
      said = std::make_pair(err, now);
    }
  }
};

// A listener's removal, acknowledged by each relay thread.
struct Removal {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t left = 0;  // under mu
  void done() {
    std::lock_guard l(mu);
    if (--left == 0) cv.notify_all();
  }
};

// One relay thread: its epoll set, the listeners it accepts from, and the
// connections it owns.
struct Worker {
  fd::UniqueFd ep, wake;
  std::mutex mu;
  std::vector<std::pair<Listener*, std::shared_ptr<Removal>>> removals;  // under mu
  bool exited = false;                                                   // under mu
  std::atomic<bool> stop{false};
  std::thread thread;

  // Touched by the thread only.
  Conn* live = nullptr;
  Conn *oldest = nullptr, *newest = nullptr;  // connects under way
  std::vector<Conn*> dead, ready, again;
  std::vector<std::pair<Listener*, Steady::time_point>> paused;  // out of the set until then
  std::unique_ptr<char[]> buf;

  void run();
  void take_removals();
  void accept_from(Listener& l);
  void resume_due(Steady::time_point now);
  void start(fd::UniqueFd client, std::shared_ptr<RouteShared> route);
  void attempt(Conn& c);
  void connected(Conn& c);
  void on_event(Conn& c, bool server, std::uint32_t events);
  void pump(Conn& c);
  // False on a failure, which cuts the connection.
  bool flow(Flow& f, int from, int to, bool& readable, bool& writable, bool& more, bool other_ended);
  void watch_connect(Conn& c);
  void unwatch_connect(Conn& c);
  // A connect that failed (or ran past its limit): the backend is marked
  // down with `err` and the next one is tried.
  void connect_failed(Conn& c, int err);
  void expire(Steady::time_point now);
  void finish(Conn& c, bool cut);
};

struct Relay {
  explicit Relay(std::size_t n);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Every thread accepts from the listener from now on.
  void add(const std::shared_ptr<Listener>& l);
  // No thread accepts from it once this returns; it is then closed.
  void remove(const std::shared_ptr<Listener>& l);
  // Stops the threads and joins them; each closes what it still holds.
  void stop_all();

  std::vector<std::unique_ptr<Worker>> workers;
  // Held here while the threads' sets name them, so that a listener a
  // route forgets to remove is never freed under them.
  std::mutex listeners_mu;
  std::vector<std::shared_ptr<Listener>> listeners;  // under listeners_mu
};

namespace {

bool watch_listener(int ep, Listener& l) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = reinterpret_cast<std::uintptr_t>(&l) | kListenerTag;
  return ::epoll_ctl(ep, EPOLL_CTL_ADD, l.fd.get(), &ev) == 0;
}

void wake_up(Worker& w) {
  std::uint64_t one = 1;
  (void)!::write(w.wake.get(), &one, sizeof one);
}

}  // namespace

Relay::Relay(std::size_t n) {
  try {
    for (std::size_t i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>();
      w->ep.reset(::epoll_create1(EPOLL_CLOEXEC));
      w->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!w->ep || !w->wake) throw error::Error::last_os_error();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      if (::epoll_ctl(w->ep.get(), EPOLL_CTL_ADD, w->wake.get(), &ev) != 0) throw error::Error::last_os_error();
      w->buf = std::make_unique<char[]>(kCopyBuffer);
      Worker* raw = w.get();
      try {
        w->thread = std::thread([raw] {
          pthread_setname_np(pthread_self(), "kyv-lb-relay");
          raw->run();
        });
      } catch (const std::system_error& e) {
        throw error::Error::io(error::IoError::from_errno(e.code().value()));
      }
      workers.push_back(std::move(w));
    }
  } catch (const error::Error&) {
    stop_all();
    throw;
  }
}

void Relay::stop_all() {
  for (auto& w : workers) {
    w->stop.store(true);
    wake_up(*w);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

Relay::~Relay() { stop_all(); }

void Relay::add(const std::shared_ptr<Listener>& l) {
  {
    std::lock_guard lock(listeners_mu);
    listeners.push_back(l);
  }
  for (auto& w : workers) {
    if (!watch_listener(w->ep.get(), *l)) {
      const int err = errno;
      remove(l);
      throw error::Error::io(error::IoError::from_errno(err));
    }
  }
}

void Relay::remove(const std::shared_ptr<Listener>& l) {
  // Each thread takes it out of its set between two of its waits, so that
  // no event of it is left in a batch it is working through.
  auto removal = std::make_shared<Removal>();
  removal->left = workers.size() + 1;
  for (auto& w : workers) {
    bool gone;
    {
      std::lock_guard lock(w->mu);
      gone = w->exited;
      if (!gone) w->removals.emplace_back(l.get(), removal);
    }
    if (gone) {
      removal->done();
    } else {
      wake_up(*w);
    }
  }
  removal->done();
  {
    std::unique_lock lock(removal->mu);
    removal->cv.wait(lock, [&] { return removal->left == 0; });
  }
  std::lock_guard lock(listeners_mu);
  std::erase(listeners, l);
}

void Worker::run() {
  // A write to a closed peer fails instead of signalling.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  constexpr int kBatch = 128;
  epoll_event evs[kBatch];
  while (!stop.load()) {
    int timeout = 100;
    if (!ready.empty()) {
      timeout = 0;
    } else {
      auto soonest = oldest ? oldest->deadline : Steady::time_point::max();
      for (const auto& [l, until] : paused) soonest = std::min(soonest, until);
      if (soonest != Steady::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Steady::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 100));
      }
    }
    int n = ::epoll_wait(ep.get(), evs, kBatch, timeout);
    if (n < 0 && errno != EINTR) {
      say("relay", fmt::format("epoll: {}", os_text(errno)));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    bool woken = false;
    for (int i = 0; i < n; ++i) {
      std::uint64_t t = evs[i].data.u64;
      if (t == 0) {
        woken = true;
        continue;
      }
      if ((t & 15) == kListenerTag) {
        accept_from(*reinterpret_cast<Listener*>(t & ~std::uint64_t{15}));
        continue;
      }
      auto* c = reinterpret_cast<Conn*>(t & ~std::uint64_t{15});
      bool server = (t & kServerSide) != 0;
      // A closed connection, or the socket of a connect given up on.
      if (c->closed || (server && ((t >> 1) & 7u) != (c->attempt & 7u))) continue;
      on_event(*c, server, evs[i].events);
    }
    if (!ready.empty()) {
      again.swap(ready);
      for (Conn* c : again) {
        c->queued = false;
        if (!c->closed) pump(*c);
      }
      again.clear();
    }
    if (oldest || !paused.empty()) {
      const auto now = Steady::now();
      if (oldest) expire(now);
      resume_due(now);
    }
    for (Conn* c : dead) delete c;
    dead.clear();
    // Between two waits: no event of a listener taken out now is left.
    if (woken) take_removals();
  }
  {
    std::lock_guard lock(mu);
    exited = true;
  }
  take_removals();
  while (live) finish(*live, false);
  for (Conn* c : dead) delete c;
  dead.clear();
}

void Worker::take_removals() {
  std::uint64_t count;
  (void)!::read(wake.get(), &count, sizeof count);
  std::vector<std::pair<Listener*, std::shared_ptr<Removal>>> got;
  {
    std::lock_guard lock(mu);
    got.swap(removals);
  }
  for (auto& [l, removal] : got) {
    (void)::epoll_ctl(ep.get(), EPOLL_CTL_DEL, l->fd.get(), nullptr);  // not there while paused
    std::erase_if(paused, [&](const auto& p) { return p.first == l; });
    removal->done();
  }
}

void Worker::accept_from(Listener& l) {
  for (int i = 0; i < kAcceptTurn && !stop.load(std::memory_order_relaxed); ++i) {
    // Non-blocking for the relay; TCP_NODELAY and keep-alive come from the
    // listener.
    int c = ::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR || e == ECONNABORTED) continue;
      // Out of descriptors or memory: this thread leaves the listener for a
      // while (5 ms, doubling up to a second) instead of spinning on it.
      l.failed(e);
      std::int64_t was = l.backoff_ms.load();
      std::int64_t next;
      do {
        next = was == 0 ? 5 : std::min<std::int64_t>(was * 2, 1000);
      } while (!l.backoff_ms.compare_exchange_weak(was, next));
      (void)::epoll_ctl(ep.get(), EPOLL_CTL_DEL, l.fd.get(), nullptr);
      paused.emplace_back(&l, Steady::now() + std::chrono::milliseconds(next));
      return;
    }
    if (l.backoff_ms.load(std::memory_order_relaxed) != 0) l.backoff_ms.store(0);
    fd::UniqueFd conn(c);
    RouteShared& shared = *l.shared;
    shared.accepted.fetch_add(1);
    if (shared.active.fetch_add(1) >= l.cap) {
      shared.active.fetch_sub(1);
      shared.rejected.fetch_add(1);
      continue;
    }
    start(std::move(conn), l.shared);
  }
}

void Worker::resume_due(Steady::time_point now) {
  for (auto it = paused.begin(); it != paused.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    if (!watch_listener(ep.get(), *it->first)) {
      it->second = now + std::chrono::milliseconds(100);  // tried again shortly
      ++it;
      continue;
    }
    it = paused.erase(it);
  }
}

void Worker::start(fd::UniqueFd client, std::shared_ptr<RouteShared> route) {
  auto* c = new Conn;
  c->route = std::move(route);
  c->client = std::move(client);
  c->next = live;
  if (live) live->prev = c;
  live = c;
  epoll_event ev{};
  ev.events = kEvents;
  ev.data.u64 = tag(c, false);
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c->client.get(), &ev) != 0) return finish(*c, false);
  attempt(*c);
}

// Connects to the next backend to try; a backend that refuses at once is
// marked down and the next one tried, and with none left the client goes.
void Worker::attempt(Conn& c) {
  auto& shared = *c.route;
  for (;;) {
    std::shared_ptr<Backend> b;
    {
      std::lock_guard bl(shared.backends_mu);
      if (!shared.backends.empty()) {
        auto now = Steady::now();
        auto start = static_cast<std::size_t>(shared.cursor.fetch_add(1) % shared.backends.size());
        b = pick(shared.backends, start, c.tried, now);
        if (b) b->active.fetch_add(1);
      }
    }
    if (!b) {
      shared.failures.fetch_add(1);
      return finish(c, false);
    }
    c.tried.push_back(b->addr);
    c.backend = b;
    int err = 0;
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(b->addr, ss);
    fd::UniqueFd s;
    if (len == 0) {
      err = EINVAL;
    } else {
      s.reset(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!s) err = errno;
    }
    bool pending = false;
    if (s) {
      tune(s.get());
      if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        if (errno == EINPROGRESS || errno == EINTR) {
          pending = true;
        } else {
          err = errno;
          s.reset();
        }
      }
    }
    if (s) {
      ++c.attempt;
      c.server = std::move(s);
      c.server_in = c.server_out = false;
      epoll_event ev{};
      ev.events = kEvents;
      ev.data.u64 = tag(&c, true);
      if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.server.get(), &ev) != 0) return finish(c, false);
      if (!pending) return connected(c);
      c.connecting = true;
      c.deadline = Steady::now() + kConnectLimit;
      watch_connect(c);
      return;
    }
    mark_down(shared, *b, err);
    b->active.fetch_sub(1);
    c.backend.reset();
  }
}

void Worker::connected(Conn& c) {
  c.connecting = false;
  unwatch_connect(c);
  mark_up(*c.route, *c.backend);
  pump(c);
}

void Worker::on_event(Conn& c, bool server, std::uint32_t events) {
  if (server && c.connecting) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    // A connect that failed reports an error or a hang-up: only then is
    // its error asked for.
    int so = 0;
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
      socklen_t sl = sizeof so;
      if (getsockopt(c.server.get(), SOL_SOCKET, SO_ERROR, &so, &sl) != 0) so = errno;
    }
    if (so == 0 && (events & (EPOLLERR | EPOLLHUP)) == 0) {
      c.server_out = true;
      c.server_in = (events & kReadable) != 0;
      return connected(c);
    }
    return connect_failed(c, so == 0 ? ECONNREFUSED : so);
  }
  bool& in = server ? c.server_in : c.client_in;
  bool& out = server ? c.server_out : c.client_out;
  if (events & kReadable) in = true;
  if (events & kWritable) out = true;
  if (!c.connecting) pump(c);
}

void Worker::pump(Conn& c) {
  bool more = false;
  if (!flow(c.up, c.client.get(), c.server.get(), c.client_in, c.server_out, more, c.down.ended) ||
      !flow(c.down, c.server.get(), c.client.get(), c.server_in, c.client_out, more, c.up.ended)) {
    return finish(c, true);
  }
  if (c.up.ended && c.down.ended) return finish(c, false);
  if (more && !c.queued) {
    c.queued = true;
    ready.push_back(&c);
  }
}

// Copies until the end of `from`'s input, then half-closes `to` (unless
// the other direction has ended too: both sockets are closed next, which
// says the same); stops when either side would block, or after its turn
// (`more` then set).
bool Worker::flow(Flow& f, int from, int to, bool& readable, bool& writable, bool& more, bool other_ended) {
  for (int turn = 0; !f.ended; ++turn) {
    bool holding = f.piped > 0 || f.held_at < f.held.size();
    if (holding ? !writable : !readable) return true;
    if (turn == kTurn) {
      more = true;
      return true;
    }
    if (f.piped > 0) {
      ssize_t m = ::splice(f.pr.get(), nullptr, to, nullptr, f.piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        writable = false;
        continue;
      }
      if (m <= 0) return false;
      f.piped -= static_cast<std::size_t>(m);
      continue;
    }
    if (f.held_at < f.held.size()) {
      ssize_t m = ::send(to, f.held.data() + f.held_at, f.held.size() - f.held_at, MSG_NOSIGNAL);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        writable = false;
        continue;
      }
      if (m <= 0) return false;
      f.held_at += static_cast<std::size_t>(m);
      if (f.held_at == f.held.size()) {
        f.held.clear();
        f.held_at = 0;
      }
      continue;
    }
    // The next bytes: into the pipe while splicing, else into the buffer.
    ssize_t n = f.spliced ? ::splice(from, nullptr, f.pw.get(), nullptr, 64 * 1024, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                          : ::read(from, buf.get(), kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      readable = false;
      continue;
    }
    if (n < 0 && f.spliced && (errno == EINVAL || errno == ENOSYS)) {
      f.spliced = false;  // not a pair the kernel splices
      continue;
    }
    if (n < 0) return false;
    if (n == 0) {
      if (!other_ended) ::shutdown(to, SHUT_WR);
      f.ended = true;
      return true;
    }
    if (f.spliced) {
      f.piped = static_cast<std::size_t>(n);
      continue;
    }
    std::size_t off = 0;
    while (writable && off < static_cast<std::size_t>(n)) {
      ssize_t m = ::send(to, buf.get() + off, static_cast<std::size_t>(n) - off, MSG_NOSIGNAL);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        writable = false;
        break;
      }
      if (m <= 0) return false;
      off += static_cast<std::size_t>(m);
    }
    if (off < static_cast<std::size_t>(n)) f.held.assign(buf.get() + off, static_cast<std::size_t>(n) - off);
    if (static_cast<std::size_t>(n) == kCopyBuffer && !f.pr) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        f.pr.reset(p[0]);
        f.pw.reset(p[1]);
        f.spliced = true;
      }
    }
  }
  return true;
}

void Worker::watch_connect(Conn& c) {
  c.linked_connecting = true;
  c.cprev = newest;
  c.cnext = nullptr;
  if (newest) newest->cnext = &c;
  newest = &c;
  if (!oldest) oldest = &c;
}

void Worker::unwatch_connect(Conn& c) {
  if (!c.linked_connecting) return;
  c.linked_connecting = false;
  (c.cprev ? c.cprev->cnext : oldest) = c.cnext;
  (c.cnext ? c.cnext->cprev : newest) = c.cprev;
  c.cprev = c.cnext = nullptr;
}

void Worker::connect_failed(Conn& c, int err) {
  c.connecting = false;
  unwatch_connect(c);
  c.server.reset();
  mark_down(*c.route, *c.backend, err);
  c.backend->active.fetch_sub(1);
  c.backend.reset();
  attempt(c);
}

// Connects past the time limit count as failures of their backend.
void Worker::expire(Steady::time_point now) {
  while (oldest && oldest->deadline <= now) {
    connect_failed(*oldest, ETIMEDOUT);
  }
}

// Closes both sides (after a failure, cutting both first so that neither
// peer waits on the other) and gives back the connection's counts.
void Worker::finish(Conn& c, bool cut) {
  if (c.closed) return;
  if (cut && c.client && c.server) {
    ::shutdown(c.client.get(), SHUT_RDWR);
    ::shutdown(c.server.get(), SHUT_RDWR);
  }
  unwatch_connect(c);
  (c.prev ? c.prev->next : live) = c.next;
  if (c.next) c.next->prev = c.prev;
  c.prev = c.next = nullptr;
  c.closed = true;
  c.client.reset();
  c.server.reset();
  c.up = Flow{};
  c.down = Flow{};
  if (c.backend) c.backend->active.fetch_sub(1);
  c.backend.reset();
  c.route->active.fetch_sub(1);
  dead.push_back(&c);
}

BackendStatus Backend::status() const {
  BackendStatus s{addr, active.load(), failures.load(), false};
  std::lock_guard sl(state_mu);
  s.down = state.down_until && *state.down_until > Steady::now();
  return s;
}

void Acceptor::stop_and_join() {
  if (listener && relay) relay->remove(listener);
  listener.reset();
}

Inner::Inner(std::uint64_t cap) : max_connections(cap) {}

Inner::~Inner() {
  for (auto& [_, r] : routes) r.acceptor.stop_and_join();
  relay.reset();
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
    // Accepted connections inherit these, which saves three calls on each.
    tune(l.get());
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
    if (!inner_->relay) inner_->relay = std::make_unique<Relay>(relay_threads());
    auto shared = it != inner_->routes.end() ? it->second.shared : std::make_shared<RouteShared>(route);
    auto listener = std::make_shared<Listener>(std::move(l), shared, inner_->max_connections);
    inner_->relay->add(listener);
    Route r{listen, Acceptor{bound, listener, inner_->relay.get()}, shared};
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
