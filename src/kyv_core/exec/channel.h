// A bounded many-sender, one-receiver channel. Senders block while it is
// full; the receiver blocks while it is empty. The channel is closed for the
// receiver when every sender has gone, and for senders when the receiver has
// gone (a send then fails at once, and what was queued is dropped).
// A receiver that waits in poll() beside other descriptors asks for a wake
// descriptor, which turns readable whenever an item or the end arrives.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kyv_core::exec::channel {

namespace detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (wake >= 0) ::close(wake);
  }
  // Under mu. Nonblocking: a counter that is already set stays set.
  void signal() {
    if (wake < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver = true;
  int wake = -1;  // the eventfd of wake_fd(), once asked for
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
  }
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Waits while the channel is full. False when the receiver has gone.
  bool send(T item) {
    if (!s_) return false;
    std::unique_lock l(s_->mu);
    s_->writable.wait(l, [&] { return !s_->receiver || s_->queue.size() < s_->capacity; });
    if (!s_->receiver) return false;
    s_->queue.push_back(std::move(item));
    s_->readable.notify_one();
    s_->signal();
    return true;
  }

  enum class TrySend { Sent, Full, Closed };
  // Never waits: Full when the channel holds its capacity.
  TrySend try_send(T item) {
    if (!s_) return TrySend::Closed;
    std::lock_guard l(s_->mu);
    if (!s_->receiver) return TrySend::Closed;
    if (s_->queue.size() >= s_->capacity) return TrySend::Full;
    s_->queue.push_back(std::move(item));
    s_->readable.notify_one();
    s_->signal();
    return TrySend::Sent;
  }

  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard l(s_->mu);
    return s_->receiver;
  }

  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mu);
      if (--s_->senders == 0) {
        s_->readable.notify_all();
        s_->signal();
      }
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item; nothing once the queue is empty and every sender gone.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock l(s_->mu);
    s_->readable.wait(l, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (s_->queue.empty()) return std::nullopt;
    T item = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->writable.notify_one();
    return item;
  }

  // What a bounded wait found: an item, nothing yet, or the end.
  struct Polled {
    std::optional<T> item;
    bool ended = false;
  };
  // The next item within `wait` (zero: only what is queued now); `ended`
  // once the queue is empty and every sender gone.
  template <class Rep, class Period>
  Polled recv_for(std::chrono::duration<Rep, Period> wait) {
    if (!s_) return {std::nullopt, true};
    std::unique_lock l(s_->mu);
    auto ready = [&] { return !s_->queue.empty() || s_->senders == 0; };
    if (wait.count() > 0) s_->readable.wait_for(l, wait, ready);
    if (s_->queue.empty()) return {std::nullopt, s_->senders == 0};
    T item = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->writable.notify_one();
    return {std::move(item), false};
  }

  // A descriptor that polls readable once an item or the end is there, and
  // stays so until read (clear_wake); -1 when it cannot be made. A receiver
  // reads what is queued after clearing it, so nothing sent later is missed.
  int wake_fd() {
    if (!s_) return -1;
    std::lock_guard l(s_->mu);
    if (s_->wake < 0) {
      s_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (!s_->queue.empty() || s_->senders == 0) s_->signal();
    }
    return s_->wake;
  }
  void clear_wake() {
    if (!s_) return;
    std::lock_guard l(s_->mu);
    if (s_->wake < 0) return;
    std::uint64_t n;
    (void)!::read(s_->wake, &n, sizeof n);
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Closes the channel for the senders and drops what was queued.
  void reset() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard l(s_->mu);
      s_->receiver = false;
      dropped.swap(s_->queue);
      s_->writable.notify_all();
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::State<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kyv_core::exec::channel
