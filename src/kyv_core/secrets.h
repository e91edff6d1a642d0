// The org's secret store: what every name it holds must look like, the
// drivers that hold values, and the store over them, with a version per
// change of value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/error.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/drivers.h"
#include "kyv_core/secrets/keys.h"

namespace kyv_core::secrets {

// 1 to 128 bytes of ASCII letters, digits, '_', '.' and '-', not starting
// with '.'. Throws an Invalid error naming the name otherwise; the store
// applies it to every name it is given, so a name can never climb out of
// the store's directory or hide as a dot file.
void validate_name(std::string_view name);

// The largest value the store takes.
inline constexpr std::size_t kMaxValueBytes = 1048576;

// What the store says of an entry without showing its value.
struct SecretMeta {
  std::string name;
  std::string org;
  std::string driver;  // the driver that holds it
  std::uint64_t version = 0;
  std::uint64_t created_at = 0;  // seconds since the epoch
  std::uint64_t updated_at = 0;
  std::map<std::string, std::string> labels;
  bool operator==(const SecretMeta&) const = default;
};
// The older name of the same record.
using Description = SecretMeta;

// A value with its description.
struct Secret {
  std::string value;
  SecretMeta meta;
};

// The daemon's keys: the identities that open stored values and the
// recipients every stored value is sealed to (the store key's first, then
// the break-glass ones). Shared, never changed once made.
struct Keyring {
  std::vector<age::Identity> identities;
  std::vector<keys::Recipient> recipients;
};

// A source of secret values by name within an org. Drivers are read-only
// unless they say otherwise; the write calls of a read-only one refuse.
// Each driver overrides `version` or `inspect` (each is by default made
// of the other).
class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string_view name() const = 0;
  virtual std::string get(std::string_view org, std::string_view name) const = 0;
  // NotFound when there is no such entry.
  virtual std::uint64_t version(std::string_view org, std::string_view name) const;

  // The entry as this driver holds it, nothing when it holds none; by
  // default from `version`, a not-found error meaning none.
  virtual std::optional<SecretMeta> inspect(std::string_view org, std::string_view name) const;
  // The entry's version after fetching it anew from the backend; by
  // default its version.
  virtual std::uint64_t refresh(std::string_view org, std::string_view name) const;
  // Every entry of the org this driver can name; none by default (an
  // external manager is asked by reference only).
  virtual std::vector<SecretMeta> list(std::string_view org) const;

  virtual bool read_only() const { return true; }
  // A new version holding the value (labels replaced when given).
  virtual SecretMeta set(std::string_view org, std::string_view name, std::string_view value,
                         const std::map<std::string, std::string>* labels);
  // Every version of the entry; NotFound when there is none.
  virtual void remove(std::string_view org, std::string_view name);
};

// The driver that holds an entry, with the entry's description.
struct Held {
  std::shared_ptr<Driver> driver;
  SecretMeta meta;
};

namespace local {
class LocalDriver;
}

// The org secret store: the store's own encrypted driver ("local": one
// SQLite database, "secrets/store.db" under the state directory, directory
// 0700, files 0600, values age-encrypted to the keyring's recipients) and
// the drivers added after it, in registration order. Safe to share between
// threads; writes are transactions, so a crash leaves either the old or the
// new version. No value ever reaches a message.
class Secrets {
 public:
  static constexpr std::string_view kLocalDriver = "local";

  // The store and what the operator should hear about its key.
  struct Opened {
    std::shared_ptr<Secrets> store;
    std::vector<std::string> notes;
  };
  // The daemon's open: finds the key (making one when there is neither a key
  // nor a store yet), opens or creates the store, and notes where the key
  // came from.
  static Opened open(const std::filesystem::path& state_dir, const keys::KeySources& sources,
                     const keys::SecretsConfig& config);
  // The store already in the directory. None there, or no usable key, is
  // an Invalid error saying so (where the key was looked for, never it).
  static Secrets open_existing(const std::filesystem::path& state_dir, const keys::KeySources& sources,
                               const std::vector<keys::Recipient>& extra_recipients);
  // The store in the directory, created (empty) when there is none yet.
  static Secrets open_or_create(const std::filesystem::path& state_dir, const keys::KeySources& sources,
                                const std::vector<keys::Recipient>& extra_recipients);
  // The database's path under a state directory.
  static std::filesystem::path db_path(const std::filesystem::path& state_dir);

