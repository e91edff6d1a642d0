// The secret store's own ("local") driver: values age-encrypted in one
// SQLite database beside the other files of the store, and the atomic file
// writer for key material and certificate authorities.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/secrets.h"
#include "kyv_core/sqlite.h"

namespace kyv_core::secrets::local {

// Replaces `path` with `bytes` through "<path>.tmp" (mode 0600, flushed to
// disk, then renamed over it), so a reader sees the old or the new content,
// never part of either. A failure leaves the target as it was (`Io`).
void write_atomic(const std::filesystem::path& path, std::string_view bytes);

// "secrets/store.db" under a state directory: every version of every value,
// sealed to the keyring's recipients. Several drivers may share one file
// (the daemon's second one for external drivers' tokens); SQLite keeps
// their writes apart.
class LocalDriver final : public Driver {
 public:
  // The store in the directory. Without `create` a missing store is
  // Invalid "no secret store in ..."; with it, an empty one is made. A
  // store the keyring's first identity cannot open is refused untouched.
  static std::shared_ptr<LocalDriver> open(const std::filesystem::path& state_dir,
                                           std::shared_ptr<const Keyring> keyring, bool create);

  std::string_view name() const override { return Secrets::kLocalDriver; }
  std::string get(std::string_view org, std::string_view name) const override;
  std::uint64_t version(std::string_view org, std::string_view name) const override;
  std::optional<SecretMeta> inspect(std::string_view org, std::string_view name) const override;
  std::vector<SecretMeta> list(std::string_view org) const override;
  bool read_only() const override { return false; }
  SecretMeta set(std::string_view org, std::string_view name, std::string_view value,
                 const std::map<std::string, std::string>* labels) override;
  void remove(std::string_view org, std::string_view name) override;

  // The value and its description in one read.
  std::optional<Secret> read(std::string_view org, std::string_view name) const;
  // As set, but an equal value writes nothing and keeps its version.
  SecretMeta put(std::string_view org, std::string_view name, std::string_view value);
  // A new entry at version 1; AlreadyExists when there is one.
  SecretMeta create(std::string_view org, std::string_view name, std::string_view value,
                    const std::map<std::string, std::string>& labels);
  std::uint64_t delete_org(std::string_view org);
  std::uint64_t reencrypt();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Row;
  LocalDriver() = default;
  std::optional<Row> current(std::string_view org, std::string_view name) const;
  std::string open_value(const Row& row) const;
  SecretMeta write(std::string_view org, std::string_view name, std::string_view value,
                   const std::map<std::string, std::string>* labels, bool only_changed, bool only_new);

  std::filesystem::path path_;
  sqlite::Db db_;
  std::shared_ptr<const Keyring> keyring_;
  mutable std::mutex mu_;
};

}  // namespace kyv_core::secrets::local
