#include "kyv_server/auth/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kyv_server/auth/error.h"
#include "kyv_server/auth/sql.h"

namespace kyv_server::auth::db {

namespace {

using kyv_core::sqlite::Db;
using kyv_core::sqlite::Stmt;

constexpr const char* kMigrations[] = {
    // 1
    R"sql(
CREATE TABLE users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL DEFAULT '',
  password_hash TEXT,
  platform_admin INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE user_identities (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  subject TEXT NOT NULL,
  email TEXT,
  email_verified INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_used INTEGER,
  UNIQUE (provider, subject)
);
CREATE INDEX user_identities_user ON user_identities (user_id);
CREATE TABLE orgs (
  name TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);
CREATE TABLE memberships (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  org TEXT NOT NULL REFERENCES orgs(name) ON DELETE CASCADE,
  role TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, org)
);
CREATE INDEX memberships_org ON memberships (org);
CREATE TABLE sessions (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  user_agent TEXT,
  ip TEXT
);
CREATE INDEX sessions_user ON sessions (user_id);
CREATE TABLE invitations (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  org TEXT NOT NULL REFERENCES orgs(name) ON DELETE CASCADE,
  email TEXT NOT NULL COLLATE NOCASE,
  role TEXT NOT NULL,
  invited_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  accepted_at INTEGER,
  accepted_by INTEGER REFERENCES users(id) ON DELETE SET NULL
);
CREATE INDEX invitations_org ON invitations (org);
CREATE TABLE api_tokens (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  name TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  org TEXT REFERENCES orgs(name) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  last_used INTEGER,
  expires_at INTEGER
);
CREATE INDEX api_tokens_user ON api_tokens (user_id);
CREATE INDEX api_tokens_org ON api_tokens (org);
CREATE TABLE password_resets (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
)sql",
    // 2
    R"sql(
CREATE TABLE passkeys (
  id INTEGER PRIMARY KEY,
  credential_id BLOB NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  user_handle BLOB NOT NULL,
  public_key BLOB NOT NULL,
  alg INTEGER NOT NULL,
  sign_count INTEGER NOT NULL DEFAULT 0,
  transports TEXT NOT NULL DEFAULT '[]',
  aaguid TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_used INTEGER
);
CREATE INDEX passkeys_user ON passkeys (user_id);
)sql",
    // 3
    "ALTER TABLE api_tokens ADD COLUMN scopes TEXT;",
    // 4
    R"sql(
CREATE TABLE superadmin_tokens (
  id INTEGER PRIMARY KEY,
  token_hash BLOB NOT NULL UNIQUE,
  name TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  last_used INTEGER,
  expires_at INTEGER
);
)sql",
    // 5
    R"sql(
CREATE TABLE ssh_keys (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  algorithm TEXT NOT NULL,
  public_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used INTEGER,
  UNIQUE (user_id, fingerprint)
);
)sql",
    // 6
    R"sql(
CREATE TABLE org_agent_identities (
  id INTEGER PRIMARY KEY,
  org TEXT NOT NULL REFERENCES orgs(name) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  role TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL DEFAULT '',
  UNIQUE (org, kind, subject)
);
CREATE INDEX org_agent_identities_subject ON org_agent_identities (kind, subject);
)sql",
    // 7
    R"sql(
CREATE TABLE superadmin_identities (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  added_by TEXT NOT NULL DEFAULT '',
  UNIQUE (kind, value)
);
)sql",
};

void harden(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    struct stat st{};
    if (::stat(parent.c_str(), &st) != 0) {
      // Ancestors made here get 0700 too.
      std::filesystem::path made;
      for (const auto& part : parent) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
          throw AuthError::io(fmt::format("create {}", parent.string()), errno);
        }
      }
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw AuthError::io(fmt::format("open {}", path.string()), errno);
  ::close(fd);
  if (::chmod(path.c_str(), 0600) != 0) {
    throw AuthError::io(fmt::format("chmod {}", path.string()), errno);
  }
}

std::string journal_mode(const Db& db) {
  // Two processes switching one new file at once can see BUSY without the
  // busy handler being asked; try again within the busy timeout.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    try {
      Stmt st(db, "PRAGMA journal_mode = WAL");
      return st.step() ? st.column_text(0) : std::string();
    } catch (const kyv_core::error::Error&) {
      if ((db.last_code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) {
        throw sql::db_error(db);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::int64_t version(const Db& db) {
  return sql::guard(db, [&] {
    db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    Stmt st(db, "SELECT MAX(version) FROM schema_version");
    return st.step() && !st.is_null(0) ? st.column_int64(0) : 0;
  });
}

void migrate(const Db& db) {
  std::int64_t v = version(db);
  if (v > kSchemaVersion) {
    throw AuthError::internal(fmt::format(
        "identity database is schema version {}, newer than this kyv understands ({}); upgrade kyv", v,
        kSchemaVersion));
  }
  while (v < kSchemaVersion) {
    sql::guard(db, [&] { db.exec("BEGIN IMMEDIATE", "begin"); });
    try {
      if (version(db) == v) {
        sql::guard(db, [&] {
          db.exec(kMigrations[v], "migrate");
          Stmt ins(db, "INSERT INTO schema_version (version) VALUES (?1)");
          ins.int64(1, v + 1).run();
        });
      }
    } catch (const AuthError& e) {
      sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      throw AuthError::internal(fmt::format("identity database migration {}: {}", v + 1, e.message()));
    }
    sql::guard(db, [&] { db.exec("COMMIT", "commit"); });
    v = version(db);
  }
}

Db open(const std::filesystem::path& path) {
  harden(path);
  kyv_core::sqlite::OpenOptions opts;
  opts.wal = false;
  opts.foreign_keys = false;
  opts.busy_timeout = std::chrono::milliseconds(5000);
  Db db;
  try {
    db = Db::open(path, "identity database", opts);
  } catch (const kyv_core::error::Error& e) {
    constexpr std::string_view prefix = "identity database: ";
    std::string text = e.message();
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    throw AuthError::db(SQLITE_CANTOPEN, text);
  }
  const auto mode = journal_mode(db);
  if (mode != "wal" && mode != "memory") {
    throw AuthError::internal(fmt::format("identity database: journal_mode is {}, wanted wal", mode));
  }
  sql::guard(db, [&] {
    db.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; PRAGMA secure_delete = ON;",
            "pragmas");
  });
  migrate(db);
  return db;
}

}  // namespace kyv_server::auth::db
