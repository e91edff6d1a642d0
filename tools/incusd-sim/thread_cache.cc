#include "thread_cache.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace incusd_sim {

namespace {
// Enough for a burst of requests; an idle thread ends after kIdleFor.
constexpr std::size_t kIdleKept = 256;
constexpr auto kIdleFor = std::chrono::seconds(10);
}  // namespace

ThreadCache& ThreadCache::shared() {
  static ThreadCache* cache = new ThreadCache([](std::function<void()> f) { std::thread(std::move(f)).detach(); });
  return *cache;
}

ThreadCache::ThreadCache(Start start) : start_(std::move(start)) {}

void ThreadCache::run(Task task) {
  std::unique_lock lock(mu_);
  const std::uint64_t id = next_id_++;
  tasks_.push_back({id, std::move(task)});
  if (idle_ >= tasks_.size()) {
    ready_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    start_([this] { loop(); });
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    if (threads_ > 0) return;
    // No thread runs: this call's own task is given up, wherever it stands
    // in the queue (another caller's start may have failed after it was
    // queued); one a thread has taken already runs.
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [id](const Queued& q) { return q.id == id; });
    if (it == tasks_.end()) return;
    Task lost = std::move(it->task);
    tasks_.erase(it);
    lock.unlock();
    throw;
  }
}

void ThreadCache::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (tasks_.empty()) {
      if (idle_ >= kIdleKept) {
        --threads_;
        return;
      }
      ++idle_;
      bool got = ready_.wait_for(lock, kIdleFor, [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
    }
    Task task = std::move(tasks_.front().task);
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the next task's wait
    lock.lock();
  }
}

}  // namespace incusd_sim
