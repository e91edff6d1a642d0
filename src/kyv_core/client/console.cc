#include "kyv_core/client/console.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/stack/store.h"

namespace kyv_core::client::console {

namespace {

constexpr std::int64_t kKeepBytes = 2 * 1024 * 1024;
constexpr std::int64_t kIdleSeconds = 30 * 24 * 60 * 60;
constexpr int kBusyTimeoutMs = 60000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS chunks ( project TEXT NOT NULL, instance TEXT NOT NULL, pos "
    "INTEGER NOT NULL, data BLOB NOT NULL, at INTEGER NOT NULL, PRIMARY KEY (project, instance, "
    "pos) );";
constexpr const char* kTail =
    "SELECT pos, data FROM chunks WHERE project = ?1 AND instance = ?2 ORDER BY pos DESC LIMIT 1";
constexpr const char* kTouch =
    "UPDATE chunks SET at = ?3 WHERE project = ?1 AND instance = ?2 AND pos = ( SELECT max(pos) "
    "FROM chunks WHERE project = ?1 AND instance = ?2)";
constexpr const char* kDropIdle =
    "DELETE FROM chunks WHERE (project, instance) IN ( SELECT project, instance FROM chunks GROUP "
    "BY project, instance HAVING max(at) < ?1)";
constexpr const char* kInsert =
    "INSERT INTO chunks (project, instance, pos, data, at) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kTrim =
    "DELETE FROM chunks WHERE project = ?1 AND instance = ?2 AND pos + length(data) <= ?3";
constexpr const char* kReadBack =
    "SELECT pos, data FROM chunks WHERE project = ?1 AND instance = ?2 AND pos + length(data) > "
    "?3 ORDER BY pos";
constexpr const char* kForget = "DELETE FROM chunks WHERE project = ?1 AND instance = ?2";

class Stmt {
 public:
  Stmt(const Db& db, const char* sql) : db_(db.get()) {
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw db_err("prepare", db_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }

  Stmt& text(int i, std::string_view v) {
    check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Stmt& int64(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
  }
  Stmt& blob(int i, std::string_view v) {
    check(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
    return *this;
  }
  // True while there is a row.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw db_err("step", db_);
  }
  void run() {
    while (step()) {
    }
  }
  std::int64_t column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string_view column_blob(int i) const {
    const void* p = sqlite3_column_blob(stmt_, i);
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
             : std::string_view();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw db_err("bind", db_);
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(const Db& db, const char* sql, std::string_view step) {
  if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw db_err(step, db.get());
  }
}

// Rolls the transaction back unless it was committed.
class Transaction {
 public:
  explicit Transaction(const Db& db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!done_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT", "commit");
    done_ = true;
  }

 private:
  const Db& db_;
  bool done_ = false;
};

std::int64_t as_int64(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

}  // namespace

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

error::Error db_err(std::string_view step, sqlite3* db) {
  const char* msg = db ? sqlite3_errmsg(db) : "out of memory";
  return error::Error::invalid(fmt::format("console log database: {}: {}", step, msg));
}

std::filesystem::path dir() {
  const char* v = std::getenv("KYV_CONSOLE_DIR");
  if (v && *v) return v;
  return "/var/lib/kyv/console";
}

Db open_at(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) throw db_err("open", raw);
  const int ro = sqlite3_db_readonly(raw, "main");
  if (ro < 0) throw db_err("open", raw);
  if (ro == 1) throw error::Error::invalid(fmt::format("{} is read-only", path.string()));
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) throw db_err("busy timeout", raw);
  // Switching a new file to WAL while another process does the same can
  // report "database is locked" without consulting the busy handler; give
  // it the busy timeout before calling the cache unusable (which would send
  // this reader to another database and another stream of positions).
  clock::Clock& clk = clock::system();
  const auto busy_until = clk.now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int prc = sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
                                 nullptr, nullptr, nullptr);
    if (prc == SQLITE_OK) break;
    if ((prc & 0xff) != SQLITE_BUSY || clk.now() >= busy_until) {
      throw db_err("pragmas", raw);
    }
    clk.sleep_for(std::chrono::milliseconds(5));
  }
  exec(db, kSchema, "schema");
  return db;
}

Db open() {
  const auto primary = dir() / "console.db";
  try {
    Db db = open_at(primary);
    ::chmod(primary.c_str(), 0660);  // shared with the host's other users of the cache; best effort
    return db;
  } catch (const error::Error&) {
    // The cache directory is prepared by host setup; without it the state
    // root serves.
  }
  const auto fallback = stack::Store::default_dir();
  std::error_code ec;
  std::filesystem::create_directories(fallback, ec);
  if (ec) throw error::Error(error::IoError::from_errno(ec.value()));
  return open_at(fallback / "console.db");
}

Tail tail(const Db& db, std::string_view project, std::string_view instance) {
  Stmt st(db, kTail);
  st.text(1, project).text(2, instance);
  Tail t;
  if (st.step()) {
    const auto data = st.column_blob(1);
    t.end = static_cast<std::uint64_t>(st.column_int64(0)) + data.size();
    t.last = std::string(data);
  }
  return t;
}

std::pair<std::string, std::uint64_t> read_through(std::string_view project,
                                                   std::string_view instance,
                                                   std::uint64_t position, const Fetch& fetch,
                                                   clock::Clock& clock) {
  // Without the cache, incusd's bytes are the answer. The end handed back
  // is the caller's own position: position 0 would make the next read
  // replay everything cached.
  auto uncached = [&] { return std::pair{fetch().body, position}; };

  Db db;
  try {
    db = open();
  } catch (const error::Error&) {
    return uncached();
  }
  if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return uncached();
  }
  Transaction txn(db);
  // Asked while holding the write lock, so two readers never store the same
  // output twice. A fetch failure rolls back and reaches the caller.
  Fetched got = fetch();

