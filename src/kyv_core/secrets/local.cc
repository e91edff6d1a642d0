/*
 * Keeps each org's secrets in an SQLite file as numbered versions, every value sealed with age,
 * while names, times and labels stay in plain columns. Opening creates the file if asked, checks
 * that its directory is private and that the key fits, and upgrades the old layout before the
 * driver is handed out. Reads fetch the newest version under the mutex, and only those that need
 * the value decrypt it. All writers meet in one routine that appends a version and updates the
 * entry row in a single transaction. Changing the recipients takes a separate re-encryption pass,
 * which also drops the older versions.
 */
#include "kyv_core/secrets/local.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/org.h"

namespace kyv_core::secrets::local {

namespace fs = std::filesystem;
using error::Error;
using error::IoError;
using sqlite::Stmt;
using sqlite::Transaction;

// Writes to a sibling file and renames it over the target, so a reader sees either the old content
// or the new, never a part. The sibling shares the directory because rename works only within one
// filesystem. Its name is fixed, so calls for the same path must not overlap.
void write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    // O_NOFOLLOW: a link planted at the temporary name is never written through.
    fd::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) throw Error(IoError::from_errno(errno));
    // The error number is passed as an argument, so it is read before the unlink can change errno.
    auto fail = [&](int err) {
      ::unlink(tmp.c_str());
      throw Error(IoError::from_errno(err));
    };
    // The mode given to open counts only when the file is created; a leftover temporary file with
    // wider permissions is narrowed here before any byte is written.
    if (::fchmod(f.get(), 0600) != 0) fail(errno);
    std::string_view left = bytes;
    while (!left.empty()) {
      ssize_t n = ::write(f.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno);
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed before the rename, so that the final name does not come to stand for data that never
    // reached the disk.
    if (::fsync(f.get()) != 0) fail(errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error(IoError::from_errno(err));
  }
}

namespace {

// Encrypted on creation to the store's own key only, so that opening the
// store with another key fails at once rather than at the first read.
constexpr std::string_view kCheckText = "kyv secret store";

// Layout 0: meta and secret_versions. Layout 1 adds one row per entry with
// its creation time and labels, filled from the versions already there.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS secret_versions ("
    " org TEXT NOT NULL, name TEXT NOT NULL, version INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
    " value BLOB NOT NULL, PRIMARY KEY (org, name, version)) WITHOUT ROWID;";
// Serves both new stores and the upgrade, and can run twice without harm: existing tables and rows
// are kept. An entry's creation time is its oldest version's, so versions stamped 100 and 200 give
// 100. Setting user_version to 1 keeps later opens from running it again.
constexpr const char* kEntries =
    "CREATE TABLE IF NOT EXISTS secret_entries ("
    " org TEXT NOT NULL, name TEXT NOT NULL, created_at INTEGER NOT NULL, labels TEXT NOT NULL DEFAULT '{}',"
    " PRIMARY KEY (org, name)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO secret_entries (org, name, created_at, labels)"
    " SELECT org, name, min(updated_at), '{}' FROM secret_versions GROUP BY org, name;"
    "PRAGMA user_version = 1;";

// A clock set before 1970 gives 0; without the clamp the cast would turn a negative count into a
// huge number.
std::uint64_t now_seconds() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(t).count()));
}

// Parses for the check alone and drops the result.
void check_org(std::string_view org) { org::OrgId::parse(org); }

Error not_found(std::string_view org, std::string_view name) {
  return Error::not_found(fmt::format("secret {} in org {}", name, org));
}

// Never throws on bad JSON: the parser is told not to, and its discarded result is not an object,
// so the map stays empty. Members that are not strings are skipped.
std::map<std::string, std::string> labels_of(const std::string& text) {
  std::map<std::string, std::string> out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

std::string labels_text(const std::map<std::string, std::string>& labels) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : labels) j[k] = v;
  // With `replace`, bytes that are not valid UTF-8 become the replacement character; the default
  // handler would throw in the middle of a write.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only the last directory is made with 0700; missing parents get the default mode. An existing
// directory is accepted as it is, which is why check_private_dir has to follow.
void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) throw Error::invalid(fmt::format("{}: {}", dir.parent_path().string(), IoError::from_errno(ec.value()).text));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error::invalid(fmt::format("{}: {}", dir.string(), IoError::from_errno(errno).text));
  }
}

