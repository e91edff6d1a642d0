// In-memory token buckets keyed by a text, for sign-in and reset attempts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kyv_server::auth::limit {

struct Bucket {
  double tokens = 0;
  double last = 0;  // seconds
};

class RateLimiter {
 public:
  static constexpr std::size_t kMaxKeys = 10000;

  RateLimiter(double capacity, double refill_period_secs);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Nothing when allowed; the whole seconds until an attempt can succeed
  // when refused.
  std::optional<std::uint64_t> take(std::string_view key, double now);
  // What `take` would answer when it refuses, without taking: a request
  // turned away by it before its body is read still spends nothing.
  std::optional<std::uint64_t> refuses(std::string_view key, double now) const;
  std::size_t size() const;

 private:
  double full_at(const Bucket& b, double now) const;
  double capacity_;
  double period_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// Bounds the password hashes running at once (each Argon2 run takes its
// own block of memory): `slots` run, `queue` more wait their turn, and a
// caller beyond those is turned away at once.
class HashGate {
 public:
  HashGate(std::size_t slots, std::size_t queue);
  HashGate(const HashGate&) = delete;
  HashGate& operator=(const HashGate&) = delete;

  // Holds one slot until dropped.
  class Pass {
   public:
    explicit Pass(HashGate* g) : g_(g) {}
    Pass(Pass&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (g_) g_->leave();
    }

   private:
    HashGate* g_;
  };

  // A slot, after waiting for one; none when every slot and queue place is
  // taken.
  std::optional<Pass> enter();
  std::size_t slots() const { return slots_; }
  std::size_t waiting();

 private:
  void leave();
  std::size_t slots_;
  std::size_t queue_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace kyv_server::auth::limit