  Secrets(Secrets&&) noexcept;
  Secrets& operator=(Secrets&&) noexcept;
  ~Secrets();

  // The current value and its description, through the holder.
  Secret get(std::string_view org, std::string_view name) const;
  // The description without the value, through the holder.
  SecretMeta inspect(std::string_view org, std::string_view name) const;
  SecretMeta describe(std::string_view org, std::string_view name) const { return inspect(org, name); }
  // The first driver, in registration order, holding the entry; NotFound
  // "secret {} in org {}" when none does. A name holding "/" is a reference
  // into an external driver: the local one is skipped, and so is the name
  // rule.
  Held holder(std::string_view org, std::string_view name) const;
  // As holder, nothing when no driver holds it.
  std::optional<SecretMeta> find(std::string_view org, std::string_view name) const;
  // The current version; NotFound when there is none.
  std::uint64_t version(std::string_view org, std::string_view name) const;
  // One outcome per name, in order.
  std::vector<std::expected<std::uint64_t, error::Error>> versions(std::string_view org,
                                                                   const std::vector<std::string>& names) const;

  // A new version through the holder, or in "local" for a new name.
  SecretMeta set(std::string_view org, std::string_view name, std::string_view value);
  // As set, but nothing is written when the stored bytes are equal: the
  // version stays.
  SecretMeta put(std::string_view org, std::string_view name, std::string_view value);
  // A new entry in that driver (the store's own when none is named);
  // refused when any driver holds the name already.
  SecretMeta create(std::string_view org, std::string_view name, const std::optional<std::string>& driver,
                    std::string_view value, const std::map<std::string, std::string>& labels);
  // Removes the entry through its holder.
  void remove(std::string_view org, std::string_view name);
  // Every entry of the org over all drivers, by name; the first holder of a
  // name wins.
  std::vector<SecretMeta> list(std::string_view org) const;

  // The driver of that name: "local" or an added one; any other is
  // Invalid "unknown secrets driver {} (have: {})".
  const Driver& driver(std::string_view name) const;
  std::shared_ptr<Driver> shared_driver(std::string_view name) const;

  // --- drivers beside the store's own ---
  // Adds a driver after the ones there; Invalid for a name taken.
  void with_driver(std::shared_ptr<Driver> driver);
  void add_driver(std::shared_ptr<Driver> driver) { with_driver(std::move(driver)); }
  // The entries' versions in that driver, one outcome per name in order;
  // an unknown driver refuses every name.
  std::vector<std::expected<std::uint64_t, error::Error>> versions_in(std::string_view driver, std::string_view org,
                                                                      const std::vector<std::string>& names) const;
  // The entry's version once the driver fetched it anew.
  std::uint64_t refresh_in(std::string_view driver, std::string_view org, std::string_view name) const;

  // The keys the store opens and seals with.
  std::shared_ptr<const Keyring> keyring() const;
  // The plaintext of an age file (binary or armored) opened with the
  // store's key.
  std::string decrypt(std::string_view file) const;
  // The recipient of the store's own key.
  const age::Recipient& recipient() const;
  // Where the store's key came from ("$KYV_AGE_KEY", a file path, the
  // service credential), for status pages: never the key itself.
  const std::string& key_source() const { return key_source_; }
  // Seals every secret's current value anew to the keyring's recipients
  // (after a recipient was added or dropped) and drops its older versions;
  // the version stays. How many values were sealed.
  std::uint64_t reencrypt();

  // --- org-bound inline values ---
  // The org's own identity, derived from the store's key and the org name
  // (HKDF-SHA256 under a fixed label): nothing new is stored, and a value
  // sealed to one org's recipient opens in no other org.
  age::Identity org_identity(std::string_view org) const;
  // What an inline value of the org is sealed to: the org's recipient,
  // then the store's extra (break-glass) recipients.
  std::vector<keys::Recipient> secret_recipients(std::string_view org) const;

  // Deletes every version of every secret of the org; how many rows went.
  std::uint64_t delete_org(std::string_view org);

 private:
  Secrets(std::shared_ptr<local::LocalDriver> local, std::shared_ptr<const Keyring> keyring);
  std::shared_ptr<local::LocalDriver> local_;
  std::shared_ptr<const Keyring> keyring_;
  std::string key_source_;
  std::shared_ptr<drivers::Registry> drivers_ = std::make_shared<drivers::Registry>();
};

}  // namespace kyv_core::secrets
