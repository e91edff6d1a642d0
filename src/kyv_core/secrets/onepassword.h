// The read-only driver over a 1Password account, through its `op` command
// (or $KYV_OP_BIN). Each org brings its own service-account token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/secrets.h"

namespace kyv_core::secrets {

class OnePasswordDriver final : public Driver {
 public:
  static constexpr std::string_view kName = "onepassword";
  // The org's access token, nothing when the org has none; may throw.
  using TokenProvider = std::function<std::optional<std::string>(std::string_view org)>;

  // `op` is $KYV_OP_BIN when set, else "op" on PATH. What was read is kept
  // for `ttl` per (org, reference); `refresh` fetches anew.
  explicit OnePasswordDriver(TokenProvider tokens, std::chrono::seconds ttl = std::chrono::seconds(300));

  std::string_view name() const override { return kName; }
  // `op read --no-newline op://<reference>`; a reference is
  // "vault/item[/section]/field".
  std::string get(std::string_view org, std::string_view reference) const override;
  // The item's version, from `op item get <item> --vault <vault> --format json`.
  std::uint64_t version(std::string_view org, std::string_view reference) const override;
  std::uint64_t refresh(std::string_view org, std::string_view reference) const override;
  // A plain name (no "/") is no reference, so this driver holds none.
  std::optional<SecretMeta> inspect(std::string_view org, std::string_view reference) const override;

 private:
  struct Cached {
    std::optional<std::string> value;
    std::optional<std::uint64_t> version;
    std::chrono::steady_clock::time_point value_at, version_at;
  };
  using Key = std::pair<std::string, std::string>;
  std::string run(std::string_view org, const std::vector<std::string>& args, std::string_view what) const;
  std::uint64_t fetch_version(std::string_view org, std::string_view reference) const;

  TokenProvider tokens_;
  std::string bin_;
  std::chrono::seconds ttl_;
  mutable std::mutex mu_;
  mutable std::map<Key, Cached> cache_;
};

}  // namespace kyv_core::secrets
