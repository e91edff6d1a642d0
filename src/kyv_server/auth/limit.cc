/*
 * Limits attempts per key with token buckets and caps how many password hashes run at once.
 * RateLimiter works out a bucket's refill when it looks at the bucket, so it needs no timer, and
 * take and refuses share full_at for that sum. HashGate counts running and waiting callers under
 * one mutex, and its Pass gives the slot back when destroyed.
 */
#include "kyv_server/auth/limit.h"

#include <algorithm>
#include <cmath>

namespace kyv_server::auth::limit {

RateLimiter::RateLimiter(double capacity, double refill_period_secs)
    : capacity_(capacity), period_(refill_period_secs) {}

double RateLimiter::full_at(const Bucket& b, double now) const {
  // One token returns per period_, up to capacity_. A clock that steps back adds nothing.
  return std::min(b.tokens + std::max(now - b.last, 0.0) / period_, capacity_);
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

std::optional<std::uint64_t> RateLimiter::take(std::string_view key, double now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxKeys) {
      // A bucket that is full again equals a new one, so dropping it loses nothing.
      std::erase_if(buckets_, [&](const auto& kv) { return full_at(kv.second, now) >= capacity_; });
      if (buckets_.size() >= kMaxKeys) return static_cast<std::uint64_t>(std::ceil(period_));
    }
    it = buckets_.emplace(std::string(key), Bucket{capacity_, now}).first;
  }
  Bucket& b = it->second;
  b.tokens = full_at(b, now);
  b.last = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  // With 0.25 tokens and a period of 60, the wait is 0.75 * 60 = 45 seconds.
  const double wait = std::ceil((1 - b.tokens) * period_);
  return static_cast<std::uint64_t>(std::max(wait, 1.0));
}

std::optional<std::uint64_t> RateLimiter::refuses(std::string_view key, double now) const {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) {
    // A new key past the table's size would be refused unless a full
    // bucket can make room.
    if (buckets_.size() < kMaxKeys) return std::nullopt;
    for (const auto& kv : buckets_) {
      if (full_at(kv.second, now) >= capacity_) return std::nullopt;
    }
    return static_cast<std::uint64_t>(std::ceil(period_));
  }
  const double tokens = full_at(it->second, now);
  if (tokens >= 1) return std::nullopt;
  return static_cast<std::uint64_t>(std::max(std::ceil((1 - tokens) * period_), 1.0));
}

HashGate::HashGate(std::size_t slots, std::size_t queue) : slots_(std::max<std::size_t>(slots, 1)), queue_(queue) {}

std::optional<HashGate::Pass> HashGate::enter() {
  std::unique_lock lock(mu_);
  if (running_ >= slots_ && waiting_ >= queue_) return std::nullopt;
  ++waiting_;
  freed_.wait(lock, [&] { return running_ < slots_; });
  --waiting_;
  ++running_;
  return Pass(this);
}

std::size_t HashGate::waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void HashGate::leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  freed_.notify_one();
}

}  // namespace kyv_server::auth::limit
