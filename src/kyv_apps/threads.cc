#include "kyv_apps/threads.h"

namespace kyv_apps::threads {

ThreadSet::~ThreadSet() {
  std::lock_guard l(mu_);
  for (auto& e : threads_) {
    if (e.thread.joinable()) e.thread.detach();
  }
}

void ThreadSet::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadSet::spawn(std::function<void()> body) {
  std::lock_guard l(mu_);
  reap_locked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The flag and the wake-up are shared with the thread, so a set gone
  // before its thread ends is never touched by it.
  auto ended = ended_;
  std::thread t([body = std::move(body), done, ended]() mutable {
    {
      // Whatever the body holds goes before the flag is set: it may be the
      // last reference to this set's owner.
      auto b = std::move(body);
      try {
        b();
      } catch (...) {
        // a body reports its own failures; nothing may escape a thread
      }
    }
    done->store(true);
    ended->notify_all();
  });
  threads_.push_back(Entry{std::move(t), std::move(done)});
}

bool ThreadSet::join_for(std::chrono::nanoseconds bound) {
  std::unique_lock l(mu_);
  auto all_done = [this] {
    for (const auto& e : threads_) {
      if (!e.done->load()) return false;
    }
    return true;
  };
  // The flag is set outside the lock, so the wait re-checks on a short
  // period rather than trusting one notification.
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!all_done() && std::chrono::steady_clock::now() < deadline) {
    ended_->wait_until(l, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
  reap_locked();
  if (threads_.empty()) return true;
  for (auto& e : threads_) e.thread.detach();
  threads_.clear();
  return false;
}

std::size_t ThreadSet::size() const {
  std::lock_guard l(mu_);
  return threads_.size();
}

}  // namespace kyv_apps::threads