// The store's directory must be a real directory of this user that
// nobody else can enter: it holds the only copy of every value.
void check_private_dir(const fs::path& dir) {
  // lstat does not follow links, so a symbolic link to a directory fails the S_ISDIR test below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    throw Error::invalid(fmt::format("{}: {}", dir.string(), IoError::from_errno(errno).text));
  }
  if (!S_ISDIR(st.st_mode)) throw Error::invalid(fmt::format("{}: not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) throw Error::invalid(fmt::format("{}: owned by another user", dir.string()));
  // An open mode is repaired and not refused: 0755 & 077 leaves 055, so the directory is set to
  // 0700. Only a failing chmod is an error.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    throw Error::invalid(fmt::format("{}: {}", dir.string(), IoError::from_errno(errno).text));
  }
}

}  // namespace

// A version as stored: the value stays sealed here until open_value decrypts it.
struct LocalDriver::Row {
  SecretMeta meta;
  std::string value;  // the age file
};

std::shared_ptr<LocalDriver> LocalDriver::open(const fs::path& state_dir, std::shared_ptr<const Keyring> keyring,
                                               bool create) {
  std::shared_ptr<LocalDriver> s(new LocalDriver());
  s->keyring_ = std::move(keyring);
  s->path_ = Secrets::db_path(state_dir);
  const fs::path dir = s->path_.parent_path();
  struct stat st {};
  // lstat makes a symbolic link at this path count as present, even a dangling one, and the
  // regular-file test then refuses it.
  bool present = ::lstat(s->path_.c_str(), &st) == 0;
  if (!present && errno != ENOENT) {
    throw Error::invalid(fmt::format("{}: {}", s->path_.string(), IoError::from_errno(errno).text));
  }
  if (present && !S_ISREG(st.st_mode)) throw Error::invalid(fmt::format("{}: not a regular file", s->path_.string()));
  if (!present && !create) {
    throw Error::invalid(fmt::format("no secret store in {} (no {})", state_dir.string(), s->path_.string()));
  }
  // A new store is made whole under a private name and linked into place:
  // link never replaces a file, so of two first starts one store wins and
  // the other opens it complete. A store found without its check row is
  // refused and left as it is, never sealed to whatever key a reader holds.
  if (!present) {
    make_private_dir(dir);
    check_private_dir(dir);
    fs::path tmp = s->path_;
    tmp += fmt::format(".{}.{:x}.new", ::getpid(), std::random_device{}());
    {
      sqlite::OpenOptions made;
      // Without a write-ahead log the committed data sits in the one file, which is all that the
      // link below carries over.
      made.wal = false;
      sqlite::Db fresh = sqlite::Db::open(tmp, s->path_.string(), made);
      ::chmod(tmp.c_str(), 0600);
      Transaction tx(fresh);
      fresh.exec(kSchema, "schema");
      // Relies on the keyring listing the store's own key first. Sealed to the extra recipients
      // too, the row would no longer prove that the reader holds that key.
      std::string sealed = age::encrypt(kCheckText, {s->keyring_->recipients.front()});
      Stmt ins(fresh, "INSERT INTO meta (key, value) VALUES ('check', ?1)");
      ins.blob(1, sealed);
      ins.step();
      fresh.exec(kEntries, "schema");
      tx.commit();
    }
    // The block above has ended, so the database is closed and complete before it gets its real
    // name.
    const int linked = ::link(tmp.c_str(), s->path_.c_str());
    const int err = errno;
    ::unlink(tmp.c_str());
    for (const char* extra : {"-journal", "-wal", "-shm"}) {
      fs::path j = tmp;
      j += extra;
      ::unlink(j.c_str());
    }
    // EEXIST means another start linked its store first; the code goes on and opens that one.
    if (linked != 0 && err != EEXIST) {
      throw Error::invalid(fmt::format("{}: {}", s->path_.string(), IoError::from_errno(err).text));
    }
  }
  // Needed here as well, because a store that was already present skipped the check above.
  check_private_dir(dir);
  sqlite::OpenOptions opts;
  // The file must exist by now. If it vanished in between, opening fails instead of leaving an
  // empty database behind.
  opts.create = false;
  opts.wal = false;
  opts.busy_timeout = std::chrono::milliseconds(10000);
  s->db_ = sqlite::Db::open(s->path_, s->path_.string(), opts);
  // Deleted versions are overwritten, so a dropped recipient finds none of
  // its old blobs in free pages.
  s->db_.exec("PRAGMA secure_delete = ON", "open");

  std::optional<std::string> check;
  {
    // Asks for the table first, since selecting from a missing `meta` would raise an SQL error and
    // not the message about an empty or damaged store.
    Stmt has(s->db_, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
    has.step();
    if (has.column_int64(0) == 1) {
      Stmt q(s->db_, "SELECT value FROM meta WHERE key = 'check'");
      if (q.step()) check = std::string(q.column_blob(0));
    }
  }
  if (!check) throw Error::invalid(fmt::format("the secret store {} is empty or damaged", s->path_.string()));
  // Owner-only, also when an earlier version left it readable.
  ::chmod(s->path_.c_str(), 0600);
  try {
    // The error thrown for a wrong text carries no message because the catch just below replaces
    // it, as it does for a failed decryption.
    if (age::decrypt(*check, s->keyring_->identities) != kCheckText) throw Error::invalid("");
  } catch (const Error&) {
    throw Error::invalid(fmt::format("{}: the secrets key does not open this store", s->path_.string()));
  }
  // Comes after the key check, so a caller with the wrong key cannot change the layout.
  if (s->db_.user_version() < 1) {
    Transaction tx(s->db_);
    s->db_.exec(kEntries, "migrate");
    tx.commit();
  }
  return s;
}

// The newest version with its entry data, still sealed. Takes no lock itself: callers hold mu_
// while it runs.
std::optional<LocalDriver::Row> LocalDriver::current(std::string_view org, std::string_view name) const {
  Stmt q(db_,
         "SELECT v.version, v.updated_at, v.value, e.created_at, e.labels FROM secret_versions v"
         " LEFT JOIN secret_entries e ON e.org = v.org AND e.name = v.name"
         " WHERE v.org = ?1 AND v.name = ?2 ORDER BY v.version DESC LIMIT 1");
  q.text(1, org).text(2, name);
  if (!q.step()) return std::nullopt;
  Row r;
  r.meta.name = std::string(name);
  r.meta.org = std::string(org);
  r.meta.driver = std::string(Secrets::kLocalDriver);
  r.meta.version = static_cast<std::uint64_t>(q.column_int64(0));
  r.meta.updated_at = static_cast<std::uint64_t>(q.column_int64(1));
  r.value = std::string(q.column_blob(2));
  // An entry written by a build without the entries table has no row yet.
  r.meta.created_at = q.is_null(3) ? r.meta.updated_at : static_cast<std::uint64_t>(q.column_int64(3));
  if (!q.is_null(4)) r.meta.labels = labels_of(q.column_text(4));
  return r;
}

// Adds name, org and version to the decryption error, so a single unreadable value can be found
// among many.
std::string LocalDriver::open_value(const Row& row) const {
  try {
    return age::decrypt(row.value, keyring_->identities);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("secret {} in org {} (version {}): {}", row.meta.name, row.meta.org,
                                     row.meta.version, e.message()));
  }
}

