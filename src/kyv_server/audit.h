// The audit log: `audit.db` under the state root, two append-only,
// hash-chained tables (who did what: `audit`; what happened: `history`)
// shared by every process that opens the file. This header holds the audit
// records, the log itself and the helpers both chains use; the history's
// records are in kyv_server/history.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/sqlite.h"
#include "kyv_server/auth/principal.h"
#include "kyv_server/history.h"

namespace kyv_server::audit {

using Json = nlohmann::json;

inline constexpr std::int64_t kSchemaVersion = 2;
// The genesis `prev_hash` of both chains.
inline const std::string kZeroHash(64, '0');

enum class ActorKind { Person, Agent, Local, Webhook, Anonymous, Superadmin };
// "person", "agent", "local", "webhook", "anonymous", "superadmin".
std::string_view actor_kind_text(ActorKind kind);

// Who acted.
struct Actor {
  std::string name;
  ActorKind kind = ActorKind::Anonymous;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> user_email;
  std::optional<std::int64_t> token_id;
  std::optional<std::string> token_name;

  // The signed-in caller: a person, an agent (API, workspace or agent
  // token) or a superadmin with the source's label.
  static Actor from_principal(const auth::Principal& p);
  // "local(uid N)" for a known uid, else "local".
  static Actor local(std::optional<std::uint32_t> uid);
  // An email as typed: trimmed, lower-cased, clipped to 254 bytes.
  static Actor claimed(std::string_view email);
  static Actor webhook(std::string_view name);
  static Actor anonymous(std::string_view name);
};

// The request context every appended row carries.
struct Origin {
  std::string surface;
  std::optional<std::string> ip;
  std::optional<std::string> user_agent;
  std::optional<std::string> request_id;
};

// A row to append; id, time, actor_kind and the hashes come from the append.
struct NewEntry {
  Actor actor;
  Origin origin;
  std::optional<std::string> org;
  std::string action;
  std::optional<std::string> target;
  Json details;
  std::string outcome = "ok";
};

// One row of `audit`.
struct Entry {
  std::int64_t id = 0;
  std::int64_t time = 0;
  std::optional<std::string> org;
  std::string actor;
  std::string actor_kind;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> user_email;
  std::optional<std::int64_t> token_id;
  std::optional<std::string> token_name;
  std::string surface;
  std::string action;
  std::optional<std::string> target;
  Json details = Json::object();
  std::string outcome;
  std::optional<std::string> ip;
  std::optional<std::string> user_agent;
  std::optional<std::string> request_id;
  std::string prev_hash;
  std::string hash;

  // The 19 members in column order, absent values as null.
  nlohmann::ordered_json to_json() const;
};

// The audit filter; read from a JSON object (or an array in field order).
struct Query {
  std::optional<std::string> org;
  bool platform = false;
  std::optional<std::string> actor;
  std::optional<std::int64_t> user_id;
  std::optional<std::int64_t> token_id;
  std::optional<std::string> action;
  std::optional<std::string> target;
  std::optional<std::string> outcome;
  std::optional<std::string> surface;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<std::int64_t> before;
  std::optional<std::int64_t> after;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> object;
  bool object_exact = false;
  bool ascending = false;

  // Invalid with the record reader's wording for an unknown field or a
  // value of the wrong type.
  static Query from_json(const Json& j);
};

// Which orgs a caller may see: every org and the platform rows, or a list
// of orgs (platform rows then never).
struct Visibility {
  std::optional<std::vector<std::string>> orgs;
  static Visibility all() { return {}; }
  static Visibility only(std::vector<std::string> names) { return Visibility{std::move(names)}; }
};

// The result of a chain check.
struct Verified {
  bool ok = true;
  std::uint64_t rows = 0;
  std::optional<std::pair<std::int64_t, std::string>> head;
  std::optional<std::int64_t> pruned_through;
  std::optional<std::pair<std::int64_t, std::string>> broken;
  // The audit chain only, when the log keeps its head outside: the rows
  // recorded as written, and what the log lost against them.
  std::optional<std::int64_t> written;
  std::optional<std::string> lost;

