#include "kyv_core/client/console.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/fd.h"
#include "kyv_core/stack/store.h"

namespace kyv_core::client::console {

namespace {

constexpr std::int64_t kKeepBytes = 2 * 1024 * 1024;
constexpr std::int64_t kIdleSeconds = 30 * 24 * 60 * 60;
constexpr int kBusyTimeoutMs = 60000;
constexpr std::string_view kLabel = "console log database";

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

using sqlite::Stmt;

std::int64_t as_int64(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

}  // namespace

error::Error db_err(std::string_view step, const Db& db) { return db.failure(step); }

std::filesystem::path dir() {
  const char* v = std::getenv("KYV_CONSOLE_DIR");
  if (v && *v) return v;
  return "/var/lib/kyv/console";
}

Db open_at(const std::filesystem::path& path) {
  sqlite::OpenOptions opts;
  opts.busy_timeout = std::chrono::milliseconds(kBusyTimeoutMs);
  // The journal mode is switched here, after the read-only check, so that a
  // cache this user may not write is named as such.
  opts.wal = false;
  Db db = Db::open(path, std::string(kLabel), opts);
  const int ro = sqlite3_db_readonly(db.get(), "main");
  if (ro < 0) throw db.failure("open");
  if (ro == 1) throw error::Error::invalid(fmt::format("{} is read-only", path.string()));
  // Switching a new file to WAL while another process does the same can
  // report "database is locked" without consulting the busy handler; give
  // it the busy timeout before calling the cache unusable (which would send
  // this reader to another database and another stream of positions).
  clock::Clock& clk = clock::system();
  const auto busy_until = clk.now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int prc = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                                 nullptr);
    if (prc == SQLITE_OK) break;
    if ((prc & 0xff) != SQLITE_BUSY || clk.now() >= busy_until) throw db.failure("pragmas");
    clk.sleep_for(std::chrono::milliseconds(5));
  }
  db.exec(kSchema, "schema");
  return db;
}

namespace {

// The fallback lives in the user's state root: console output can hold
// secrets, so the directory is the user's alone (0700) and the database
// file, with the journal files SQLite gives its mode, is 0600.
void prepare_private(const std::filesystem::path& dir, const std::filesystem::path& file) {
  auto io = [](int err) { return error::Error(error::IoError::from_errno(err)); };
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw io(errno);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw io(errno);
  if (!S_ISDIR(st.st_mode)) throw io(ENOTDIR);
  if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw io(errno);
  fd::UniqueFd f(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!f) throw io(errno);
  if (::fstat(f.get(), &st) != 0) throw io(errno);
  if (!S_ISREG(st.st_mode)) throw io(EINVAL);
  if ((st.st_mode & 077) != 0 && ::fchmod(f.get(), 0600) != 0) throw io(errno);
  // Journal files an earlier run left open to others are narrowed too.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string journal = file.string() + suffix;
    if (::lstat(journal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(journal.c_str(), 0600);
    }
  }
}

}  // namespace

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
  prepare_private(fallback, fallback / "console.db");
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
  std::optional<sqlite::Transaction> txn;
  try {
    txn.emplace(db);
  } catch (const error::Error&) {
    return uncached();
  }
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
    txn->commit();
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