std::optional<Secret> LocalDriver::read(std::string_view org, std::string_view name) const {
  check_org(org);
  validate_name(name);
  std::optional<Row> row;
  {
    // The lock covers only the query; the row is a copy, so the slower decryption does not hold up
    // other threads.
    std::lock_guard l(mu_);
    row = current(org, name);
  }
  if (!row) return std::nullopt;
  // Braces evaluate from left to right, so open_value has finished with row->meta before it is
  // moved out.
  return Secret{open_value(*row), std::move(row->meta)};
}

std::string LocalDriver::get(std::string_view org, std::string_view name) const {
  auto s = read(org, name);
  if (!s) throw not_found(org, name);
  return std::move(s->value);
}

// Decrypts nothing, so it also answers for a value that the present key cannot open.
std::optional<SecretMeta> LocalDriver::inspect(std::string_view org, std::string_view name) const {
  check_org(org);
  validate_name(name);
  std::lock_guard l(mu_);
  auto row = current(org, name);
  if (!row) return std::nullopt;
  return std::move(row->meta);
}

std::uint64_t LocalDriver::version(std::string_view org, std::string_view name) const {
  auto m = inspect(org, name);
  if (!m) throw not_found(org, name);
  return m->version;
}

std::vector<SecretMeta> LocalDriver::list(std::string_view org) const {
  check_org(org);
  std::lock_guard l(mu_);
  // One result row per secret. created_at and labels need no aggregate: (org, name) is the key of
  // secret_entries, so every version in a group joins the same entry.
  Stmt q(db_,
         "SELECT v.name, max(v.version), max(v.updated_at), e.created_at, e.labels FROM secret_versions v"
         " LEFT JOIN secret_entries e ON e.org = v.org AND e.name = v.name"
         " WHERE v.org = ?1 GROUP BY v.name ORDER BY v.name");
  q.text(1, org);
  std::vector<SecretMeta> out;
  while (q.step()) {
    SecretMeta m;
    m.name = q.column_text(0);
    m.org = std::string(org);
    m.driver = std::string(Secrets::kLocalDriver);
    m.version = static_cast<std::uint64_t>(q.column_int64(1));
    m.updated_at = static_cast<std::uint64_t>(q.column_int64(2));
    m.created_at = q.is_null(3) ? m.updated_at : static_cast<std::uint64_t>(q.column_int64(3));
    if (!q.is_null(4)) m.labels = labels_of(q.column_text(4));
    out.push_back(std::move(m));
  }
  return out;
}

