#include "kyv_daemon/workspace.h"

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_daemon::workspace {

using kyv_core::error::Error;
using kyv_core::flex::Duration;
namespace record = kyv_core::record;

const record::Table<Settings>& Settings::table() {
  static const record::Table<Settings> t("Settings", record::Unknown::Skip,
                                         {
                                             record::field("max_workspaces", &Settings::max_workspaces),
                                             record::field("sandbox_expiry", &Settings::sandbox_expiry),
                                             record::field("sandbox_idle", &Settings::sandbox_idle),
                                             record::field("secret_refresh", &Settings::secret_refresh),
                                             record::field("home_kind", &Settings::home_kind),
                                             record::field("home_pool", &Settings::home_pool),
                                         });
  return t;
}

std::filesystem::path Store::org_root(const kyv_core::org::OrgId& org) const {
  if (org.str() == "default") return root_;
  return root_ / "orgs" / org.str();
}

Settings Store::settings(const kyv_core::org::OrgId& org) const {
  const auto path = org_root(org) / "workspaces" / "settings.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || errno == ENOTDIR) return Settings{};
    throw Error::io(kyv_core::error::IoError::from_errno(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    return record::from_json<Settings>(text.str());
  } catch (const Error& e) {
    std::string why = e.message();
    if (const auto* j = e.get<kyv_core::error::Json>()) why = j->error.description;
    throw Error::invalid(fmt::format("workspace settings of {}: {}", org.str(), why));
  }
}

Duration lifetime(std::string_view text) {
  const std::string shown = kyv_core::text::quote(text);
  auto d = kyv_core::flex::parse_duration(kyv_core::text::trim(text));
  if (!d) throw Error::invalid(fmt::format("expiry {}: {}", shown, d.error()));
  if (d->secs == 0 || *d > Duration{kThirtyDays, 0}) {
    throw Error::invalid(fmt::format("expiry {}: between a second and 30 days", shown));
  }
  return *d;
}

std::optional<Duration> idle(std::string_view text) {
  const std::string_view t = kyv_core::text::trim(text);
  if (t == "off" || t == "never" || t == "none") return std::nullopt;
  const std::string shown = kyv_core::text::quote(t);
  auto d = kyv_core::flex::parse_duration(t);
  if (!d) throw Error::invalid(fmt::format("idle timeout {}: {}", shown, d.error()));
  if (d->secs < 60 || *d > Duration{kThirtyDays, 0}) {
    throw Error::invalid(fmt::format("idle timeout {}: between a minute and 30 days, or none", shown));
  }
  return *d;
}

Deadlines sandbox_deadlines(const Settings& settings, const std::optional<std::string>& expires,
                            const std::optional<std::string>& idle_timeout, std::uint64_t now) {
  Duration life = lifetime(expires ? *expires : settings.sandbox_expiry);
  std::optional<Duration> quiet = idle(idle_timeout ? *idle_timeout : settings.sandbox_idle);
  Deadlines out;
  out.expires_at = now + life.secs;
  if (quiet) out.idle_timeout = quiet->secs;
  return out;
}

std::uint64_t extended(std::optional<std::uint64_t> current, Duration by, std::uint64_t now) {
  if (by == Duration{}) throw Error::invalid("extend by a positive duration");
  const std::uint64_t cap = now + kThirtyDays;
  const std::uint64_t base = current && *current >= now ? *current : now;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t next = by.secs > max - base ? max : base + by.secs;
  if (next > cap) {
    throw Error::invalid(fmt::format(
        "a sandbox lives at most 30 days from now; the most it can be extended by is {}", human(base > cap ? 0 : cap - base)));
  }
  return next;
}

std::string human(std::uint64_t secs) {
  static constexpr std::pair<std::uint64_t, char> kUnits[] = {{86'400, 'd'}, {3'600, 'h'}, {60, 'm'}, {1, 's'}};
  std::string out;
  int parts = 0;
  for (const auto& [size, letter] : kUnits) {
    if (parts == 2) break;
    const std::uint64_t n = secs / size;
    secs %= size;
    if (n == 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", n, letter);
    ++parts;
  }
  return out.empty() ? "0s" : out;
}

std::string kind_of(const std::map<std::string, std::string>& labels) {
  if (labels.contains("kyv.workspace")) return "workspace";
  if (labels.contains("kyv.stack")) return "replica";
  if (labels.contains("kyv.build")) return "build";
  return "sandbox";
}

std::optional<std::uint64_t> read_secs(std::string_view text) {
  std::string_view t = kyv_core::text::trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace kyv_daemon::workspace
