/*
 * Wraps SQLite connections, prepared statements and transactions in objects that release them on
 * destruction and turn error codes into exceptions. `Db::open` applies the settings for the
 * connection; a `Stmt` is then prepared on it, bound, stepped and read, and may be reset for
 * another round. Failures go through `Db::failure`, which reads the connection's current error, so
 * it must run before another call on that connection replaces it. Parameters are numbered from 1
 * and columns from 0, as in SQLite itself.
 */
#include "kyv_core/sqlite.h"

#include <sqlite3.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace kyv_core::sqlite {

namespace {

// Before SQLite starts: with its memory statistics on, every allocation
// of every connection takes one process-wide mutex, and the accounts
// store's readers check presented tokens side by side. Nothing here reads
// those statistics.
void configure_once() {
  static std::once_flag once;
  // SQLite accepts this setting only before it is initialized. The result is ignored because a
  // refusal costs speed, not correctness.
  std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    // The old connection must be closed before its handle is overwritten, or it would leak.
    // `sqlite3_close_v2` defers the actual close until outstanding statements are finalized.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    label_ = std::move(o.label_);
    last_code_ = o.last_code_;
    last_message_ = std::move(o.last_message_);
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

error::Error Db::failure(std::string_view step) const {
  // A null handle means SQLite could not allocate the connection, so there is nothing to ask for a
  // message.
  const char* msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
  last_code_ = db_ ? sqlite3_extended_errcode(db_) : SQLITE_NOMEM;
  last_message_ = msg;
  return error::Error::invalid(fmt::format("{}: {}: {}", label_, step, msg));
}

Db Db::open(const std::filesystem::path& path, std::string label, const OpenOptions& opts) {
  configure_once();
  // Without SQLite's own connection mutex, two threads must not use one `Db` at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  flags |= opts.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (opts.create && !opts.read_only) flags |= SQLITE_OPEN_CREATE;
  if (opts.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Db db;
  // SQLite usually hands back a handle even when opening fails. Storing it before the check lets
  // the destructor close it when the throw below unwinds.
  db.db_ = raw;
  db.label_ = std::move(label);
  if (rc != SQLITE_OK) {
    throw error::Error::invalid(
        fmt::format("{}: open {}: {}", db.label_, path.string(), raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, static_cast<int>(opts.busy_timeout.count())) != SQLITE_OK) {
    throw db.failure("busy timeout");
  }
  if (opts.wal && !opts.read_only) {
    // Switching to WAL needs a lock that another opener may hold, so busy results are retried
    // every 5 ms. The deadline is tested only after an attempt, so at least one is made even with
    // a zero timeout.
    const auto until = std::chrono::steady_clock::now() + opts.busy_timeout;
    for (;;) {
      const int prc = sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
                                   nullptr, nullptr, nullptr);
      if (prc == SQLITE_OK) break;
      // Extended codes are on, so the low byte is compared: SQLITE_BUSY_RECOVERY is 261, and 261 &
      // 0xff is 5, SQLITE_BUSY.
      if ((prc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) {
        throw db.failure("pragmas");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // SQLite keeps this setting per connection, so it is needed at every open.
  if (opts.foreign_keys) db.exec("PRAGMA foreign_keys=ON", "pragmas");
  return db;
}

void Db::exec(std::string_view sql, std::string_view step) const {
  // `sqlite3_exec` needs a terminating NUL, which a view does not promise.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw failure(step);
  }
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Db::changes() const { return sqlite3_changes(db_); }

std::int64_t Db::user_version() const {
  Stmt st(*this, "PRAGMA user_version");
  return st.step() ? st.column_int64(0) : 0;
}

Stmt::Stmt(const Db& db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    throw db.failure("prepare");
  }
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

void Stmt::check(int rc, std::string_view step) {
  if (rc != SQLITE_OK) throw db_.failure(step);
}

Stmt& Stmt::text(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `v` need not live until the
  // step.
  check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8), "bind");
  return *this;
}

Stmt& Stmt::blob(int i, std::string_view v) {
  // A zero-length blob is still a blob, never NULL.
  check(v.empty() ? sqlite3_bind_zeroblob(stmt_, i, 0)
                  : sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT),
        "bind");
  return *this;
}

Stmt& Stmt::int64(int i, std::int64_t v) {
  check(sqlite3_bind_int64(stmt_, i, v), "bind");
  return *this;
}

Stmt& Stmt::real(int i, double v) {
  check(sqlite3_bind_double(stmt_, i, v), "bind");
  return *this;
}

Stmt& Stmt::null(int i) {
  check(sqlite3_bind_null(stmt_, i), "bind");
  return *this;
}

Stmt& Stmt::opt_text(int i, const std::optional<std::string>& v) {
  return v ? text(i, *v) : null(i);
}

Stmt& Stmt::opt_int64(int i, std::optional<std::int64_t> v) { return v ? int64(i, *v) : null(i); }

bool Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw db_.failure("step");
}

void Stmt::run() {
  while (step()) {
  }
}

// `sqlite3_reset` alone keeps the old bindings; clearing them makes a parameter left unbound in
// the next round NULL instead of a stale value.
void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Stmt::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

double Stmt::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::column_text(int col) const {
  // The text is fetched before its length, because the fetch may convert the value and change its
  // size. NULL becomes an empty string; `column_opt_text` keeps the two apart.
  const auto* p = sqlite3_column_text(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

// The view borrows SQLite's memory and ends with the next step, reset or finalize. NULL and a
// zero-length blob both come back empty.
std::string_view Stmt::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

std::optional<std::string> Stmt::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}

std::optional<std::int64_t> Stmt::column_opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int64(col);
}

Transaction::Transaction(const Db& db, Mode mode) : db_(db) {
  db.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN", "begin");
}

Transaction::~Transaction() {
  // Errors are ignored here, since a destructor must not throw.
  if (!done_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  // The flag is set only after COMMIT succeeds; if it throws, the destructor still rolls back.
  db_.exec("COMMIT", "commit");
  done_ = true;
}

}  // namespace kyv_core::sqlite