// Shared by set, put and create. Null `labels` means keep the present ones, while an empty map
// clears them. `only_changed` makes an equal value a no-op, and `only_new` refuses a name that
// exists.
SecretMeta LocalDriver::write(std::string_view org, std::string_view name, std::string_view value,
                              const std::map<std::string, std::string>* labels, bool only_changed, bool only_new) {
  check_org(org);
  validate_name(name);
  if (value.size() > kMaxValueBytes) {
    throw Error::invalid(fmt::format("secret value is {} bytes; the limit is {}", value.size(), kMaxValueBytes));
  }
  // Held from reading the current row to the commit, so two threads using this driver cannot both
  // pick the same next version.
  std::lock_guard l(mu_);
  Transaction tx(db_);
  auto row = current(org, name);
  if (row && only_new) {
    throw Error::already_exists_message(
        fmt::format("secret {} already exists in org {}; use `kyv secret set` for a new value", name, org));
  }
  // Labels that differ count as a change even when the value is the same, so the comparison is
  // skipped then.
  if (row && only_changed && (!labels || *labels == row->meta.labels)) {
    std::optional<std::string> old;
    try {
      old = age::decrypt(row->value, keyring_->identities);
    } catch (const Error&) {
      // Not readable with this key: the new value is a change either way.
    }
    // Plaintexts are compared because age seals the same value differently each time. The sizes
    // must match first, as CRYPTO_memcmp reads the given length from both sides; its running time
    // does not depend on where they differ.
    bool same = old && old->size() == value.size() && CRYPTO_memcmp(old->data(), value.data(), value.size()) == 0;
    if (old) OPENSSL_cleanse(old->data(), old->size());
    // Nothing was written: the caller gets the existing version number and times.
    if (same) return std::move(row->meta);
  }
  const std::uint64_t now = now_seconds();
  SecretMeta m;
  m.name = std::string(name);
  m.org = std::string(org);
  m.driver = std::string(Secrets::kLocalDriver);
  // Versions start at 1 and grow by one: with version 3 stored, the new row is version 4 and the
  // older rows stay.
  m.version = row ? row->meta.version + 1 : 1;
  m.updated_at = now;
  m.created_at = row ? row->meta.created_at : now;
  m.labels = labels ? *labels : row ? row->meta.labels : std::map<std::string, std::string>{};
  Stmt ins(db_, "INSERT INTO secret_versions (org, name, version, updated_at, value) VALUES (?1, ?2, ?3, ?4, ?5)");
  ins.text(1, org).text(2, name).int64(3, static_cast<std::int64_t>(m.version));
  ins.int64(4, static_cast<std::int64_t>(m.updated_at)).blob(5, age::encrypt(value, keyring_->recipients));
  ins.step();
  // On conflict only the labels change, so the creation time survives every later write. A secret
  // that had versions but no entry row gets one here, with the time `current` fell back to.
  Stmt entry(db_,
             "INSERT INTO secret_entries (org, name, created_at, labels) VALUES (?1, ?2, ?3, ?4)"
             " ON CONFLICT (org, name) DO UPDATE SET labels = excluded.labels");
  entry.text(1, org).text(2, name).int64(3, static_cast<std::int64_t>(m.created_at)).text(4, labels_text(m.labels));
  entry.step();
  tx.commit();
  return m;
}

