/*
 * Builds the object keys of dumps and reads them back, without touching the store. backup_prefix
 * gives the folder, object_key appends the file name to it as it stands, and parse_key accepts a
 * key only in the exact shape object_key gives it. select_prune depends on that strictness, since
 * whatever parse_key accepts can end up in its result.
 */
#include "kyv_apps/backup/keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kyv_core/cron.h"
#include "kyv_core/error.h"

namespace kyv_apps::backup::keys {

std::string backup_prefix(const Destination& destination, std::string_view org, std::string_view schedule) {
  std::string_view p = destination.prefix;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return fmt::format("{}/{}/", org, schedule);
  return fmt::format("{}/{}/{}/", p, org, schedule);
}

std::string object_key(std::string_view prefix, std::string_view name, std::int64_t seconds, Engine engine,
                       Compression compression) {
  return fmt::format("{}{}-{}.{}{}", prefix, name, kyv_core::cron::compact_utc(seconds), engine.name(),
                     compress::suffix(compression));
}

std::optional<ParsedKey> parse_key(std::string_view prefix, std::string_view key) {
  if (!key.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = key.substr(prefix.size());
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = rest.substr(0, dot);
  const std::string_view ext = rest.substr(dot + 1);
  // 18 is a one-character name, the dash and a 16-character stamp. Counting from the end lets the
  // name hold dashes itself: "my-db-" and a stamp gives the name "my-db".
  if (stem.size() < 18 || stem[stem.size() - 17] != '-') return std::nullopt;
  const auto seconds = kyv_core::cron::parse_compact_utc(stem.substr(stem.size() - 16));
  if (!seconds) return std::nullopt;
  std::optional<Engine> engine;
  try {
    engine = Engine::parse(ext.substr(0, ext.find('.')));
  } catch (const kyv_core::error::Error&) {
    return std::nullopt;
  }
  const Compression compression = compress::from_suffix(ext);
  // Rebuilding the extension refuses anything object_key would spell differently, such as a
  // further ending after the suffix.
  if (ext != fmt::format("{}{}", engine->name(), compress::suffix(compression))) return std::nullopt;
  return ParsedKey{std::string(stem.substr(0, stem.size() - 17)), *seconds, *engine, compression};
}

std::vector<std::string> select_prune(std::string_view prefix, const std::vector<s3::Object>& objects,
                                      std::uint32_t keep) {
  std::vector<std::pair<std::int64_t, std::string>> dumps;
  for (const auto& o : objects) {
    if (auto k = parse_key(prefix, o.key)) dumps.emplace_back(k->seconds, o.key);
  }
  std::sort(dumps.begin(), dumps.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<std::string> out;
  // With `keep` 2 and five dumps, indexes 2 to 4 are returned; with `keep` 5 or more, nothing is.
  for (std::size_t i = keep; i < dumps.size(); ++i) out.push_back(std::move(dumps[i].second));
  return out;
}

}  // namespace kyv_apps::backup::keys
