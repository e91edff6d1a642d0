#include "kyv_daemon/event_fanout.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_daemon/owned_thread.h"

namespace kyv_daemon::daemon {

namespace handoff = kyv_server::server::handoff;
using kyv_core::fd::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// How often both threads look at the stop flags when nothing else wakes them.
constexpr std::chrono::milliseconds kSlice{250};
// The whole log at most per wait: a busy second never skips an event the
// log still holds.
constexpr std::size_t kBatchLimit = kyv_core::stack::controller::kEventLogSize;
// What a new stream is sent of the past, as a thread-served stream was.
constexpr std::size_t kBacklogLimit = 200;

struct Frame {
  std::uint64_t seq;
  std::string stack;
  std::size_t begin, end;  // within the batch's bytes
};

// Events serialised once for every follower.
struct Batch {
  std::string bytes;
  std::vector<Frame> frames;
  std::uint64_t last = 0;
};

Batch serialise(const std::vector<kyv_core::stack::controller::Event>& events) {
  Batch b;
  b.frames.reserve(events.size());
  for (const auto& e : events) {
    const std::size_t begin = b.bytes.size();
    b.bytes += event_frame(e);
    b.frames.push_back(Frame{e.seq, e.stack, begin, b.bytes.size()});
    b.last = std::max(b.last, e.seq);
  }
  return b;
}

struct Follower {
  UniqueFd fd;
  std::vector<std::function<bool()>> checks;
  std::function<bool(const std::string&)> visible;
  std::uint64_t cursor = 0;
  std::string out;        // queued bytes the socket has not taken
  std::size_t sent = 0;   // of `out`
  Clock::time_point last_flush = Clock::now();
  bool watching_out = false;
  bool flush_due = false;

  std::size_t pending() const { return out.size() - sent; }
};

void log_line(const std::string& s) { std::fputs((s + "\n").c_str(), stderr); }

// One writer thread's inbox: the batches it has still to send and the
// followers it has still to take.
struct Shard {
  UniqueFd wake;
  std::mutex mu;
  std::deque<std::shared_ptr<const Batch>> batches;
  std::vector<std::unique_ptr<Follower>> joining;
  bool closed = false;  // under mu: no follower joins any more

  void notify() const {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

}  // namespace

struct EventFanout::State {
  std::shared_ptr<const EventSource> source;
  Options options;
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<std::size_t> next_shard{0};
  std::atomic<std::size_t> count{0};

  void notify() const {
    for (const auto& s : shards) s->notify();
  }
  bool done() const { return stopping.load(std::memory_order_acquire) || source->stopped(); }

