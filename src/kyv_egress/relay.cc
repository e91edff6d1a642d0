#include "kyv_egress/relay.h"

#include "kyv_core/threads.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace kyv_egress::relay {

using kyv_core::fd::UniqueFd;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRelayChunk = 1 << 16;  // a default pipe's capacity
constexpr std::size_t kRelayBuffer = 16'384;  // the copy without a pipe
// What one pair moves in a turn before the other pairs of its thread get
// theirs; it comes back for the rest straight after.
constexpr std::size_t kRelayTurn = 1 << 20;
constexpr int kRelayEvents = 128;
// Edge-triggered: a pair's interest never changes, so no epoll_ctl is paid
// per wait; every wake-up moves what it can until the kernel says EAGAIN.
constexpr std::uint32_t kRelayInterest = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool make_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

struct Relay::Worker {
  struct Direction {
    int from = -1;
    int to = -1;
    UniqueFd rd, wr;  // the pipe; none for the buffered copy
    std::unique_ptr<char[]> buf;
    std::size_t off = 0;
    std::size_t queued = 0;  // read from `from`, not yet written to `to`
    bool eof = false;        // nothing more comes from `from`
    bool ended = false;      // `to` is shut for sending
    Steady::time_point last;
  };
  struct Pair {
    UniqueFd a, b;
    Direction ab, ba;
    std::shared_ptr<void> keep;
    bool closed = false;
    bool again = false;  // waiting in `again` for another turn
  };
  enum class Moved { Waiting, Turn, Failed };

  UniqueFd ep, wake;
  std::chrono::nanoseconds idle{};
  std::unique_ptr<kyv_core::threads::OwnedThread> thread;
  std::atomic<std::size_t> load{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::vector<std::unique_ptr<Pair>> inbox;  // guarded by mu
  bool gone = false;                         // guarded by mu: the loop has ended

  // The loop's own.
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<Pair*> again;
  std::size_t closed_count = 0;

  static std::shared_ptr<Worker> start(std::chrono::nanoseconds idle);
  bool push(std::unique_ptr<Pair> p);
  void signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
  }
  void run();
  void take(Steady::time_point now);
  void pump(Pair& p, Steady::time_point now, bool ab = true, bool ba = true);
  void close(Pair& p);
  void sweep(Steady::time_point now);
  static Moved move(Direction& d, Steady::time_point now);
  static void end_if_done(Direction& d);
};

static_assert(alignof(Relay::Worker::Pair) >= 2, "a pair's address leaves its low bit for the side");

std::shared_ptr<Relay::Worker> Relay::Worker::start(std::chrono::nanoseconds idle) {
  auto w = std::make_shared<Worker>();
  w->idle = idle;
  w->ep.reset(::epoll_create1(EPOLL_CLOEXEC));
  w->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->ep || !w->wake) throw std::system_error(errno, std::generic_category(), "relay");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(w->ep.get(), EPOLL_CTL_ADD, w->wake.get(), &ev) != 0) {
    throw std::system_error(errno, std::generic_category(), "relay");
  }
  w->thread = std::make_unique<kyv_core::threads::OwnedThread>("egress-relay", [w] { w->run(); });
  return w;
}

bool Relay::Worker::push(std::unique_ptr<Pair> p) {
  {
    std::lock_guard lock(mu);
    if (gone) return false;
    load.fetch_add(1);
    inbox.push_back(std::move(p));
  }
  signal();
  return true;
}

void Relay::Worker::end_if_done(Direction& d) {
  if (d.ended || !d.eof || d.queued > 0) return;
  (void)::shutdown(d.to, SHUT_WR);
  (void)::shutdown(d.from, SHUT_RD);
  d.ended = true;
}

