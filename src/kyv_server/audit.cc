#include "kyv_server/audit.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/net.h"
#include "kyv_core/rpc.h"
#include "kyv_core/text.h"
#include "kyv_server/audit/chain.h"

namespace kyv_server::audit {

namespace sqlite = kyv_core::sqlite;
namespace text = kyv_core::text;
using kyv_core::error::Error;
using kyv_core::error::IoError;

const char* const kColumns =
    "id, time, org, actor, actor_kind, user_id, user_email, token_id, token_name, surface, action, target, "
    "details, outcome, ip, user_agent, request_id, prev_hash, hash";

namespace {

constexpr const char* kMigration1 = R"sql(
CREATE TABLE audit (
  id INTEGER PRIMARY KEY,
  time INTEGER NOT NULL,
  org TEXT,
  actor TEXT NOT NULL,
  actor_kind TEXT NOT NULL,
  user_id INTEGER,
  user_email TEXT,
  token_id INTEGER,
  token_name TEXT,
  surface TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT,
  details TEXT NOT NULL DEFAULT '{}',
  outcome TEXT NOT NULL,
  ip TEXT,
  user_agent TEXT,
  request_id TEXT,
  prev_hash TEXT NOT NULL,
  hash TEXT NOT NULL
);
CREATE INDEX audit_org ON audit (org, id);
CREATE INDEX audit_time ON audit (time);
CREATE TABLE audit_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TRIGGER audit_no_update BEFORE UPDATE ON audit
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only'); END;
CREATE TRIGGER audit_no_delete BEFORE DELETE ON audit
WHEN (SELECT v FROM audit_meta WHERE k = 'pruning') IS NOT '1'
BEGIN SELECT RAISE(ABORT, 'the audit log is append-only; rows leave only by retention'); END;
)sql";

constexpr const char* kMigration2 = R"sql(
CREATE TABLE history (
  id INTEGER PRIMARY KEY,
  time INTEGER NOT NULL,
  source TEXT NOT NULL,
  org TEXT,
  project TEXT,
  kind TEXT NOT NULL,
  object_type TEXT,
  object TEXT,
  objects TEXT NOT NULL DEFAULT '',
  actor TEXT,
  level TEXT,
  message TEXT,
  details TEXT NOT NULL DEFAULT '{}',
  prev_hash TEXT NOT NULL,
  hash TEXT NOT NULL
);
CREATE INDEX history_org ON history (org, id);
CREATE INDEX history_time ON history (time);
CREATE TRIGGER history_no_update BEFORE UPDATE ON history
BEGIN SELECT RAISE(ABORT, 'the history is append-only'); END;
CREATE TRIGGER history_no_delete BEFORE DELETE ON history
WHEN (SELECT v FROM audit_meta WHERE k = 'pruning') IS NOT '1'
BEGIN SELECT RAISE(ABORT, 'the history is append-only; rows leave only by retention'); END;
)sql";


std::int64_t read_version(const sqlite::Db& db) {
  sqlite::Stmt st(db, "SELECT IFNULL(MAX(version), 0) FROM audit_version");
  return st.step() ? st.column_int64(0) : 0;
}

