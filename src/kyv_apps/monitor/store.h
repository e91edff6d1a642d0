// An org's monitor history, monitors.db beside its monitors.json: every
// check (7 days), hourly roll-ups (90 days), incidents and each monitor's
// stored state. Readers that span both join them at the end of the last
// rolled hour. Failed checks of a monitor never yet up are pending: listed,
// but left out of every count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/record.h"
#include "kyv_core/sqlite.h"

namespace kyv_apps::monitor::store {

inline constexpr std::uint64_t kHour = 3600000;
inline constexpr std::uint64_t kRawKept = 604800000;      // 7 days
inline constexpr std::uint64_t kHourlyKept = 7776000000;  // 90 days
// An hour is rolled once it ended this long ago: a check's row carries its
// start and lands when the check ends.
inline constexpr std::uint64_t kRollDelay = 600000;

struct Check {
  std::uint64_t at = 0;
  bool ok = false;
  std::optional<std::uint64_t> latency_ms;
  std::optional<std::uint16_t> status;
  std::optional<std::string> error;
  bool pending = false;
  bool operator==(const Check&) const = default;
  nlohmann::json to_json() const;
};

struct Bucket {
  std::uint64_t at = 0;
  std::uint64_t checks = 0;
  std::uint64_t ok = 0;
  std::uint64_t pending = 0;
  std::optional<double> uptime;
  std::optional<std::uint64_t> p50;
  std::optional<std::uint64_t> p95;
  bool operator==(const Bucket&) const = default;
  nlohmann::json to_json() const;
};

struct Incident {
  std::int64_t id = 0;
  std::string monitor;
  std::uint64_t started = 0;
  std::optional<std::uint64_t> ended;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  bool operator==(const Incident&) const = default;
  nlohmann::json to_json() const;
};

// The percentile of sorted values: the value at rank ceil(n * q).
std::optional<std::uint64_t> percentile(const std::vector<std::uint64_t>& sorted, double q);

class Db {
 public:
  // Creates the directory and the file when missing, and brings an older
  // file's columns up to date. Database faults are Invalid
  // "monitor history: {}".
  static Db open(const std::filesystem::path& path);

  void insert(const std::string& monitor, const Check& check);
  std::vector<Check> recent(const std::string& monitor, std::uint64_t limit);
  // (checks, ok) over [from, to), pending checks left out.
  std::pair<std::uint64_t, std::uint64_t> counts(const std::string& monitor, std::uint64_t from, std::uint64_t to);
  std::optional<std::uint64_t> rolled_until();
  void rollup(std::uint64_t now);
  std::vector<Bucket> buckets(const std::string& monitor, std::uint64_t from, std::uint64_t to,
                              std::uint64_t width);
  std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> latency(const std::string& monitor,
                                                                                std::uint64_t since);
  std::vector<Incident> incidents(const std::optional<std::string>& monitor, std::uint64_t limit, std::uint64_t now);
  std::int64_t open_incident(const std::string& monitor, std::uint64_t started, const std::optional<std::string>& error);
  void close_incident(const std::string& monitor, std::uint64_t ended);
  void forget(const std::string& monitor);
  // The stored text; the caller reads it as its record.
  std::optional<std::string> load_text(const std::string& monitor);
  void save_text(const std::string& monitor, const std::string& json);

  template <class T>
  std::optional<T> load_state(const std::string& monitor) {
    auto text = load_text(monitor);
    if (!text) return std::nullopt;
    try {
      return kyv_core::record::from_json<T>(*text);
    } catch (const kyv_core::error::Error&) {
      return std::nullopt;
    }
  }
  template <class T>
  void save_state(const std::string& monitor, const T& record) {
    save_text(monitor, kyv_core::record::to_json(record));
  }

  const kyv_core::sqlite::Db& raw() const { return *db_; }

 private:
  explicit Db(std::unique_ptr<kyv_core::sqlite::Db> db) : db_(std::move(db)) {}
  void migrate();
  void heal_pending();
  void fill_raw(const std::string& monitor, std::uint64_t from, std::uint64_t to, std::uint64_t start,
                std::uint64_t width, std::vector<Bucket>& buckets);
  std::unique_ptr<kyv_core::sqlite::Db> db_;
};

}  // namespace kyv_apps::monitor::store
