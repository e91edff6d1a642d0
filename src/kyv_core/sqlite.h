// One thin owner of SQLite connections and statements for every store of
// the program (secrets, console cache, accounts, audit). Failures throw
// error::Error with a caller-chosen label ("audit log: append: ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kyv_core::sqlite {

struct OpenOptions {
  bool create = true;
  bool read_only = false;
  // Refuse a path whose last component is a symbolic link.
  bool no_follow = true;
  std::chrono::milliseconds busy_timeout{5000};
  // journal_mode=WAL and synchronous=NORMAL, retried within the busy
  // timeout: two processes switching one new file at once can see BUSY
  // without the busy handler being consulted.
  bool wal = true;
  bool foreign_keys = false;
};

// An open connection, closed when dropped.
class Db {
 public:
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db(Db&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)),
        label_(std::move(o.label_)),
        last_code_(o.last_code_),
        last_message_(std::move(o.last_message_)) {}
  Db& operator=(Db&& o) noexcept;
  ~Db();

  // `label` prefixes every error message of this connection.
  static Db open(const std::filesystem::path& path, std::string label, const OpenOptions& opts = {});

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  const std::string& label() const { return label_; }

  // Runs one or more statements without results.
  void exec(std::string_view sql, std::string_view step = "exec") const;
  std::int64_t last_insert_rowid() const;
  int changes() const;
  // The error for a failed step, with SQLite's message.
  error::Error failure(std::string_view step) const;
  // PRAGMA user_version.
  std::int64_t user_version() const;
  // SQLite's extended result code and own text of the last failure that
  // threw, kept past the rollbacks that run while the error unwinds.
  int last_code() const { return last_code_; }
  const std::string& last_message() const { return last_message_; }

 private:
  sqlite3* db_ = nullptr;
  std::string label_;
  mutable int last_code_ = 0;
  mutable std::string last_message_;
};

// A prepared statement. Bind indexes and column indexes are those of
// SQLite: parameters from 1, columns from 0.
class Stmt {
 public:
  Stmt(const Db& db, std::string_view sql);
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& text(int i, std::string_view v);
  Stmt& blob(int i, std::string_view v);
  Stmt& int64(int i, std::int64_t v);
  Stmt& real(int i, double v);
  Stmt& null(int i);
  Stmt& opt_text(int i, const std::optional<std::string>& v);
  Stmt& opt_int64(int i, std::optional<std::int64_t> v);

  // True while there is a row.
  bool step();
  // Steps to the end.
  void run();
  // Makes the statement ready to be bound and stepped again.
  void reset();

  bool is_null(int col) const;
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::string_view column_blob(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<std::int64_t> column_opt_int64(int col) const;

 private:
  void check(int rc, std::string_view step);
  const Db& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction rolled back unless committed. `immediate` takes the write
// lock at once (BEGIN IMMEDIATE), waiting up to the busy timeout.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit Transaction(const Db& db, Mode mode = Mode::Immediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  const Db& db_;
  bool done_ = false;
};

}  // namespace kyv_core::sqlite