  void hub();
  void writer(Shard& shard);
};

namespace {

// Writes what is queued without blocking; false when the socket failed.
bool drain(Follower& f) {
  while (f.pending() > 0) {
    ssize_t n = ::send(f.fd.get(), f.out.data() + f.sent, f.pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      f.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (f.pending() == 0) {
    f.out.clear();
    f.sent = 0;
  } else if (f.sent >= (std::size_t{1} << 16) && f.sent * 2 >= f.out.size()) {
    // Keeps the queue from growing by what was already sent.
    f.out.erase(0, f.sent);
    f.sent = 0;
  }
  return true;
}

// Queues `bytes`, writing them straight from the caller's buffer when
// nothing waits before them.
bool put(Follower& f, std::string_view bytes) {
  if (f.pending() == 0) {
    while (!bytes.empty()) {
      ssize_t n = ::send(f.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
  }
  f.out.append(bytes);
  return true;
}

}  // namespace

void EventFanout::State::hub() {
  // The newest event now: followers are brought up to it when they join.
  std::uint64_t cursor = source->wait_events(0, 0, std::chrono::milliseconds(0)).first;
  while (!done()) {
    auto [next, events] = source->wait_events(cursor, kBatchLimit, kSlice);
    cursor = std::max(cursor, next);
    if (events.empty()) continue;
    if (options.linger.count() > 0) {
      std::this_thread::sleep_for(options.linger);
      auto [later, more] = source->wait_events(cursor, kBatchLimit, std::chrono::milliseconds(0));
      cursor = std::max(cursor, later);
      events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    auto batch = std::make_shared<const Batch>(serialise(events));
    for (const auto& s : shards) {
      {
        std::lock_guard lock(s->mu);
        s->batches.push_back(batch);
      }
      s->notify();
    }
  }
  notify();
}

namespace {

// The writer thread's side: the followers' sockets, their queues and the
// epoll set over them.
class Writer {
 public:
  explicit Writer(EventFanout::State& st, int ep) : st_(st), ep_(ep) {}

  // New followers are brought up to date from the log itself, after every
  // batch already taken: a batch that follows may repeat, never skip.
  void join(std::unique_ptr<Follower> f) {
    const int fd = f->fd.get();
    const int flags = ::fcntl(fd, F_GETFL);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
    Follower& ref = *f;
    followers_.emplace(fd, std::move(f));
    st_.count.fetch_add(1, std::memory_order_acq_rel);
    auto [next, events] = st_.source->wait_events(ref.cursor, kBacklogLimit, std::chrono::milliseconds(0));
    if (!events.empty()) {
      if (!deliver(ref, serialise(events))) return close(fd);
      ref.flush_due = true;
    }
    ref.cursor = std::max(ref.cursor, next);
  }

  void publish(const Batch& b) {
    for (auto it = followers_.begin(); it != followers_.end();) {
      Follower& f = *it->second;
      const int fd = it->first;
      ++it;
      if (!deliver(f, b)) close(fd);
    }
  }

  // Flushes every follower that got a batch, and keeps alive those that
  // had nothing for the period; returns the time to the next keep-alive.
  std::chrono::milliseconds flush_all() {
    const auto now = Clock::now();
    auto next = kSlice;
    for (auto it = followers_.begin(); it != followers_.end();) {
      Follower& f = *it->second;
      const int fd = it->first;
      ++it;
      bool ok = true;
      if (!f.flush_due && now - f.last_flush >= st_.options.keepalive) {
        ok = put(f, ": keepalive\n\n");
        f.flush_due = true;
      }
      if (ok && f.flush_due) ok = flush(f, now);
      if (!ok) {
        close(fd);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(f.last_flush + st_.options.keepalive - now);
      next = std::clamp(left, std::chrono::milliseconds(1), next);
    }
    return next;
  }

  void on_event(const epoll_event& ev) {
    auto it = followers_.find(ev.data.fd);
    if (it == followers_.end()) return;
    Follower& f = *it->second;
    if (ev.events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) return close(ev.data.fd);
    if (ev.events & EPOLLIN) {
      // A follower only reads; what it sends is dropped, and its end ends
      // the stream.
      char buf[4096];
      ssize_t n = ::recv(ev.data.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return close(ev.data.fd);
    }
    if (ev.events & EPOLLOUT) {
      if (!drain(f)) return close(ev.data.fd);
      watch(f);
    }
  }

  void close_all() {
    while (!followers_.empty()) close(followers_.begin()->first);
  }

 private:
  // The batch's events this follower sees and has not had.
  bool deliver(Follower& f, const Batch& b) {
    f.flush_due = true;
    bool all = true;
    try {
      for (const auto& fr : b.frames) {
        if (fr.seq <= f.cursor || !f.visible(fr.stack)) {
          all = false;
          break;
        }
      }
      if (all) {
        if (!put(f, b.bytes)) return false;
      } else {
        std::string mine;
        for (const auto& fr : b.frames) {
          if (fr.seq > f.cursor && f.visible(fr.stack)) mine.append(b.bytes, fr.begin, fr.end - fr.begin);
        }
        if (!mine.empty() && !put(f, mine)) return false;
      }
    } catch (const std::exception& e) {
      log_line(fmt::format("kyv serve: closed an event stream: {}", e.what()));
      return false;
    }
    f.cursor = std::max(f.cursor, b.last);
    return f.pending() <= st_.options.queue_limit;
  }

  // A flush: the caller read again after the write, as a connection
  // thread's stream did.
  bool flush(Follower& f, Clock::time_point now) {
    f.flush_due = false;
    f.last_flush = now;
    try {
      for (const auto& check : f.checks) {
        if (!check()) return false;
      }
    } catch (const std::exception& e) {
      log_line(fmt::format("kyv serve: closed an event stream: {}", e.what()));
      return false;
    }
    if (f.pending() > st_.options.queue_limit) return false;
    watch(f);
    return true;
  }

  void watch(Follower& f) {
    const bool want = f.pending() > 0;
    if (want == f.watching_out) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
    ev.data.fd = f.fd.get();
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, f.fd.get(), &ev);
    f.watching_out = want;
  }

  // The stream's usual end: the sending side closed after what the socket
  // took.
  void close(int fd) {
    auto it = followers_.find(fd);
    if (it == followers_.end()) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ::shutdown(fd, SHUT_WR);
    followers_.erase(it);
    st_.count.fetch_sub(1, std::memory_order_acq_rel);
  }

  EventFanout::State& st_;
  int ep_;
  std::unordered_map<int, std::unique_ptr<Follower>> followers_;
};

}  // namespace

void EventFanout::State::writer(Shard& shard) {
  const int wake = shard.wake.get();
  UniqueFd ep(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event wev{};
  wev.events = EPOLLIN;
  wev.data.fd = wake;
  if (!ep || ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake, &wev) != 0) {
    log_line(fmt::format("kyv serve: event streams: epoll: {}", kyv_core::error::IoError::from_errno(errno).text));
    std::lock_guard lock(shard.mu);
    shard.closed = true;
    shard.joining.clear();
    return;
  }
  Writer w(*this, ep.get());
  std::vector<epoll_event> evs(256);
  auto timeout = kSlice;
  while (!done()) {
    int n = ::epoll_wait(ep.get(), evs.data(), static_cast<int>(evs.size()), static_cast<int>(timeout.count()));
    if (n < 0 && errno != EINTR) {
      log_line(fmt::format("kyv serve: event streams: epoll: {}", kyv_core::error::IoError::from_errno(errno).text));
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (evs[static_cast<std::size_t>(i)].data.fd == wake) {
        std::uint64_t v;
        (void)!::read(wake, &v, sizeof v);
      } else {
        w.on_event(evs[static_cast<std::size_t>(i)]);
      }
    }
    std::deque<std::shared_ptr<const Batch>> taken;
    std::vector<std::unique_ptr<Follower>> arrived;
    {
      std::lock_guard lock(shard.mu);
      taken.swap(shard.batches);
      arrived.swap(shard.joining);
    }
    // Batches taken before a follower joins are in the log it reads.
    for (const auto& b : taken) w.publish(*b);
    for (auto& f : arrived) w.join(std::move(f));
    timeout = w.flush_all();
  }
  {
    std::lock_guard lock(shard.mu);
    shard.closed = true;
    shard.joining.clear();
  }
  w.close_all();
}

std::shared_ptr<EventFanout> EventFanout::start(std::shared_ptr<const EventSource> source, Options options) {
  std::shared_ptr<EventFanout> f(new EventFanout());
  f->state_ = std::make_shared<State>();
  f->state_->source = std::move(source);
  f->state_->options = options;
  for (std::size_t i = 0; i < std::max<std::size_t>(options.writers, 1); ++i) {
    auto s = std::make_unique<Shard>();
    s->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    f->state_->shards.push_back(std::move(s));
  }
  auto st = f->state_;
  try {
    for (std::size_t i = 0; i < st->shards.size(); ++i) {
      Shard* shard = st->shards[i].get();
      f->writers_.push_back(
          std::make_unique<OwnedThread>(fmt::format("kyv-fanout-{}", i), [st, shard] { st->writer(*shard); }));
    }
    f->hub_ = std::make_unique<OwnedThread>("kyv-events", [st] { st->hub(); });
  } catch (...) {
    f->stop(std::chrono::seconds(5));
    throw;
  }
  return f;
}

EventFanout::~EventFanout() {
  if (state_ && !state_->stopping.load()) stop(std::chrono::seconds(5));
}

void EventFanout::add(handoff::Handoff socket, std::function<bool(const std::string&)> visible, std::uint64_t cursor) {
  auto f = std::make_unique<Follower>();
  f->fd = std::move(socket.fd);
  f->checks = std::move(socket.checks);
  f->visible = std::move(visible);
  f->cursor = cursor;
  Shard& shard = *state_->shards[state_->next_shard.fetch_add(1) % state_->shards.size()];
  {
    std::lock_guard lock(shard.mu);
    if (shard.closed) {
      ::shutdown(f->fd.get(), SHUT_WR);
      return;
    }
    shard.joining.push_back(std::move(f));
  }
  shard.notify();
}

bool EventFanout::stop(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  state_->stopping.store(true, std::memory_order_release);
  state_->notify();
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  };
  bool ok = !hub_ || hub_->join_for(left());
  for (auto& w : writers_) ok = w->join_for(left()) && ok;
  return ok;
}

std::size_t EventFanout::followers() const { return state_->count.load(std::memory_order_acquire); }

}  // namespace kyv_daemon::daemon
