#include "kyv_core/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/org.h"
#include "kyv_core/sqlite.h"
#include "kyv_core/text.h"

namespace kyv_core::secrets {

namespace {

namespace fs = std::filesystem;
using error::Error;

// Encrypted on creation to the store's own key only, so that opening the
// store with another key fails at once rather than at the first read.
constexpr std::string_view kCheckText = "kyv secret store";

bool name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

std::uint64_t now_seconds() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(t).count()));
}

using sqlite::Stmt;
using sqlite::Transaction;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS secret_versions ("
    " org TEXT NOT NULL, name TEXT NOT NULL, version INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
    " value BLOB NOT NULL, PRIMARY KEY (org, name, version)) WITHOUT ROWID;";

void check_org(std::string_view org) { org::OrgId::parse(org); }

struct Row {
  Description d;
  std::string value;  // the age file
};

}  // namespace

void validate_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 128 && name.front() != '.';
  for (std::size_t i = 0; ok && i < name.size(); ++i) ok = name_byte(name[i]);
  if (!ok) {
    throw error::Error::invalid(
        fmt::format("secret name {}: 1-128 characters of [A-Za-z0-9_.-], not starting with '.'", text::quote(name)));
  }
}

struct Secrets::State {
  class Local final : public Driver {
   public:
    explicit Local(const State& s) : s_(s) {}
    std::string_view name() const override { return kLocalDriver; }
    std::string get(std::string_view org, std::string_view name) const override { return s_.get(org, name); }
    std::uint64_t version(std::string_view org, std::string_view name) const override {
      return s_.describe(org, name).version;
    }

   private:
    const State& s_;
  };

  fs::path path;
  sqlite::Db db;
  std::vector<age::Identity> identities;
  std::vector<age::Recipient> recipients;  // the store key's first
  mutable std::mutex mu;
  Local local{*this};

  std::optional<Row> current(std::string_view org, std::string_view name) const {
    Stmt q(db,
           "SELECT version, updated_at, value FROM secret_versions WHERE org = ?1 AND name = ?2 "
           "ORDER BY version DESC LIMIT 1");
    q.text(1, org).text(2, name);
    if (!q.step()) return std::nullopt;
    return Row{{std::string(kLocalDriver), static_cast<std::uint64_t>(q.column_int64(0)),
                static_cast<std::uint64_t>(q.column_int64(1))},
               std::string(q.column_blob(2))};
  }

  std::string open_value(const Row& row, std::string_view org, std::string_view name) const {
    try {
      return age::decrypt(row.value, identities);
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("secret {} in org {} (version {}): {}", name, org, row.d.version, e.message()));
    }
  }

  std::string get(std::string_view org, std::string_view name) const {
    check_org(org);
    validate_name(name);
    std::optional<Row> row;
    {
      std::lock_guard<std::mutex> l(mu);
      row = current(org, name);
    }
    if (!row) throw Error::not_found(fmt::format("secret {} in org {}", name, org));
    return open_value(*row, org, name);
  }

  std::optional<Description> holder(std::string_view org, std::string_view name) const {
    check_org(org);
    validate_name(name);
    std::lock_guard<std::mutex> l(mu);
    auto row = current(org, name);
    if (!row) return std::nullopt;
    return row->d;
  }

  Description describe(std::string_view org, std::string_view name) const {
    auto d = holder(org, name);
    if (!d) throw Error::not_found(fmt::format("secret {} in org {}", name, org));
    return *d;
  }
};

Secrets::Secrets(std::unique_ptr<State> s) : s_(std::move(s)) {}
Secrets::Secrets(Secrets&&) noexcept = default;
Secrets& Secrets::operator=(Secrets&&) noexcept = default;
Secrets::~Secrets() = default;

fs::path Secrets::db_path(const fs::path& state_dir) { return state_dir / "secrets" / "store.db"; }

Secrets Secrets::open_existing(const fs::path& state_dir, const keys::KeySources& sources,
                               const std::vector<age::Recipient>& extra_recipients) {
  return Secrets(open_state(state_dir, sources, extra_recipients, false));
}

Secrets Secrets::open_or_create(const fs::path& state_dir, const keys::KeySources& sources,
                                const std::vector<age::Recipient>& extra_recipients) {
  return Secrets(open_state(state_dir, sources, extra_recipients, true));
}

std::string Secrets::get(std::string_view org, std::string_view name) const { return s_->get(org, name); }

Description Secrets::put(std::string_view org, std::string_view name, std::string_view value) {
  check_org(org);
  validate_name(name);
  std::lock_guard<std::mutex> l(s_->mu);
  Transaction tx(s_->db);
  auto row = s_->current(org, name);
  if (row) {
    std::optional<std::string> old;
    try {
      old = age::decrypt(row->value, s_->identities);
    } catch (const Error&) {
      // Not readable with this key: the new value is a change either way.
    }
    bool same = old && old->size() == value.size() && CRYPTO_memcmp(old->data(), value.data(), value.size()) == 0;
    if (old) OPENSSL_cleanse(old->data(), old->size());
    if (same) return row->d;
  }
  Description d{std::string(kLocalDriver), row ? row->d.version + 1 : 1, now_seconds()};
  Stmt ins(s_->db,
           "INSERT INTO secret_versions (org, name, version, updated_at, value) VALUES (?1, ?2, ?3, ?4, ?5)");
  ins.text(1, org).text(2, name).int64(3, static_cast<std::int64_t>(d.version));
  ins.int64(4, static_cast<std::int64_t>(d.updated_at)).blob(5, age::encrypt(value, s_->recipients));
  ins.step();
  tx.commit();
  return d;
}

