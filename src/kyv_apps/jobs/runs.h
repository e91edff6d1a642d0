// Run records and their bounded logs: every job run, database backup,
// restore and volume snapshot leaves a numbered record "<id>.json" and a log
// "<id>.log" in the run store of its history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_core/fd.h"
#include "kyv_core/record.h"

namespace kyv_apps::jobs::runs {

enum class RunStatus { Running, Succeeded, Failed, Skipped };
const kyv_core::record::WordList<RunStatus>& word_list(RunStatus);

enum class RunTrigger { Schedule, Missed, Manual };
const kyv_core::record::WordList<RunTrigger>& word_list(RunTrigger);

// The error of a record that a stopped daemon left running.
inline constexpr std::string_view kInterrupted = "interrupted: the daemon stopped during it";

struct Run {
  std::uint64_t id = 0;
  std::string kind;
  RunTrigger trigger = RunTrigger::Manual;
  std::string by;
  std::optional<std::int64_t> scheduled_for;
  RunStatus status = RunStatus::Running;
  std::uint64_t started_at = 0;  // milliseconds since the epoch
  std::optional<std::uint64_t> finished_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error;
  std::uint64_t output_bytes = 0;
  nlohmann::json detail;  // null: none

  // Sets finished_at to `now_ms` and duration_ms from started_at (0 when the
  // clock stepped back).
  void finish(std::uint64_t now_ms);

  static const kyv_core::record::Table<Run>& table();
  bool operator==(const Run&) const = default;
};

// The record's JSON form, pretty (the file) or as a value (sorted keys).
std::string to_json_pretty(const Run& run);
nlohmann::json to_json(const Run& run);

// Milliseconds since the epoch by the clock: the real wall clock for the
// system clock, whole seconds of any other.
std::uint64_t now_ms(kyv_core::clock::Clock& clk);

// A run's output: the first 192 KiB go to the file as they come, the last
// 64 KiB after that are held, the rest only counted; `close` writes a
// marker naming what was dropped and then the held tail. Never fails its
// writer. One owner; no lock.
class RunLog {
 public:
  static constexpr std::uint64_t kHeadLimit = 196608;
  static constexpr std::size_t kTailCapacity = 65536;

  RunLog() = default;
  explicit RunLog(kyv_core::fd::UniqueFd file) : file_(std::move(file)) {}
  RunLog(RunLog&&) noexcept;
  RunLog& operator=(RunLog&&) noexcept;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  ~RunLog();

  void write(std::string_view bytes);
  // The text and a line feed.
  void line(std::string_view text);
  // Finishes the file; a second call writes nothing.
  void close();

  // Every byte offered so far, kept or not.
  std::uint64_t total() const { return total_; }

 private:
  void push_tail(std::string_view bytes);

  kyv_core::fd::UniqueFd file_;
  std::vector<char> tail_;  // ring of kTailCapacity once full
  std::size_t tail_start_ = 0;
  std::size_t tail_len_ = 0;
  std::uint64_t head_bytes_ = 0;
  std::uint64_t total_ = 0;
};

// What `RunStore::log` gives.
struct LogSlice {
  std::string text;       // from the offset, invalid UTF-8 replaced
  std::uint64_t next = 0;  // the log's length: where to continue
  bool finished = false;   // the record is no longer running
};

// One history's directory. A plain value; it takes no lock. Two starts on
// one store may overlap: each takes its id by an exclusive creation.
class RunStore {
 public:
  explicit RunStore(std::filesystem::path dir, kyv_core::clock::Clock& clk = kyv_core::clock::system())
      : dir_(std::move(dir)), clk_(&clk) {}

  const std::filesystem::path& dir() const { return dir_; }

  // A new record "running" under the next free id and its open log; then
  // prunes to `keep` (at least 1). Io when the directory or the log cannot
  // be made; the record's write error as it is.
  std::pair<Run, RunLog> start(std::string_view kind, RunTrigger trigger, std::string_view by,
                               std::optional<std::int64_t> scheduled_for, std::uint32_t keep) const;
  // Writes the record; a record no longer running wakes the waits on it
  // (FinishWatch) in this process.
  void save(const Run& run) const;
  // Ends a record whose thread could not start: failed with `why`, its log
  // closed. A failed save is left to recover() at the next start.
  void fail_unstarted(Run& run, RunLog& log, std::string_view why, std::int64_t now_ms) const;
  // NotFound "run {}", Io, or Json.
  Run get(std::uint64_t id) const;
  // Ascending; never fails.
  std::vector<std::uint64_t> ids() const;
  // Up to n records, newest first; unreadable ones left out.
  std::vector<Run> list(std::size_t n) const;
  std::optional<Run> last() const;
  LogSlice log(std::uint64_t id, std::uint64_t offset) const;
  // Deletes the oldest records and their logs beyond `keep` (at least 1);
  // a record still running is never deleted. Errors are ignored.
  void prune(std::uint32_t keep) const;
  // Marks every record left running as failed with kInterrupted.
  void recover() const;

  std::filesystem::path record_path(std::uint64_t id) const;
  std::filesystem::path log_path(std::uint64_t id) const;

 private:
  std::filesystem::path dir_;
  kyv_core::clock::Clock* clk_;
};

// A wait for one run's end: made before the record is first read, it is
// woken by the save of the run's final record in any RunStore of the same
// directory, so that a waiter returns at the end instead of at its next
// re-read. One waiter; no copies.
class FinishWatch {
 public:
  FinishWatch(const RunStore& store, std::uint64_t id);
  ~FinishWatch();
  FinishWatch(const FinishWatch&) = delete;
  FinishWatch& operator=(const FinishWatch&) = delete;

  // Sleeps on `clock` for at most `d`, returning at once when a final
  // record was saved since the watch was made or last woke; true then.
  bool wait(kyv_core::clock::Clock& clock, kyv_core::clock::Duration d);

  // Where the saves find the watch (runs.cc).
  struct Entry;

 private:
  std::shared_ptr<Entry> entry_;
};

}  // namespace kyv_apps::jobs::runs