  nlohmann::ordered_json to_json() const;
};

// The audit chain's head as recorded outside the log (in the identity
// store, `kyv.db`): how many rows were written and the last one's hash.
struct Written {
  std::int64_t rows = 0;
  std::string hash;
  bool operator==(const Written&) const = default;
};

// The head recorded in `store` (a kyv.db), read without creating anything;
// none when the file, its table or its row is missing.
std::optional<Written> read_written(const std::filesystem::path& store);
// The head of the log at `path` (id and hash of its last row, pruned rows
// counted), read without creating anything; 0 rows when it is missing.
Written read_log_head(const std::filesystem::path& path);
// "the audit log holds {} rows but {} were written" when the log's head is
// behind the recorded one, "the audit log's row {} is not the one written"
// when another row stands in the last one's place; none when they agree or
// nothing was recorded.
std::optional<std::string> lost_rows(const Written& log, const std::optional<Written>& written);

// Milliseconds since the epoch of the real-time clock; 0 before the epoch.
std::int64_t now_ms();

// The text cut to at most `limit` bytes at a character boundary, then
// every control character (U+0000-U+001F, U+007F-U+009F) removed. Invalid
// UTF-8 is repaired first.
std::string clip(std::string_view text, std::size_t limit);
// The same for a text that may be missing.
std::optional<std::string> clip_opt(const std::optional<std::string>& text, std::size_t limit);
// The canonical JSON of both chains: sorted keys, no white space, shortest
// round-trip floats.
std::string canonical(const Json& value);
// 64 lower-case hex digits of SHA-256 over the bytes.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of prev_hash, "\n" and the canonical row.
std::string row_hash(const Entry& e);
// The same text with every "[!" written "[^" for SQLite's GLOB.
std::string sql_glob(std::string_view glob);

// The protocol error "audit log: <context>: <database error>".
kyv_core::error::Error db_err(std::string_view context, std::string_view message);
// A key of `audit_meta`, or nothing.
std::optional<std::string> meta(const kyv_core::sqlite::Db& db, std::string_view key);
void set_meta(const kyv_core::sqlite::Db& db, std::string_view key, std::string_view value);
// A signed decimal ("+" or "-" then digits), else nothing.
std::optional<std::int64_t> parse_i64(std::string_view s);

// The column list of `audit`, in table order.
extern const char* const kColumns;
// One result row of the 19 audit columns.
Entry row(const kyv_core::sqlite::Stmt& st);

// Runs `f`, which only uses the database, and turns a failure of the
// database layer into db_err(context) with SQLite's message.
template <class F>
auto guarded(const kyv_core::sqlite::Db& db, std::string_view context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const kyv_core::error::Error&) {
    throw db_err(context, db.last_message());
  }
}

class AuditLog {
 public:
  using Clock = std::function<std::int64_t()>;

  struct Options {
    std::chrono::milliseconds retention{std::chrono::hours(24) * 90};
    std::chrono::milliseconds history_retention{std::chrono::hours(24) * 365};
    // The daemon never sets it below 1,000.
    std::uint64_t history_max_rows = 5'000'000;
    Clock clock = now_ms;
    // Whether opens and appends prune. A host command removes nothing, so it
    // never waits for the write lock a prune needs just to read the log.
    bool prune = true;
    // The identity store (kyv.db) that records the audit chain's head after
    // each append, so that a log emptied or deleted as a whole shows; kept
    // only when that file exists.
    std::optional<std::filesystem::path> head_store;

    // A command-line open: 36,500 days for both tables, no row cap and no
    // prune, so that it removes nothing.
    static Options command_line();
  };

  // Opens or creates the file (directory 0700, file 0600), migrates it and
  // runs one prune with these settings.
  static std::shared_ptr<AuditLog> open(const std::filesystem::path& path, Options options);

  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  const std::filesystem::path& path() const { return path_; }
  std::int64_t now() const { return clock_(); }
  // How long an append waits for another process's write lock (5 s at
  // open); the history writer shortens it to what is left of its drain.
  void set_busy_timeout(std::chrono::milliseconds wait);

  // --- the audit table ---
  Entry append(const NewEntry& e);
  // The id in "head_id", 0 when missing.
  std::int64_t head();
  std::vector<Entry> list(const Query& q, const Visibility& vis);
  // Walks the chain on a read-only connection of its own, in one read
  // transaction, so that appends go on meanwhile.
  Verified verify() const;
  // Removes rows past their retention from both tables; the number removed.
  std::uint64_t prune();

  // --- the change counter ---
  std::uint64_t generation() const;
  // Blocks until the counter exceeds `since` or the time-out passes.
  std::uint64_t wait_change(std::uint64_t since, std::chrono::milliseconds timeout) const;
  // After every append to either table: bump, wake, prune when due.
  void appended_one();

  // --- the history table (kyv_server/history/store.cc) ---
  history::Record history_append(const history::NewRecord& r);
  std::vector<history::Record> history_list(const history::HistoryQuery& q,
                                            const std::optional<std::vector<std::string>>& orgs,
                                            std::optional<std::int64_t> at_or_before,
                                            std::optional<std::int64_t> at_or_after, std::uint64_t limit);
  std::vector<history::Record> history_after(std::int64_t id, const std::optional<std::vector<std::string>>& orgs,
                                             std::int64_t limit);
  std::int64_t history_head();
  Verified history_verify() const;

  // --- the timeline (kyv_server/history/timeline.cc) ---
  history::Page timeline(const history::HistoryQuery& q, const std::optional<std::vector<std::string>>& orgs,
                         const std::optional<Visibility>& audit_vis);

 private:
  AuditLog(std::filesystem::path path, kyv_core::sqlite::Db db, Options options);
  // A read-only connection of its own for a chain walk.
  kyv_core::sqlite::Db reader() const;

  std::filesystem::path path_;
  std::chrono::milliseconds retention_;
  std::chrono::milliseconds history_retention_;
  std::uint64_t history_max_rows_;
  bool prunes_;
  Clock clock_;

  mutable std::mutex conn_mu_;
  kyv_core::sqlite::Db conn_;
  // The head store's connection (under conn_mu_) and its path.
  std::optional<kyv_core::sqlite::Db> head_db_;
  std::optional<std::filesystem::path> head_store_;
  void record_written(std::int64_t id, const std::string& hash);

  mutable std::mutex gen_mu_;
  mutable std::condition_variable changed_;
  std::uint64_t generation_ = 0;

  std::mutex prune_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_prune_;
};

}  // namespace kyv_server::audit