// Moves what the kernel lets through without waiting: into the pipe while
// it has room and the source has bytes, out while the destination takes
// them, until neither moves or the turn is used up.
Relay::Worker::Moved Relay::Worker::move(Direction& d, Steady::time_point now) {
  std::size_t moved = 0;
  while (true) {
    bool progress = false;
    if (!d.eof && (d.wr ? d.queued < kRelayChunk : d.queued == 0)) {
      ssize_t n = d.wr ? ::splice(d.from, nullptr, d.wr.get(), nullptr, kRelayChunk - d.queued,
                                  SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                       : ::recv(d.from, d.buf.get(), kRelayBuffer, 0);
      if (n > 0) {
        d.queued += static_cast<std::size_t>(n);
        moved += static_cast<std::size_t>(n);
        progress = true;
      } else if (n == 0) {
        d.eof = true;
      } else if (errno == EINTR) {
        continue;
      } else if (!would_block(errno)) {
        return Moved::Failed;
      }
    }
    if (d.queued > 0) {
      ssize_t m = d.wr ? ::splice(d.rd.get(), nullptr, d.to, nullptr, d.queued, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                       : ::send(d.to, d.buf.get() + d.off, d.queued, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (m > 0) {
        d.queued -= static_cast<std::size_t>(m);
        d.off = d.queued == 0 ? 0 : d.off + static_cast<std::size_t>(m);
        moved += static_cast<std::size_t>(m);
        progress = true;
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m == 0 || !would_block(errno)) {
        return Moved::Failed;
      }
    }
    if (progress) d.last = now;
    end_if_done(d);
    if (!progress) return Moved::Waiting;
    if (moved >= kRelayTurn) return Moved::Turn;
  }
}

void Relay::Worker::pump(Pair& p, Steady::time_point now, bool ab, bool ba) {
  Moved x = ab ? move(p.ab, now) : Moved::Waiting;
  Moved y = x == Moved::Failed || !ba ? Moved::Waiting : move(p.ba, now);
  if (x == Moved::Failed || y == Moved::Failed || (p.ab.ended && p.ba.ended)) {
    close(p);
    return;
  }
  if ((x == Moved::Turn || y == Moved::Turn) && !p.again) {
    p.again = true;
    again.push_back(&p);
  }
}

void Relay::Worker::close(Pair& p) {
  if (p.closed) return;
  p.closed = true;
  ++closed_count;
  // Let go first, so that whoever sees the sockets close finds the pair
  // gone from the counts too.
  p.keep.reset();
  load.fetch_sub(1);
  // Removed by hand: a child forked meanwhile may hold the sockets open, and
  // epoll would go on reporting them for a pair that is gone.
  (void)::epoll_ctl(ep.get(), EPOLL_CTL_DEL, p.a.get(), nullptr);
  (void)::epoll_ctl(ep.get(), EPOLL_CTL_DEL, p.b.get(), nullptr);
  p.a.reset();
  p.b.reset();
}

void Relay::Worker::take(Steady::time_point now) {
  std::vector<std::unique_ptr<Pair>> fresh;
  {
    std::lock_guard lock(mu);
    fresh.swap(inbox);
  }
  for (auto& up : fresh) {
    Pair& p = *up;
    pairs.push_back(std::move(up));
    p.ab.last = p.ba.last = now;
    epoll_event ev_a{}, ev_b{};
    ev_a.events = ev_b.events = kRelayInterest;
    ev_a.data.u64 = reinterpret_cast<std::uintptr_t>(&p);
    ev_b.data.u64 = reinterpret_cast<std::uintptr_t>(&p) | 1;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, p.a.get(), &ev_a) != 0 ||
        ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, p.b.get(), &ev_b) != 0) {
      close(p);
      continue;
    }
    pump(p, now);
  }
}

void Relay::Worker::sweep(Steady::time_point now) {
  for (auto& up : pairs) {
    Pair& p = *up;
    if (p.closed) continue;
    for (Direction* d : {&p.ab, &p.ba}) {
      if (!d->eof && d->queued == 0 && now - d->last >= idle) {
        d->eof = true;
        end_if_done(*d);
      }
    }
    if (p.ab.ended && p.ba.ended) close(p);
  }
}

