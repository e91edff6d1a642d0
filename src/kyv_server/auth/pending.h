// Browser ceremonies that span two requests: provider sign-in flows and
// passkey challenges, each kept in a bounded in-memory table under the
// random value the browser carries back; and the small rules those routes
// share.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kyv_server/auth/error.h"
#include "kyv_server/auth/principal.h"

namespace kyv_server::auth::http::external {

// Entries at which an insert first sweeps out the expired ones, and the
// ceiling it refuses at.
inline constexpr std::size_t kSweepAt = 5000;
inline constexpr std::size_t kPendingCap = 10000;

template <class T>
class Pending {
 public:
  // RateLimited (60 s) when full after the sweep; the value is dropped.
  void insert(std::string key, std::int64_t expiry, T value, std::int64_t now) {
    std::lock_guard lock(mu_);
    if (map_.size() >= kSweepAt) {
      std::erase_if(map_, [now](const auto& kv) { return kv.second.first <= now; });
    }
    if (map_.size() >= kPendingCap) throw AuthError::rate_limited(60);
    map_.insert_or_assign(std::move(key), std::make_pair(expiry, std::move(value)));
  }
  // Removes the entry; its value while it has not expired.
  std::optional<T> take(const std::string& key, std::int64_t now) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    auto entry = std::move(it->second);
    map_.erase(it);
    if (entry.first <= now) return std::nullopt;
    return std::move(entry.second);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<std::int64_t, T>> map_;
};

inline constexpr std::int64_t kFlowSecs = 600;
inline constexpr std::int64_t kChallengeSecs = 300;

struct Flow {
  std::optional<std::int64_t> link_user;
  std::string provider;
  std::string cookie_hash;  // SHA-256 of the kyv_oauth cookie value
  std::string verifier;
  std::string nonce;
  std::string next = "/";
  std::optional<std::string> invite;
};

struct LoginChallenge {
  std::optional<std::int64_t> user_id;
};
struct RegistrationChallenge {
  std::int64_t user_id = 0;
  std::string user_handle;
};
struct Challenge {
  std::variant<LoginChallenge, RegistrationChallenge> form;
};

// 32 random bytes as unpadded base64url; Internal when the source fails.
std::string random_b64();
// Raw random bytes; Internal when the source fails.
std::string random_raw(std::size_t n);
// The caller's user id when a browser session signed it in; Forbidden
// "{action} from a signed-in browser session, not with an API token".
std::int64_t session_only(const Principal& p, std::string_view action);
// The text when it is a path on this site to return to after a sign-in.
std::optional<std::string> safe_next(std::string_view next);

}  // namespace kyv_server::auth::http::external
