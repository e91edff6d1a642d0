// The org's secret store: what every name it holds must look like, and the
// encrypted store itself, with a version per change of value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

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

// What the store says of an entry without showing its value.
struct Description {
  std::string driver;  // the driver that holds it: "local" here
  std::uint64_t version = 0;
  std::uint64_t updated_at = 0;  // seconds since the epoch
  bool operator==(const Description&) const = default;
};

class Secrets;

// A source of secret values by name within an org.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::string_view name() const = 0;
  virtual std::string get(std::string_view org, std::string_view name) const = 0;
  virtual std::uint64_t version(std::string_view org, std::string_view name) const = 0;

  // The entry as this driver holds it, nothing when it holds none; by
  // default from `version`, a not-found error meaning none.
  virtual std::optional<Description> describe(std::string_view org, std::string_view name) const;
  // The entry's version after fetching it anew from the backend; by
  // default its version.
  virtual std::uint64_t refresh(std::string_view org, std::string_view name) const;
};

// Every value is kept age-encrypted to the store key's recipient and the
// configured extra recipients, in one SQLite database, "secrets/store.db"
// under the state directory (directory 0700, files 0600). Each change of a
// value adds a version; the current value is the highest. Safe to share
// between threads; writes are transactions, so a crash leaves either the
// old or the new version. No value ever reaches a message.
class Secrets {
 public:
  static constexpr std::string_view kLocalDriver = "local";

  // The store already in the directory. None there, or no usable key, is
  // an Invalid error saying so (where the key was looked for, never it).
  static Secrets open_existing(const std::filesystem::path& state_dir, const keys::KeySources& sources,
                               const std::vector<age::Recipient>& extra_recipients);
  // The store in the directory, created (empty) when there is none yet.
  static Secrets open_or_create(const std::filesystem::path& state_dir, const keys::KeySources& sources,
                                const std::vector<age::Recipient>& extra_recipients);
  // The database's path under a state directory.
  static std::filesystem::path db_path(const std::filesystem::path& state_dir);

  Secrets(Secrets&&) noexcept;
  Secrets& operator=(Secrets&&) noexcept;
  ~Secrets();

  // The current value; NotFound "secret {} in org {} not found".
  std::string get(std::string_view org, std::string_view name) const;
  // Stores the value as a new version, unless it equals the current one;
  // either way the entry's description after the call.
  Description put(std::string_view org, std::string_view name, std::string_view value);
  // The driver and version of the entry, or nothing when there is none:
  // the store's own entries first, then each added driver in order.
  std::optional<Description> holder(std::string_view org, std::string_view name) const;
  // As holder, NotFound when there is none.
  Description describe(std::string_view org, std::string_view name) const;
  // The driver of that name: "local" or an added one; any other is
  // Invalid "unknown secrets driver {} (have: {})".
  const Driver& driver(std::string_view name) const;

  // --- drivers beside the store's own ---
  // Adds a driver after the ones there; Invalid for a name taken.
  void add_driver(std::shared_ptr<Driver> driver);
  // The entries' versions in that driver, one outcome per name in order;
  // an unknown driver refuses every name.
  std::vector<std::expected<std::uint64_t, error::Error>> versions_in(std::string_view driver, std::string_view org,
                                                                      const std::vector<std::string>& names) const;
  // The entry's version once the driver fetched it anew.
  std::uint64_t refresh_in(std::string_view driver, std::string_view org, std::string_view name) const;

  // The plaintext of an age file (binary or armored) opened with the
  // store's key.
  std::string decrypt(std::string_view file) const;
  // The recipient of the store's own key.
  const age::Recipient& recipient() const;

  // --- org-bound inline values ---
  // The org's own identity, derived from the store's key and the org name
  // (HKDF-SHA256 under a fixed label): nothing new is stored, and a value
  // sealed to one org's recipient opens in no other org.
  age::Identity org_identity(std::string_view org) const;
  // What an inline value of the org is sealed to: the org's recipient,
  // then the store's extra (break-glass) recipients.
  std::vector<age::Recipient> secret_recipients(std::string_view org) const;

  // Deletes every version of every secret of the org; how many rows went.
  std::uint64_t delete_org(std::string_view org);

 private:
  struct State;
  explicit Secrets(std::unique_ptr<State> s);
  static std::unique_ptr<State> open_state(const std::filesystem::path& state_dir, const keys::KeySources& sources,
                                           const std::vector<age::Recipient>& extra, bool create);
  std::unique_ptr<State> s_;
  std::shared_ptr<drivers::Registry> drivers_ = std::make_shared<drivers::Registry>();
};

}  // namespace kyv_core::secrets