  try {
    const long long unix_now = clock.unix_seconds();
    const std::int64_t now = unix_now > 0 ? unix_now : 0;
    const Tail before = tail(db, project, instance);
    const auto end = static_cast<std::int64_t>(before.end);

    const bool is_new = !got.body.empty() && !(got.names_file && before.last == got.body);
    if (!is_new) {
      if (end > 0) Stmt(db, kTouch).text(1, project).text(2, instance).int64(3, now).run();
    } else {
      if (end == 0) Stmt(db, kDropIdle).int64(1, now - kIdleSeconds).run();
      Stmt(db, kInsert)
          .text(1, project)
          .text(2, instance)
          .int64(3, end)
          .blob(4, got.body)
          .int64(5, now)
          .run();
      const std::int64_t keep =
          std::max<std::int64_t>(0, end + static_cast<std::int64_t>(got.body.size()) - kKeepBytes);
      Stmt(db, kTrim).text(1, project).text(2, instance).int64(3, keep).run();
    }

    std::string out;
    Stmt rows(db, kReadBack);
    rows.text(1, project).text(2, instance).int64(3, as_int64(position));
    while (rows.step()) {
      const auto pos = static_cast<std::uint64_t>(rows.column_int64(0));
      auto data = rows.column_blob(1);
      if (position > pos) data.remove_prefix(std::min<std::uint64_t>(position - pos, data.size()));
      out += data;
    }
    const std::uint64_t after = tail(db, project, instance).end;
    txn.commit();
    return {std::move(out), after};
  } catch (const error::Error&) {
    // A database failure costs only the caching, not the read.
    return {std::move(got.body), position};
  }
}

Fetched fetch(const Client& client, std::string_view instance) {
  const std::string path = fmt::format("/1.0/instances/{}/console", encode_query(instance));
  RawResponse r = client.raw_bytes("GET", path, "", {}, client.request_timeout);
  if (r.status == 200) return {std::move(r.body), r.names_file};
  if (r.status == 404) return {};
  std::string message;
  try {
    message = Envelope::parse(r.body).error;
  } catch (const error::Error&) {
    // Not an envelope: the status alone tells.
  }
  throw error::Error(error::Api{"GET", path, r.status, std::move(message)});
}

void forget(std::string_view project, std::string_view instance) {
  try {
    Db db = open();
    Stmt(db, kForget).text(1, project).text(2, instance).run();
  } catch (const error::Error&) {
    // Best effort: the rows age out or are trimmed anyway.
  }
}

}  // namespace kyv_core::client::console

namespace kyv_core::client {

std::pair<std::string, std::uint64_t> Client::console_since(std::string_view instance,
                                                            std::uint64_t position) const {
  return console::read_through(project_or_default(), instance, position,
                               [&] { return console::fetch(*this, instance); });
}

}  // namespace kyv_core::client