std::optional<Description> Secrets::holder(std::string_view org, std::string_view name) const {
  if (auto d = s_->holder(org, name)) return d;
  return drivers_->holder(org, name);
}

Description Secrets::describe(std::string_view org, std::string_view name) const { return s_->describe(org, name); }

const Driver& Secrets::driver(std::string_view name) const {
  if (name == kLocalDriver) return s_->local;
  return *drivers_->get(name);
}

std::string Secrets::decrypt(std::string_view file) const { return age::decrypt(file, s_->identities); }

const age::Recipient& Secrets::recipient() const { return s_->recipients.front(); }

age::Identity Secrets::org_identity(std::string_view org) const {
  check_org(org);
  // The label fixes what the derived keys are for; changing it would orphan
  // every inline value written so far.
  const std::string info = fmt::format("kyv inline secrets v1: org {}", org);
  const auto& ikm = s_->identities.front().secret();
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    throw Error::invalid("HKDF: the org key could not be derived");
  }
  age::Identity id(out);
  OPENSSL_cleanse(out.data(), out.size());
  return id;
}

std::vector<age::Recipient> Secrets::secret_recipients(std::string_view org) const {
  std::vector<age::Recipient> out{org_identity(org).recipient()};
  // The store's own key is left out: with it every org could open them.
  for (std::size_t i = 1; i < s_->recipients.size(); ++i) out.push_back(s_->recipients[i]);
  return out;
}

std::uint64_t Secrets::delete_org(std::string_view org) {
  check_org(org);
  std::lock_guard lk(s_->mu);
  Stmt del(s_->db, "DELETE FROM secret_versions WHERE org = ?1");
  del.text(1, org);
  del.step();
  return static_cast<std::uint64_t>(s_->db.changes());
}

namespace {

void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) throw Error::invalid(fmt::format("{}: {}", dir.parent_path().string(), error::IoError::from_errno(ec.value()).text));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error::invalid(fmt::format("{}: {}", dir.string(), error::IoError::from_errno(errno).text));
  }
}

// The store's directory must be a real directory of this user that
// nobody else can enter: it holds the only copy of every value.
void check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    throw Error::invalid(fmt::format("{}: {}", dir.string(), error::IoError::from_errno(errno).text));
  }
  if (!S_ISDIR(st.st_mode)) throw Error::invalid(fmt::format("{}: not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) throw Error::invalid(fmt::format("{}: owned by another user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    throw Error::invalid(fmt::format("{}: {}", dir.string(), error::IoError::from_errno(errno).text));
  }
}

}  // namespace

std::unique_ptr<Secrets::State> Secrets::open_state(const fs::path& state_dir, const keys::KeySources& sources,
                                           const std::vector<age::Recipient>& extra, bool create) {
  auto s = std::make_unique<Secrets::State>();
  s->path = Secrets::db_path(state_dir);
  const fs::path dir = s->path.parent_path();
  struct stat st {};
  bool present = ::lstat(s->path.c_str(), &st) == 0;
  if (!present && errno != ENOENT) {
    throw Error::invalid(fmt::format("{}: {}", s->path.string(), error::IoError::from_errno(errno).text));
  }
  if (present && !S_ISREG(st.st_mode)) throw Error::invalid(fmt::format("{}: not a regular file", s->path.string()));
  if (!present && !create) {
    throw Error::invalid(fmt::format("no secret store in {} (no {})", state_dir.string(), s->path.string()));
  }
  // The key first: without it nothing is created.
  s->identities = sources.load(state_dir);
  s->recipients.push_back(s->identities.front().recipient());
  for (const auto& r : extra) {
    if (std::find(s->recipients.begin(), s->recipients.end(), r) == s->recipients.end()) s->recipients.push_back(r);
  }

  // Only the call that creates the file seals it: a store found empty or
  // without its check row is refused and left as it is, never sealed to
  // whatever key a reader holds.
  bool created = false;
  if (!present) {
    make_private_dir(dir);
    fd::UniqueFd f(::open(s->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f && errno != EEXIST) {
      throw Error::invalid(fmt::format("{}: {}", s->path.string(), error::IoError::from_errno(errno).text));
    }
    created = static_cast<bool>(f);
  }
  check_private_dir(dir);
  sqlite::OpenOptions opts;
  opts.create = false;
  opts.wal = false;
  opts.busy_timeout = std::chrono::milliseconds(10000);
  s->db = sqlite::Db::open(s->path, s->path.string(), opts);

  std::optional<std::string> check;
  {
    Stmt has(s->db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'");
    has.step();
    if (has.column_int64(0) == 1) {
      Stmt q(s->db, "SELECT value FROM meta WHERE key = 'check'");
      if (q.step()) check = std::string(q.column_blob(0));
    }
  }
  if (!check && !created) {
    throw Error::invalid(fmt::format("the secret store {} is empty or damaged", s->path.string()));
  }
  // Owner-only, also when an earlier version left it readable.
  ::chmod(s->path.c_str(), 0600);
  if (!check) {
    Transaction tx(s->db);
    s->db.exec(kSchema, "schema");
    std::string sealed = age::encrypt(kCheckText, {s->recipients.front()});
    Stmt ins(s->db, "INSERT INTO meta (key, value) VALUES ('check', ?1)");
    ins.blob(1, sealed);
    ins.step();
    check = sealed;
    tx.commit();
  }
  try {
    if (age::decrypt(*check, s->identities) != kCheckText) throw Error::invalid("");
  } catch (const Error&) {
    throw Error::invalid(fmt::format("{}: the secrets key does not open this store", s->path.string()));
  }
  return s;
}

}  // namespace kyv_core::secrets
