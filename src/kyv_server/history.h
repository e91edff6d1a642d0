// The history: what happened to the things the system manages (controller
// events, incus lifecycle events, markers for unwatched times), the second
// hash chain of `audit.db`. Its rows are appended and read through
// kyv_server::audit::AuditLog; this header holds the records, the query,
// the timeline's items and the small text functions around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_core::stack::controller {
struct Event;
}

namespace kyv_server::audit {
struct Entry;
}

namespace kyv_server::history {

using Json = nlohmann::json;

// A record to append.
struct NewRecord {
  std::string source;
  std::string kind;
  std::vector<std::string> objects;
  std::optional<std::string> org;
  std::optional<std::string> project;
  std::optional<std::string> object_type;
  std::optional<std::string> object;
  std::optional<std::string> actor;
  std::optional<std::string> level;
  std::optional<std::string> message;
  Json details = Json::object();
  // 0 or less: the log's clock when written.
  std::int64_t time = 0;
};

// A stored row.
struct Record {
  std::int64_t id = 0;
  std::int64_t time = 0;
  std::string source;
  std::optional<std::string> org;
  std::optional<std::string> project;
  std::string kind;
  std::optional<std::string> object_type;
  std::optional<std::string> object;
  std::string objects;
  std::optional<std::string> actor;
  std::optional<std::string> level;
  std::optional<std::string> message;
  Json details = Json::object();
  std::string prev_hash;
  std::string hash;
};

// The filter of the history tool and of the timeline.
struct HistoryQuery {
  std::optional<std::string> org;
  bool platform = false;
  std::optional<std::string> object;
  bool exact = false;
  std::optional<std::string> kind;
  std::optional<std::string> source;
  std::optional<std::string> actor;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::string> before;
  std::optional<std::uint64_t> limit;
  bool ascending = false;
  bool correlate = false;

  // Invalid with the record reader's wording for an unknown field or a
  // value of the wrong type.
  static HistoryQuery from_json(const Json& j);
  // Whether the comma-separated `source` list takes this source (all when
  // absent or blank).
  bool wants(std::string_view source_name) const;
};

// One line of a timeline.
struct Item {
  std::string source;
  std::int64_t id = 0;
  std::int64_t time = 0;
  std::optional<std::string> org;
  std::string kind;
  std::optional<std::string> object_type;
  std::optional<std::string> object;
  std::optional<std::string> actor;
  std::optional<std::string> level;
  std::optional<std::string> message;
  Json details = Json::object();
  std::optional<Json> inferred;

  static Item from_record(const Record& r);
  static Item from_audit(const audit::Entry& e);
  std::string cursor() const;
  // Keys in declared order (what the command line writes); turned into a
  // sorted JSON value by the callers that want one.
  nlohmann::ordered_json to_json() const;
};

struct Page {
  std::vector<Item> items;
  std::optional<std::string> next;
  nlohmann::ordered_json to_json() const;
};

// "audit" 3, "controller" 2, "incus" 1, anything else 0.
std::uint8_t source_rank(std::string_view source);
// "time.rank.id" read back; nothing when unreadable.
std::optional<std::tuple<std::int64_t, std::uint8_t, std::int64_t>> parse_cursor(std::string_view text);

struct Source {
  std::optional<std::string> object_type;
  std::optional<std::string> object;
  std::optional<std::string> project;
  bool operator==(const Source&) const = default;
};
// The object type, name and project of an incus resource URL.
Source parse_source(std::string_view url);
std::string percent_decode(std::string_view text);
// "\" "%" "_" escaped for LIKE ... ESCAPE '\'.
std::string like_escape(std::string_view text);

// incusd's RFC 3339 timestamps as milliseconds since the epoch.
std::optional<std::int64_t> rfc3339_ms(std::string_view text);
// "2024-05-01 09:03:07Z".
std::string fmt_ms(std::int64_t ms);
// A value from outside made small and free of secrets and command
// arguments.
Json scrub(const Json& value, int depth);

// A record the daemon writes about the history itself.
NewRecord marker(std::string_view kind, std::string_view message, Json details);
// A controller event as a history record; log lines give nothing.
std::optional<NewRecord> from_event(const kyv_core::stack::controller::Event& e);

}  // namespace kyv_server::history
