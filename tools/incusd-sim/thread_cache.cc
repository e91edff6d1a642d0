#include "thread_cache.h"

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
  static ThreadCache* cache = new ThreadCache;
  return *cache;
}

void ThreadCache::run(Task task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size()) {
    ready_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { loop(); }).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    if (threads_ > 0 || tasks_.empty()) return;
    Task lost = std::move(tasks_.back());
    tasks_.pop_back();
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
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the next task's wait
    lock.lock();
  }
}

}  // namespace incusd_sim
