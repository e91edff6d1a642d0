// The org's workspace settings as the sandbox tools read them, and the pure
// rules that turn duration texts into a sandbox's deadlines and back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/flex.h"
#include "kyv_core/org.h"
#include "kyv_core/record.h"

namespace kyv_daemon::workspace {

inline constexpr std::uint64_t kThirtyDays = 2'592'000;

// One org's "workspaces/settings.json"; every key may be absent.
struct Settings {
  std::uint32_t max_workspaces = 1;
  std::string sandbox_expiry = "24h";
  std::string sandbox_idle = "2h";
  std::string secret_refresh = "1h";
  std::optional<std::string> home_kind;
  std::optional<std::string> home_pool;

  static const kyv_core::record::Table<Settings>& table();
};

// The workspace files of the daemon's state root.
class Store {
 public:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  // The state root for "default", orgs/<org> under it for any other.
  std::filesystem::path org_root(const kyv_core::org::OrgId& org) const;
  // The defaults when the file is absent.
  Settings settings(const kyv_core::org::OrgId& org) const;

 private:
  std::filesystem::path root_;
};

// A sandbox's lifetime: more than nothing, at most 30 days.
kyv_core::flex::Duration lifetime(std::string_view text);
// An idle timeout: none for "off", "never" and "none"; else a minute to 30 days.
std::optional<kyv_core::flex::Duration> idle(std::string_view text);

struct Deadlines {
  std::uint64_t expires_at = 0;
  std::optional<std::uint64_t> idle_timeout;  // whole seconds
};
// The deadlines of a new sandbox from the call's texts, else the settings'.
Deadlines sandbox_deadlines(const Settings& settings, const std::optional<std::string>& expires,
                            const std::optional<std::string>& idle_timeout, std::uint64_t now);

// The expiry pushed out by `by` from the later of now and the current one.
std::uint64_t extended(std::optional<std::uint64_t> current, kyv_core::flex::Duration by, std::uint64_t now);

// At most two of d, h, m, s, largest first ("1d 1h"); "0s" for zero.
std::string human(std::uint64_t secs);

// "workspace", "replica", "build" or "sandbox" from the labels (user.*
// keys with the prefix cut, kyv.* kept).
std::string kind_of(const std::map<std::string, std::string>& labels);

// An unsigned decimal with an optional leading "+", blanks around ignored;
// none for anything else or an overflow.
std::optional<std::uint64_t> read_secs(std::string_view text);

}  // namespace kyv_daemon::workspace
