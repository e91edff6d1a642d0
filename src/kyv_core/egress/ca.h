// A certificate authority per sandbox with bound secrets: kept as files
// under a root shared by the processes that apply sandboxes and the daemon's
// proxy, which issues leaf certificates from it; installed in the guest so
// its tools trust what the proxy presents.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/client.h"

namespace kyv_core::egress::ca {

// What a CA certificate for `name` carries; `ensure` builds the CA from it
// and `issue` names its issuer with it.
struct Params {
  std::string common_name;  // "kyv egress CA NAME"
  std::int64_t not_before_offset = -86'400;     // seconds from creation
  std::int64_t not_after_offset = 157'680'000;  // 1825 days
  int path_len = 0;
};
Params params(std::string_view name);

struct LeafCert {
  std::string cert_der;
  std::string key_der;  // PKCS#8
};

struct Ca {
  std::string name;
  std::string cert_pem;
  std::string key_pem;

  bool operator==(const Ca&) const = default;

  // The stored CA, or nothing when either file cannot be read. Never throws.
  static std::optional<Ca> load(std::string_view name);
  // The stored CA, made and stored first when there is none. Racing
  // processes end with the same one. Invalid (building) or Io errors.
  static Ca ensure(std::string_view name);
  // A fresh leaf for `host` (ASCII), valid from an hour ago for 7 days.
  LeafCert issue(std::string_view host) const;
  // 16 hex digits: the first 8 bytes of SHA-256 over cert_pem as stored.
  std::string fingerprint() const;
};

// The state root for the rest of the process; only the first call counts.
void set_state_dir(const std::filesystem::path& dir);
// The state root (or the default state directory) joined with "egress".
std::filesystem::path root();
// Creates `dir` with its parents and makes it 0700. Io errors.
void make_private_dir(const std::filesystem::path& dir);

// Tells a daemon elsewhere that plumbing changed. Never fails.
void kick();
// The modification time of the kick file, when it can be read.
std::optional<std::filesystem::file_time_type> kicked_at();
// Removes the CA's directory and everything in it. Never fails.
void forget(std::string_view name);

// Puts the CA into the guest's trust (once per CA: the instance records
// its fingerprint in user.kyv.egress-ca).
void install(const client::Client& client, std::string_view instance, const Ca& ca);

// The guest's variables that point common tools at the CA.
std::vector<std::pair<std::string, std::string>> guest_env();

// The script `install` runs in the guest with "sh -c".
extern const char* const kInstallScript;

namespace testing {
// Replaces the rename that moves a finished CA into place (nullptr: the
// real one); gives 0 or an errno value.
void set_rename(std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename);
}  // namespace testing

}  // namespace kyv_core::egress::ca
