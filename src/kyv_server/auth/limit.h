// In-memory token buckets keyed by a text, for sign-in and reset attempts.
#pragma once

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
  std::size_t size() const;

 private:
  double full_at(const Bucket& b, double now) const;
  double capacity_;
  double period_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace kyv_server::auth::limit