void Relay::Worker::run() {
  epoll_event events[kRelayEvents];
  std::vector<Pair*> later;
  const auto every = std::clamp<std::chrono::nanoseconds>(idle / 2, std::chrono::milliseconds(1), std::chrono::seconds(1));
  auto next_sweep = Steady::now() + every;
  while (!stopping.load()) {
    later.swap(again);
    int timeout = 0;
    if (later.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_sweep - Steady::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    int n = ::epoll_wait(ep.get(), events, kRelayEvents, timeout);
    if (n < 0) {
      if (errno != EINTR) break;
      n = 0;
    }
    const auto now = Steady::now();
    for (int i = 0; i < n; ++i) {
      // The low bit says which side; no bits at all are the wake-up.
      const std::uint64_t tag = events[i].data.u64;
      auto* p = reinterpret_cast<Pair*>(static_cast<std::uintptr_t>(tag & ~std::uint64_t{1}));
      if (p == nullptr) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake.get(), &count, sizeof count);
        if (stopping.load()) break;
        take(now);
        continue;
      }
      if (p->closed) continue;
      // Only the directions this side's readiness can move: bytes to read
      // from it, room to write to it (each waiting direction waits on one).
      const std::uint32_t e = events[i].events;
      const bool from = (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      const bool to = (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
      const bool side_b = (tag & 1) != 0;
      pump(*p, now, side_b ? to : from, side_b ? from : to);
      // A failed side fails the pair even when no direction has bytes for
      // it now (the one it fed has already ended).
      if (!p->closed && (events[i].events & EPOLLERR)) close(*p);
    }
    for (Pair* p : later) {
      p->again = false;
      if (!p->closed) pump(*p, now);
    }
    later.clear();
    if (now >= next_sweep) {
      sweep(now);
      next_sweep = now + every;
    }
    if (closed_count > 0) {
      std::erase_if(again, [](const Pair* p) { return p->closed; });
      std::erase_if(pairs, [](const std::unique_ptr<Pair>& p) { return p->closed; });
      closed_count = 0;
    }
  }
  std::vector<std::unique_ptr<Pair>> fresh;
  {
    std::lock_guard lock(mu);
    gone = true;
    fresh.swap(inbox);
  }
  for (auto& p : pairs) close(*p);
  pairs.clear();
  again.clear();
  load.fetch_sub(fresh.size());
  fresh.clear();
}

Relay::Relay(Options options) : options_(options) {
  if (options_.workers == 0) options_.workers = std::min(usable_cpus(), kMaxWorkers);
}

Relay::~Relay() {
  stop();
  (void)join();
}

bool Relay::add(UniqueFd a, UniqueFd b, std::shared_ptr<void> keep) {
  if (!a || !b || !make_nonblocking(a.get()) || !make_nonblocking(b.get())) return false;
  auto p = std::make_unique<Worker::Pair>();
  p->a = std::move(a);
  p->b = std::move(b);
  p->ab.from = p->ba.to = p->a.get();
  p->ab.to = p->ba.from = p->b.get();
  for (Worker::Direction* d : {&p->ab, &p->ba}) {
    int fds[2];
    if (options_.pipes && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      d->rd.reset(fds[0]);
      d->wr.reset(fds[1]);
    } else {
      d->buf = std::make_unique<char[]>(kRelayBuffer);
    }
  }
  p->keep = std::move(keep);
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  Worker* w = nullptr;
  for (auto& candidate : workers_) {
    if (!w || candidate->load.load() < w->load.load()) w = candidate.get();
  }
  if (workers_.size() < options_.workers && (!w || w->load.load() > 0)) {
    try {
      workers_.push_back(Worker::start(options_.idle));
      w = workers_.back().get();
    } catch (const std::system_error&) {
      // The threads there are take it.
    }
  }
  return w && w->push(std::move(p));
}

void Relay::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (auto& w : workers_) {
    w->stopping.store(true);
    w->signal();
  }
}

bool Relay::join(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (auto& w : workers_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!w->thread->join_or_report(std::max(left, std::chrono::milliseconds::zero()))) all = false;
  }
  return all;
}

std::size_t Relay::pairs() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += w->load.load();
  return n;
}

std::size_t Relay::threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace kyv_egress::relay
