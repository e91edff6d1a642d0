// Verified release downloads: a release's digest list must carry a valid
// Ed25519 signature by the release-signing key, and the archive must match
// that list, before anything is unpacked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/net.h"
#include "kyv_core/text.h"

namespace kyv_core::self_update {

inline constexpr const char* kVersion = "1.8.0";
// The first release that carries a signature.
inline constexpr const char* kFirstSignedRelease = "1.1.1";

// The platform this build runs on; it names the release asset installed.
extern const char* const kTargetTriple;

// Where releases come from: the build's own settings by default. The key
// that signs releases is a setting of the build alone and never a parameter.
struct ReleaseSite {
  std::string download_base;  // release V lies under "{download_base}/v{V}"
  std::string api_base;       // the latest release is under "{api_base}/repos/..."
};

ReleaseSite built_in_site();

// "curl -fsSL {download host}/vexmoor/kyv/releases/latest/download/install.sh | sh".
std::string install_script_command();

// How the running executable was installed, told by its resolved path.
enum class Manager { Mise, LanguagePackageManager, Npm, Pip };

// Detects the install method; none for a plain install.
std::optional<Manager> detect(const std::filesystem::path& exe);
// The name the update command shows ("mise", "npm", ...).
std::string manager_name(Manager m);
// The command that updates an install of that method.
std::string manager_update_command(Manager m);

// The running executable's absolute path, links resolved. Io on failure.
std::filesystem::path current_exe();

// A release version as (major, minor, patch).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
std::optional<Version> parse(std::string_view text);

// The latest release's version, without a leading "v".
std::string latest_version();
std::string latest_version(const ReleaseSite& site);

// Two lower-case hex digits per byte.
using text::hex;

// One HTTP GET of the whole body, at most limit bytes, within 300 seconds,
// following redirects. Failures are the OperationFailed error "download {url}".
// `tls` replaces the web roots built into the program (a test's site).
std::string fetch(const std::string& url, std::uint64_t limit, net::TlsConfigPtr tls = nullptr);
// A redirect's Location against the URL it answered; none for another
// scheme or a URL that does not parse.
std::optional<std::string> resolve_location(const std::string& from, std::string_view location);

// Nothing when sig is a valid signature of sums under the built-in
// release-signing key, else the message (also when the key does not decode).
std::optional<std::string> verify_sums(std::string_view sums, std::string_view sig);

// Downloads release `version`'s "{asset}.tar.gz", verifies it, unpacks its
// "{asset}/kyv" inside dir and moves it to dest with mode 0755. The hint
// ends the message for a release without that asset.
void download_asset(const std::string& version, const std::string& asset,
                    const std::string& hint, const std::filesystem::path& dir,
                    const std::filesystem::path& dest);
void download_asset(const ReleaseSite& site, const std::string& version, const std::string& asset,
                    const std::string& hint, const std::filesystem::path& dir,
                    const std::filesystem::path& dest);

// Installs release `version` built for `target` in place of the executable
// at `exe` (a resolved path): downloaded and verified into a private
// staging directory beside it, checked with `--version`, then renamed over
// it in one step.
void install(const std::string& version, const std::string& target, const std::filesystem::path& exe);
void install(const ReleaseSite& site, const std::string& version, const std::string& target,
             const std::filesystem::path& exe);

}  // namespace kyv_core::self_update