void prepare_file(const std::filesystem::path& path) {
  // Every directory made here, the missing ancestors included, is private.
  std::vector<std::filesystem::path> missing;
  for (auto dir = path.parent_path(); !dir.empty() && !std::filesystem::exists(dir); dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throw Error::last_os_error();
    if (::chmod(it->c_str(), 0700) != 0) throw Error::last_os_error();
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::last_os_error();
  ::close(fd);
  if (::chmod(path.c_str(), 0600) != 0) throw Error::last_os_error();
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string_view actor_kind_text(ActorKind kind) {
  switch (kind) {
    case ActorKind::Person: return "person";
    case ActorKind::Agent: return "agent";
    case ActorKind::Local: return "local";
    case ActorKind::Webhook: return "webhook";
    case ActorKind::Anonymous: return "anonymous";
    case ActorKind::Superadmin: return "superadmin";
  }
  return "anonymous";
}

Actor Actor::local(std::optional<std::uint32_t> uid) {
  Actor a;
  a.name = uid ? fmt::format("local(uid {})", *uid) : std::string("local");
  a.kind = ActorKind::Local;
  return a;
}

Actor Actor::from_principal(const auth::Principal& p) {
  using K = auth::PrincipalKind;
  Actor a;
  const auto with_user = [&] {
    a.user_id = p.user.id;
    a.user_email = p.user.email;
  };
  if (const auto* t = p.kind.get<K::ApiToken>()) {
    a.name = p.user.email;
    a.kind = ActorKind::Agent;
    with_user();
    a.token_id = t->id;
    a.token_name = t->name;
  } else if (const auto* w = p.kind.get<K::Workspace>()) {
    a.name = "workspace";
    a.kind = ActorKind::Agent;
    a.token_name = fmt::format("workspace:{}", w->name);
  } else if (const auto* g = p.kind.get<K::Agent>()) {
    a.name = g->label;
    a.kind = ActorKind::Agent;
  } else if (const auto* s = p.kind.get<K::Superadmin>()) {
    a.name = s->source.label();
    a.kind = ActorKind::Superadmin;
    if (p.user.id > 0) with_user();
    if (const auto* tok = std::get_if<auth::SuperadminSource::Token>(&s->source.v)) {
      a.token_id = tok->id;
      a.token_name = tok->name;
    }
  } else {
    // A session or an edge-access sign-in.
    a.name = p.user.email;
    a.kind = ActorKind::Person;
    with_user();
  }
  return a;
}

Actor Actor::claimed(std::string_view email) {
  Actor a;
  a.name = clip(text::to_lower_ascii(text::trim(email)), 254);
  a.kind = ActorKind::Anonymous;
  a.user_email = a.name;
  return a;
}

Actor Actor::webhook(std::string_view name) {
  Actor a;
  a.name = fmt::format("webhook:{}", name);
  a.kind = ActorKind::Webhook;
  return a;
}

Actor Actor::anonymous(std::string_view name) {
  Actor a;
  a.name = std::string(name);
  a.kind = ActorKind::Anonymous;
  return a;
}

std::int64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

std::string clip(std::string_view in, std::size_t limit) {
  std::string repaired;
  if (!text::is_utf8(in)) {
    repaired = text::lossy_utf8(in);
    in = repaired;
  }
  std::size_t n = in.size();
  if (n > limit) {
    n = limit;
    while (n > 0 && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80) --n;
  }
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080..U+009F: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> clip_opt(const std::optional<std::string>& s, std::size_t limit) {
  if (!s) return std::nullopt;
  return clip(*s, limit);
}

std::string canonical(const Json& value) { return kyv_core::rpc::encode(value); }

std::string sha256_hex(std::string_view bytes) { return kyv_core::net::sha256_hex(bytes); }

std::string row_hash(const Entry& e) {
  // The canonical object written member by member, keys in byte order,
  // without building a map per row.
  std::string bytes = e.prev_hash;
  bytes += "\n{";
  bool first = true;
  auto key = [&](const char* k) {
    if (!first) bytes += ',';
    first = false;
    bytes += '"';
    bytes += k;
    bytes += "\":";
  };
  auto text = [&](const char* k, const std::string& v) {
    key(k);
    bytes += canonical(Json(v));
  };
  auto opt_text = [&](const char* k, const std::optional<std::string>& v) {
    key(k);
    bytes += v ? canonical(Json(*v)) : std::string("null");
  };
  auto opt_int = [&](const char* k, const std::optional<std::int64_t>& v) {
    key(k);
    bytes += v ? std::to_string(*v) : std::string("null");
  };
  text("action", e.action);
  text("actor", e.actor);
  text("actor_kind", e.actor_kind);
  key("details");
  bytes += canonical(e.details);
  opt_int("id", e.id);
  opt_text("ip", e.ip);
  opt_text("org", e.org);
  text("outcome", e.outcome);
  opt_text("request_id", e.request_id);
  text("surface", e.surface);
  opt_text("target", e.target);
  opt_int("time", e.time);
  opt_int("token_id", e.token_id);
  opt_text("token_name", e.token_name);
  opt_text("user_agent", e.user_agent);
  opt_text("user_email", e.user_email);
  opt_int("user_id", e.user_id);
  bytes += '}';
  return sha256_hex(bytes);
}

std::string sql_glob(std::string_view glob) {
  std::string out;
  out.reserve(glob.size());
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '[' && i + 1 < glob.size() && glob[i + 1] == '!') {
      out += "[^";
      ++i;
    } else {
      out += glob[i];
    }
  }
  return out;
}

Error db_err(std::string_view context, std::string_view message) {
  return Error::protocol(fmt::format("audit log: {}: {}", context, message));
}

std::optional<std::string> meta(const sqlite::Db& db, std::string_view key) {
  sqlite::Stmt st(db, "SELECT v FROM audit_meta WHERE k = ?1");
  st.text(1, key);
  if (!st.step()) return std::nullopt;
  return st.column_text(0);
}

void set_meta(const sqlite::Db& db, std::string_view key, std::string_view value) {
  sqlite::Stmt st(db, "INSERT INTO audit_meta (k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = ?2");
  st.text(1, key).text(2, value);
  st.run();
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (neg) {
    if (v > kMax + 1) return std::nullopt;
    return v == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  }
  if (v > kMax) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

Entry row(const sqlite::Stmt& st) {
  Entry e;
  e.id = st.column_int64(0);
  e.time = st.column_int64(1);
  e.org = st.column_opt_text(2);
  e.actor = st.column_text(3);
  e.actor_kind = st.column_text(4);
  e.user_id = st.column_opt_int64(5);
  e.user_email = st.column_opt_text(6);
  e.token_id = st.column_opt_int64(7);
  e.token_name = st.column_opt_text(8);
  e.surface = st.column_text(9);
  e.action = st.column_text(10);
  e.target = st.column_opt_text(11);
  e.details = Json::parse(st.column_text(12), nullptr, false);
  if (e.details.is_discarded()) e.details = nullptr;
  e.outcome = st.column_text(13);
  e.ip = st.column_opt_text(14);
  e.user_agent = st.column_opt_text(15);
  e.request_id = st.column_opt_text(16);
  e.prev_hash = st.column_text(17);
  e.hash = st.column_text(18);
  return e;
}

nlohmann::ordered_json Entry::to_json() const {
  nlohmann::ordered_json j;
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  j["id"] = id;
  j["time"] = time;
  j["org"] = opt(org);
  j["actor"] = actor;
  j["actor_kind"] = actor_kind;
  j["user_id"] = opt(user_id);
  j["user_email"] = opt(user_email);
  j["token_id"] = opt(token_id);
  j["token_name"] = opt(token_name);
  j["surface"] = surface;
  j["action"] = action;
  j["target"] = opt(target);
  j["details"] = details;
  j["outcome"] = outcome;
  j["ip"] = opt(ip);
  j["user_agent"] = opt(user_agent);
  j["request_id"] = opt(request_id);
  j["prev_hash"] = prev_hash;
  j["hash"] = hash;
  return j;
}

nlohmann::ordered_json Verified::to_json() const {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  j["rows"] = rows;
  j["head"] = head ? nlohmann::ordered_json::array({head->first, head->second}) : nlohmann::ordered_json(nullptr);
  j["pruned_through"] = pruned_through ? nlohmann::ordered_json(*pruned_through) : nlohmann::ordered_json(nullptr);
  j["broken"] =
      broken ? nlohmann::ordered_json::array({broken->first, broken->second}) : nlohmann::ordered_json(nullptr);
  if (written) j["written"] = *written;
  if (lost) j["lost"] = *lost;
  return j;
}

// ---------------------------------------------------------------- the head kept outside

namespace {

constexpr const char* kHeadTable =
    "CREATE TABLE IF NOT EXISTS audit_head (id INTEGER PRIMARY KEY CHECK (id = 1), rows INTEGER NOT NULL, "
    "hash TEXT NOT NULL)";

// A read-only connection to an existing file, or none.
std::optional<sqlite::Db> open_existing(const std::filesystem::path& path, const char* label) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0) return std::nullopt;
  sqlite::OpenOptions o;
  o.create = false;
  o.read_only = true;
  o.wal = false;
  try {
    return sqlite::Db::open(path, label, o);
  } catch (const Error& e) {
    throw Error::protocol(e.message());
  }
}

bool has_table(const sqlite::Db& db, std::string_view name) {
  sqlite::Stmt st(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  st.text(1, name);
  return st.step();
}

}  // namespace

std::optional<Written> read_written(const std::filesystem::path& store) {
  auto db = open_existing(store, "identity database");
  if (!db) return std::nullopt;
  return guarded(*db, "read the recorded head", [&]() -> std::optional<Written> {
    if (!has_table(*db, "audit_head")) return std::nullopt;
    sqlite::Stmt st(*db, "SELECT rows, hash FROM audit_head WHERE id = 1");
    if (!st.step()) return std::nullopt;
    return Written{st.column_int64(0), st.column_text(1)};
  });
}

Written read_log_head(const std::filesystem::path& path) {
  auto db = open_existing(path, "audit log");
  if (!db) return {};
  return guarded(*db, "read the head", [&]() -> Written {
    if (!has_table(*db, "audit_meta")) return {};
    const auto id = meta(*db, "head_id");
    const auto parsed = id ? parse_i64(*id) : std::nullopt;
    if (!parsed) return {};
    return Written{*parsed, meta(*db, "head_hash").value_or("")};
  });
}

std::optional<std::string> lost_rows(const Written& log, const std::optional<Written>& written) {
  if (!written || written->rows <= 0) return std::nullopt;
  // A log ahead of the record is a host command's append or a crash
  // between the two writes: nothing was lost.
  if (log.rows > written->rows) return std::nullopt;
  if (log.rows == written->rows) {
    if (log.hash == written->hash) return std::nullopt;
    return fmt::format("the audit log's row {} is not the one written", log.rows);
  }
  return fmt::format("the audit log holds {} rows but {} were written", log.rows, written->rows);
}

void AuditLog::record_written(std::int64_t id, const std::string& hash) {
  if (!head_db_) return;
  try {
    sqlite::Stmt st(*head_db_,
                    "INSERT INTO audit_head (id, rows, hash) VALUES (1, ?1, ?2) ON CONFLICT(id) DO UPDATE SET "
                    "rows = excluded.rows, hash = excluded.hash WHERE excluded.rows > audit_head.rows");
    st.int64(1, id).text(2, hash);
    st.run();
  } catch (const Error&) {
    // The row itself is in the log; the record catches up at the next one.
    std::fputs(fmt::format("kyv: audit log: recording its head in {}: {}\n", head_store_->string(),
                           head_db_->last_message())
                   .c_str(),
               stderr);
  }
}

// ---------------------------------------------------------------- open

AuditLog::Options AuditLog::Options::command_line() {
  Options o;
  o.retention = std::chrono::hours(24) * 36500;
  o.history_retention = std::chrono::hours(24) * 36500;
  o.history_max_rows = std::numeric_limits<std::uint64_t>::max();
  o.prune = false;
  return o;
}

AuditLog::AuditLog(std::filesystem::path path, sqlite::Db db, Options options)
    : path_(std::move(path)),
      retention_(options.retention),
      history_retention_(options.history_retention),
      history_max_rows_(options.history_max_rows),
      prunes_(options.prune),
      clock_(options.clock ? std::move(options.clock) : Clock(now_ms)),
      conn_(std::move(db)) {}

AuditLog::~AuditLog() = default;

std::shared_ptr<AuditLog> AuditLog::open(const std::filesystem::path& path, Options options) {
  prepare_file(path);
  sqlite::Db db;
  try {
    sqlite::OpenOptions o;
    o.create = true;
    o.busy_timeout = std::chrono::milliseconds(5000);
    o.wal = true;
    db = sqlite::Db::open(path, "audit log", o);
  } catch (const Error& e) {
    // The wrapper words it "audit log: open <path>: ..." or, for the
    // journal settings, "audit log: pragmas: ...".
    std::string msg = e.message();
    constexpr std::string_view kPragmas = "audit log: pragmas: ";
    if (msg.starts_with(kPragmas)) msg = "audit log: configure: " + msg.substr(kPragmas.size());
    throw Error::protocol(std::move(msg));
  }

  std::int64_t v = guarded(db, "migrate", [&] {
    db.exec("CREATE TABLE IF NOT EXISTS audit_version (version INTEGER NOT NULL)");
    return read_version(db);
  });
  if (v > kSchemaVersion) {
    throw Error::invalid(fmt::format(
        "the audit log is schema version {}, newer than this kyv understands ({}); upgrade kyv", v, kSchemaVersion));
  }
  while (v < kSchemaVersion) {
    guarded(db, "migrate", [&] { db.exec("BEGIN IMMEDIATE"); });
    const std::int64_t next = v + 1;
    try {
      guarded(db, fmt::format("migration {}", next), [&] {
        // Another process may have migrated between our read and BEGIN.
        if (read_version(db) == v) {
          db.exec(next == 1 ? kMigration1 : kMigration2);
          sqlite::Stmt st(db, "INSERT INTO audit_version (version) VALUES (?1)");
          st.int64(1, next);
          st.run();
        }
      });
    } catch (const Error&) {
      try {
        db.exec("ROLLBACK");
      } catch (const Error&) {
      }
      throw;
    }
    v = guarded(db, "migrate", [&] {
      db.exec("COMMIT");
      return read_version(db);
    });
  }

  std::optional<sqlite::Db> head_db;
  std::optional<std::filesystem::path> head_store = options.head_store;
  std::error_code ec;
  if (head_store && std::filesystem::exists(*head_store, ec)) {
    sqlite::OpenOptions o;
    o.create = false;
    o.busy_timeout = std::chrono::milliseconds(5000);
    o.wal = true;
    // A host command that may not write kyv.db reads and appends the log
    // all the same; the daemon has just opened the file itself.
    try {
      head_db.emplace(sqlite::Db::open(*head_store, "identity database", o));
      head_db->exec(kHeadTable);
    } catch (const Error&) {
      head_db.reset();
      head_store.reset();
    }
  } else {
    head_store.reset();
  }

  std::shared_ptr<AuditLog> log(new AuditLog(path, std::move(db), std::move(options)));
  log->head_db_ = std::move(head_db);
  log->head_store_ = std::move(head_store);
  if (log->prunes_) log->prune();
  return log;
}

// ---------------------------------------------------------------- append

Entry AuditLog::append(const NewEntry& n) {
  Entry e;
  e.time = clock_();
  e.org = clip_opt(n.org, 64);
  e.actor = clip(n.actor.name, 300);
  e.actor_kind = std::string(actor_kind_text(n.actor.kind));
  e.user_id = n.actor.user_id;
  e.user_email = clip_opt(n.actor.user_email, 254);
  e.token_id = n.actor.token_id;
  e.token_name = clip_opt(n.actor.token_name, 100);
  e.surface = clip(n.origin.surface, 16);
  e.action = clip(n.action, 128);
  e.target = clip_opt(n.target, 256);
  if (e.target && e.target->empty()) e.target.reset();
  e.outcome = clip(n.outcome, 64);
  e.ip = clip_opt(n.origin.ip, 64);
  e.user_agent = clip_opt(n.origin.user_agent, 256);
  e.request_id = clip_opt(n.origin.request_id, 64);
  chain::Details details = chain::stored_details(n.details);
  e.details = std::move(details.value);

  {
    std::lock_guard lk(conn_mu_);
    guarded(conn_, "append", [&] {
      chain::kAudit.append(conn_, [&](std::int64_t id, const std::string& prev_hash) {
        e.id = id;
        e.prev_hash = prev_hash;
        e.hash = row_hash(e);
        sqlite::Stmt st(conn_, fmt::format("INSERT INTO audit ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                                           "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
                                           kColumns));
        st.int64(1, e.id)
            .int64(2, e.time)
            .opt_text(3, e.org)
            .text(4, e.actor)
            .text(5, e.actor_kind)
            .opt_int64(6, e.user_id)
            .opt_text(7, e.user_email)
            .opt_int64(8, e.token_id)
            .opt_text(9, e.token_name)
            .text(10, e.surface)
            .text(11, e.action)
            .opt_text(12, e.target)
            .text(13, details.text)
            .text(14, e.outcome)
            .opt_text(15, e.ip)
            .opt_text(16, e.user_agent)
            .opt_text(17, e.request_id)
            .text(18, e.prev_hash)
            .text(19, e.hash);
        st.run();
        return e.hash;
      });
    });
    // After the log's own commit: a crash between the two leaves the record
    // one row behind, never ahead of what the log holds.
    record_written(e.id, e.hash);
  }
  appended_one();
  return e;
}

std::int64_t AuditLog::head() {
  std::lock_guard lk(conn_mu_);
  return guarded(conn_, "head", [&] { return chain::kAudit.head(conn_); });
}

// ---------------------------------------------------------------- counter

std::uint64_t AuditLog::generation() const {
  std::lock_guard lk(gen_mu_);
  return generation_;
}

std::uint64_t AuditLog::wait_change(std::uint64_t since, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(gen_mu_);
  const auto start = std::chrono::steady_clock::now();
  while (generation_ <= since) {
    const auto left = timeout - (std::chrono::steady_clock::now() - start);
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    changed_.wait_for(lk, left);
  }
  return generation_;
}

void AuditLog::appended_one() {
  {
    std::lock_guard lk(gen_mu_);
    ++generation_;
  }
  changed_.notify_all();
  if (!prunes_) return;
  bool due = false;
  {
    std::lock_guard lk(prune_mu_);
    const auto now = std::chrono::steady_clock::now();
    due = !last_prune_ || (now >= *last_prune_ && now - *last_prune_ >= std::chrono::seconds(3600));
  }
  if (!due) return;
  try {
    prune();
  } catch (const Error& e) {
    std::fprintf(stderr, "kyv: %s\n", e.message().c_str());
  }
}

void AuditLog::set_busy_timeout(std::chrono::milliseconds wait) {
  std::lock_guard lk(conn_mu_);
  sqlite3_busy_timeout(conn_.get(), static_cast<int>(std::max<std::int64_t>(wait.count(), 1)));
}

sqlite::Db AuditLog::reader() const {
  sqlite::OpenOptions o;
  o.create = false;
  o.read_only = true;
  o.wal = false;
  o.busy_timeout = std::chrono::milliseconds(5000);
  try {
    return sqlite::Db::open(path_, "audit log", o);
  } catch (const Error& e) {
    throw Error::protocol(e.message());
  }
}

}  // namespace kyv_server::audit