SecretMeta LocalDriver::set(std::string_view org, std::string_view name, std::string_view value,
                            const std::map<std::string, std::string>* labels) {
  return write(org, name, value, labels, false, false);
}

// Repeating the same value adds no version, so callers may run this again and again; labels are
// left alone.
SecretMeta LocalDriver::put(std::string_view org, std::string_view name, std::string_view value) {
  return write(org, name, value, nullptr, true, false);
}

SecretMeta LocalDriver::create(std::string_view org, std::string_view name, std::string_view value,
                               const std::map<std::string, std::string>& labels) {
  return write(org, name, value, &labels, false, true);
}

void LocalDriver::remove(std::string_view org, std::string_view name) {
  check_org(org);
  validate_name(name);
  std::lock_guard l(mu_);
  Transaction tx(db_);
  Stmt del(db_, "DELETE FROM secret_versions WHERE org = ?1 AND name = ?2");
  del.text(1, org).text(2, name);
  del.step();
  // changes() reports the latest statement, so it has to be read before the second delete. No
  // deleted version means the secret did not exist.
  if (db_.changes() == 0) throw not_found(org, name);
  Stmt entry(db_, "DELETE FROM secret_entries WHERE org = ?1 AND name = ?2");
  entry.text(1, org).text(2, name);
  entry.step();
  tx.commit();
}

// The result counts versions, not secrets: one secret with three versions gives 3. An org without
// secrets gives 0 and no error.
std::uint64_t LocalDriver::delete_org(std::string_view org) {
  check_org(org);
  std::lock_guard l(mu_);
  Transaction tx(db_);
  Stmt del(db_, "DELETE FROM secret_versions WHERE org = ?1");
  del.text(1, org);
  del.step();
  auto n = static_cast<std::uint64_t>(db_.changes());
  Stmt entries(db_, "DELETE FROM secret_entries WHERE org = ?1");
  entries.text(1, org);
  entries.step();
  tx.commit();
  return n;
}

// Seals the newest value of each secret to the keyring's present recipients and deletes the older
// versions, all in one transaction. The result is the number of secrets. The lock is held
// throughout, so other calls wait until it is done.
std::uint64_t LocalDriver::reencrypt() {
  std::lock_guard l(mu_);
  Transaction tx(db_);
  struct Current {
    std::string org, name;
    std::int64_t version;
    std::string value;
  };
  std::vector<Current> all;
  {
    Stmt q(db_,
           "SELECT org, name, version, value FROM secret_versions v WHERE version ="
           " (SELECT max(version) FROM secret_versions w WHERE w.org = v.org AND w.name = v.name)");
    while (q.step()) all.push_back({q.column_text(0), q.column_text(1), q.column_int64(2), std::string(q.column_blob(3))});
  }
  // Every value is opened before anything changes: one that no longer
  // opens stops the whole run with the store as it was.
  for (auto& c : all) {
    // The zero times and empty labels are fillers: open_value uses only the name, org and version,
    // for its error text.
    Row r{{c.name, c.org, std::string(Secrets::kLocalDriver), static_cast<std::uint64_t>(c.version), 0, 0, {}},
          std::move(c.value)};
    std::string plain = open_value(r);
    c.value = age::encrypt(plain, keyring_->recipients);
    OPENSSL_cleanse(plain.data(), plain.size());
  }
  // Older versions were sealed to the old recipients too: only the current
  // value of each secret stays.
  db_.exec("DELETE FROM secret_versions WHERE version < (SELECT max(version) FROM secret_versions w"
           " WHERE w.org = secret_versions.org AND w.name = secret_versions.name)",
           "reencrypt");
  // Version number and updated_at stay as they were, because the value itself has not changed.
  Stmt up(db_, "UPDATE secret_versions SET value = ?1 WHERE org = ?2 AND name = ?3 AND version = ?4");
  for (const auto& c : all) {
    // SQLite refuses new bindings on a statement that has been stepped until it is reset.
    up.reset();
    up.blob(1, c.value).text(2, c.org).text(3, c.name).int64(4, c.version);
    up.step();
  }
  tx.commit();
  return all.size();
}

}  // namespace kyv_core::secrets::local
