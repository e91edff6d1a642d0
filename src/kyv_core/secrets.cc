/*
 * Opens the org secret store, builds its key ring and routes each call on a name to the driver
 * that holds it. The open calls load or look up the key, put its recipient first in a ring shared
 * with the local driver, and record where the key came from. Reads ask the local driver first and
 * the registry after it; a name with a slash goes straight to the registry. set, put and remove
 * find the holder in the same order, so a change lands where the entry already lives. The ring's
 * first identity also seeds the per-org identities for inline values.
 */
#include "kyv_core/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org.h"
#include "kyv_core/secrets/local.h"
#include "kyv_core/text.h"

namespace kyv_core::secrets {

namespace {

namespace fs = std::filesystem;
using error::Error;

// Plain range tests do not depend on the locale as isalnum does. '/' is outside the set, so a
// reference can never pass as a plain name.
bool name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// The parsed id is dropped, so a bad org can surface only as an exception from parse.
void check_org(std::string_view org) { org::OrgId::parse(org); }

// A reference into an external manager ("vault/item/field").
bool is_reference(std::string_view name) { return name.find('/') != std::string_view::npos; }

Error not_found(std::string_view org, std::string_view name) {
  return Error::not_found(fmt::format("secret {} in org {}", name, org));
}

// Keeps the store key's recipient at index 0, which recipient() and secret_recipients() rely on.
std::shared_ptr<const Keyring> make_keyring(std::vector<age::Identity> ids, const std::vector<keys::Recipient>& extra) {
  auto k = std::make_shared<Keyring>();
  // Must run before ids is moved from on the next line, and needs at least one identity, as
  // front() of an empty vector is undefined.
  k->recipients.push_back(ids.front().recipient());
  k->identities = std::move(ids);
  for (const auto& r : extra) {
    // Drops repeats, the store key's own recipient included: store key S with extras A, S, A gives
    // S, A. A second S would slip past secret_recipients(), which skips index 0 alone.
    if (std::find(k->recipients.begin(), k->recipients.end(), r) == k->recipients.end()) k->recipients.push_back(r);
  }
  return k;
}

}  // namespace

void validate_name(std::string_view name) {
  // The empty test comes first so front() is not called on an empty view.
  bool ok = !name.empty() && name.size() <= 128 && name.front() != '.';
  // ok is part of the loop condition, so the scan stops at the first bad byte and keeps that
  // verdict.
  for (std::size_t i = 0; ok && i < name.size(); ++i) ok = name_byte(name[i]);
  if (!ok) {
    throw error::Error::invalid(
        fmt::format("secret name {}: 1-128 characters of [A-Za-z0-9_.-], not starting with '.'", text::quote(name)));
  }
}

// ------------------------------------------------------------- Driver

std::uint64_t Driver::version(std::string_view org, std::string_view name) const {
  // Calls inspect, whose default calls version back: a driver that overrides neither would recurse
  // without end.
  auto m = inspect(org, name);
  if (!m) throw not_found(org, name);
  return m->version;
}

std::optional<SecretMeta> Driver::inspect(std::string_view org, std::string_view name) const {
  try {
    SecretMeta m;
    m.name = std::string(name);
    m.org = std::string(org);
    // The parameter hides the driver's own name(), hence the explicit this.
    m.driver = std::string(this->name());
    m.version = version(org, name);
    return m;
  } catch (const Error& e) {
    // Not-found alone means "no entry". Other errors pass on, so a backend that fails is not taken
    // for one that lacks the name.
    if (e.is_not_found()) return std::nullopt;
    throw;
  }
}

std::uint64_t Driver::refresh(std::string_view org, std::string_view name) const { return version(org, name); }

std::vector<SecretMeta> Driver::list(std::string_view) const { return {}; }

namespace {
Error read_only_refusal(std::string_view org, std::string_view name, std::string_view driver) {
  return Error::invalid(fmt::format("secret {} in org {} is held by {}, which is read-only", name, org, driver));
}
}  // namespace

SecretMeta Driver::set(std::string_view org, std::string_view name, std::string_view,
                       const std::map<std::string, std::string>*) {
  throw read_only_refusal(org, name, this->name());
}

void Driver::remove(std::string_view org, std::string_view name) { throw read_only_refusal(org, name, this->name()); }

// ------------------------------------------------------------- Secrets

Secrets::Secrets(std::shared_ptr<local::LocalDriver> local, std::shared_ptr<const Keyring> keyring)
    : local_(std::move(local)), keyring_(std::move(keyring)) {}
Secrets::Secrets(Secrets&&) noexcept = default;
Secrets& Secrets::operator=(Secrets&&) noexcept = default;
Secrets::~Secrets() = default;

fs::path Secrets::db_path(const fs::path& state_dir) { return state_dir / "secrets" / "store.db"; }

namespace {

// Tests the sources in a fixed order, first match wins: key in the environment, key file, service
// credential, then the key file under the state directory. It returns a label or path, not key
// material.
std::string source_of(const keys::KeySources& sources, const fs::path& state_dir) {
  if (sources.key) return "$KYV_AGE_KEY";
  if (auto f = sources.key_file_in(state_dir)) return f->string();
  if (sources.credentials_dir) {
    return fmt::format("the service credential {}", (*sources.credentials_dir / keys::kCredentialName).string());
  }
  return (state_dir / keys::kStateKeyFile).string();
}

}  // namespace

Secrets Secrets::open_existing(const fs::path& state_dir, const keys::KeySources& sources,
                               const std::vector<keys::Recipient>& extra_recipients) {
  // Found missing before the key is looked for, so a host without a store
  // hears that first.
  if (std::error_code ec; !fs::exists(db_path(state_dir), ec)) {
    throw Error::invalid(fmt::format("no secret store in {} (no {})", state_dir.string(), db_path(state_dir).string()));
  }
  // The driver and the Secrets object share this one ring, so sealing and the recipient queries
  // see the same recipients.
  auto ring = make_keyring(sources.load(state_dir), extra_recipients);
  Secrets s(local::LocalDriver::open(state_dir, ring, false), ring);
  s.key_source_ = source_of(sources, state_dir);
  return s;
}

Secrets Secrets::open_or_create(const fs::path& state_dir, const keys::KeySources& sources,
                                const std::vector<keys::Recipient>& extra_recipients) {
  auto ring = make_keyring(sources.load(state_dir), extra_recipients);
  Secrets s(local::LocalDriver::open(state_dir, ring, true), ring);
  s.key_source_ = source_of(sources, state_dir);
  return s;
}

Secrets::Opened Secrets::open(const fs::path& state_dir, const keys::KeySources& sources,
                              const keys::SecretsConfig& config) {
  // A store without its key is never given a new one: its values would be
  // lost behind a key that cannot open them.
  std::error_code ec;
  const bool store_there = fs::exists(db_path(state_dir), ec);
  // The last argument allows a new key only when no store was found on disk.
  keys::Lookup found = keys::lookup_identity(sources, state_dir, !store_there);
  const std::string from = source_of(sources, state_dir);
  Opened out;
  out.notes = std::move(found.notes);
  out.notes.push_back(fmt::format("secrets key from {} (public key {})", from, found.key.recipient().str()));
  // found.key is copied here because its recipient was needed for the note above.
  std::vector<age::Identity> ids{found.key};
  auto ring = make_keyring(std::move(ids), config.recipients);
  out.store = std::shared_ptr<Secrets>(new Secrets(local::LocalDriver::open(state_dir, ring, true), ring));
  out.store->key_source_ = from;
  return out;
}

std::optional<SecretMeta> Secrets::find(std::string_view org, std::string_view name) const {
  check_org(org);
  // A reference skips both the name rule, which would refuse its slash, and the local driver.
  if (!is_reference(name)) {
    validate_name(name);
    if (auto m = local_->inspect(org, name)) return m;
  }
  if (auto held = drivers_->holder(org, name)) return held->meta;
  return std::nullopt;
}

Held Secrets::holder(std::string_view org, std::string_view name) const {
  check_org(org);
  if (!is_reference(name)) {
    validate_name(name);
    // The local driver is asked first, so its entry hides one of the same name in an added driver.
    if (auto m = local_->inspect(org, name)) return {local_, std::move(*m)};
  }
  if (auto held = drivers_->holder(org, name)) return std::move(*held);
  throw not_found(org, name);
}

Secret Secrets::get(std::string_view org, std::string_view name) const {
  check_org(org);
  if (!is_reference(name)) {
    validate_name(name);
    // One read gives the local value together with its description; the added drivers need a
    // holder lookup and then a get.
    if (auto s = local_->read(org, name)) return std::move(*s);
  }
  auto held = drivers_->holder(org, name);
  if (!held) throw not_found(org, name);
  return {held->driver->get(org, name), std::move(held->meta)};
}

SecretMeta Secrets::inspect(std::string_view org, std::string_view name) const { return holder(org, name).meta; }

std::uint64_t Secrets::version(std::string_view org, std::string_view name) const { return inspect(org, name).version; }

std::vector<std::expected<std::uint64_t, Error>> Secrets::versions(std::string_view org,
                                                                   const std::vector<std::string>& names) const {
  // The result stays aligned with names: a name that fails puts its error in its own slot and the
  // loop goes on. Exceptions other than Error still end the whole call.
  std::vector<std::expected<std::uint64_t, Error>> out;
  for (const auto& n : names) {
    try {
      out.emplace_back(version(org, n));
    } catch (const Error& e) {
      out.emplace_back(std::unexpected(e));
    }
  }
  return out;
}

SecretMeta Secrets::set(std::string_view org, std::string_view name, std::string_view value) {
  // find also checks the org and the name, so a malformed one is refused before anything is
  // written. The null labels argument means no labels are given.
  if (auto m = find(org, name); m && m->driver != kLocalDriver) {
    return drivers_->get(m->driver)->set(org, name, value, nullptr);
  }
  return local_->set(org, name, value, nullptr);
}

SecretMeta Secrets::put(std::string_view org, std::string_view name, std::string_view value) {
  if (auto m = find(org, name); m && m->driver != kLocalDriver) {
    auto d = drivers_->get(m->driver);
    // Refused before the value is fetched, so put on a read-only driver fails even when the bytes
    // are equal.
    if (d->read_only()) throw read_only_refusal(org, name, d->name());
    if (value.size() > kMaxValueBytes) {
      throw Error::invalid(fmt::format("secret value is {} bytes; the limit is {}", value.size(), kMaxValueBytes));
    }
    std::string old = d->get(org, name);
    // CRYPTO_memcmp reads the same length from both sides, so the sizes must be compared first;
    // its running time does not show where the values differ.
    bool same = old.size() == value.size() && CRYPTO_memcmp(old.data(), value.data(), value.size()) == 0;
    // The fetched plaintext is wiped before either return below.
    OPENSSL_cleanse(old.data(), old.size());
    // Returns the description found above, so the version does not move.
    if (same) return *m;
    return d->set(org, name, value, nullptr);
  }
  return local_->put(org, name, value);
}

SecretMeta Secrets::create(std::string_view org, std::string_view name, const std::optional<std::string>& driver,
                           std::string_view value, const std::map<std::string, std::string>& labels) {
  check_org(org);
  if (!is_reference(name)) validate_name(name);
  // The labels and the value size are checked before any driver is looked up.
  for (const auto& [k, _] : labels) {
    if (k.empty() || k.size() > 128) {
      throw Error::invalid(fmt::format("label key {}: 1-128 characters", text::quote(k)));
    }
  }
  if (value.size() > kMaxValueBytes) {
    throw Error::invalid(fmt::format("secret value is {} bytes; the limit is {}", value.size(), kMaxValueBytes));
  }
  std::shared_ptr<Driver> d = shared_driver(driver.value_or(std::string(kLocalDriver)));
  // Looks across all drivers, not only the chosen one: a name held by another driver would
  // otherwise be hidden by it or hide it.
  if (find(org, name)) {
    throw Error::already_exists_message(
        fmt::format("secret {} already exists in org {}; use `kyv secret set` for a new value", name, org));
  }
  // Compared by pointer, since the local driver has its own create call that takes the labels by
  // reference.
  if (d.get() == local_.get()) return local_->create(org, name, value, labels);
  if (d->read_only()) throw read_only_refusal(org, name, d->name());
  return d->set(org, name, value, &labels);
}

void Secrets::remove(std::string_view org, std::string_view name) {
  // holder throws not-found for an unknown name, so removing a missing entry is an error.
  Held h = holder(org, name);
  h.driver->remove(org, name);
}

std::vector<SecretMeta> Secrets::list(std::string_view org) const {
  check_org(org);
  std::vector<SecretMeta> out = local_->list(org);
  std::set<std::string> seen;
  // Local names go in first so they win: local b with driver entries a and b lists a from the
  // driver and b from local.
  for (const auto& m : out) seen.insert(m.name);
  for (auto& m : drivers_->list(org)) {
    if (seen.insert(m.name).second) out.push_back(std::move(m));
  }
  std::sort(out.begin(), out.end(), [](const SecretMeta& a, const SecretMeta& b) { return a.name < b.name; });
  return out;
}

std::shared_ptr<Driver> Secrets::shared_driver(std::string_view name) const {
  // The local driver is answered here and not by the registry.
  if (name == kLocalDriver) return local_;
  return drivers_->get(name);
}

const Driver& Secrets::driver(std::string_view name) const { return *shared_driver(name); }

std::shared_ptr<const Keyring> Secrets::keyring() const { return keyring_; }

std::string Secrets::decrypt(std::string_view file) const { return age::decrypt(file, keyring_->identities); }

const age::Recipient& Secrets::recipient() const { return keyring_->recipients.front(); }

std::uint64_t Secrets::reencrypt() { return local_->reencrypt(); }

// Deterministic: the same store key and org give the same identity each time, so replacing the
// first identity in the ring changes every org's identity.
age::Identity Secrets::org_identity(std::string_view org) const {
  check_org(org);
  // The label fixes what the derived keys are for; changing it would orphan
  // every inline value written so far.
  const std::string info = fmt::format("kyv inline secrets v1: org {}", org);
  // The org name enters only through info, as in "kyv inline secrets v1: org acme"; the input key
  // is the same for all orgs.
  const auto& ikm = keyring_->identities.front().secret();
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   &EVP_PKEY_CTX_free);
  // The steps run in order and stop at the first failure; digest, key and info must be set before
  // the derive. len goes in as the buffer size and comes back as the bytes written, so a short
  // result is refused too.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    throw Error::invalid("HKDF: the org key could not be derived");
  }
  age::Identity id(out);
  // id holds its own copy by now, so the local buffer can be wiped.
  OPENSSL_cleanse(out.data(), out.size());
  return id;
}

std::vector<keys::Recipient> Secrets::secret_recipients(std::string_view org) const {
  std::vector<keys::Recipient> out{org_identity(org).recipient()};
  // The store's own key is left out: with it every org could open them.
  for (std::size_t i = 1; i < keyring_->recipients.size(); ++i) out.push_back(keyring_->recipients[i]);
  return out;
}

std::uint64_t Secrets::delete_org(std::string_view org) { return local_->delete_org(org); }

}  // namespace kyv_core::secrets
