// The edge executable: the operator's --caddy-bin, or the pinned caddy
// release, downloaded once, checked against the SHA-512 the build pins (or,
// without a pin, the one the release's checksum file lists) before it is
// unpacked, and kept under the ingress directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/ingress/caddy/log.h"
#include "kyv_core/net.h"

namespace kyv_core::ingress::caddy {

inline constexpr const char* kVersion = "2.11.6";
inline constexpr std::uint64_t kDownloadLimit = 128u * 1024 * 1024;

inline constexpr std::uint64_t kChecksumsLimit = 1024 * 1024;

// Where the pinned release comes from: the build's settings, or a test's.
struct ReleaseSource {
  std::string base;    // "{base}/v{version}/{archive}"
  std::string arch;    // the build target's word: "amd64", "arm64"
  std::string digest;  // SHA-512 of that archive in hex; empty: the release's checksum file says
  net::TlsConfigPtr tls = nullptr;  // the roots the site is checked with; none: the built-in web roots
};

ReleaseSource built_in_source();
// "caddy_{version}_linux_{arch}.tar.gz"
std::string archive_name(const ReleaseSource& source);
// "caddy_{version}_checksums.txt", published beside the archives.
std::string checksums_name();

// The SHA-512 (lower case) a checksum file lists for `name`, from a
// "HEX  NAME" or "HEX *NAME" line (a leading "./" ignored); none when no
// line names it.
std::optional<std::string> listed_digest(std::string_view sums, std::string_view name);

// A fresh, empty work directory ".caddy-dl-{pid}" in `bin_dir`.
std::filesystem::path tempdir_in(const std::filesystem::path& bin_dir);

// The executable to run: `caddy_bin` when given (it must be a file), else
// the kept "caddy-{version}" in `bin_dir`, downloaded and verified when
// missing. A download whose digest is not the expected one is refused as
// "checksum of {archive} does not match its release's (expected {}, got {})"
// and leaves nothing behind.
std::filesystem::path ensure_binary(const std::filesystem::path& bin_dir,
                                    const std::optional<std::filesystem::path>& caddy_bin,
                                    const ReleaseSource& source = built_in_source(),
                                    const log::Print& print = log::print_stderr);

// The version in `caddy version` output: its first word without a leading
// "v" ("2.6.2" of "v2.6.2 h1:..."), when that starts with a digit.
std::optional<std::string> version_in(std::string_view out);
// The version the executable reports through `version`; none when it
// cannot be run, fails, or prints no version.
std::optional<std::string> reported_version(const std::filesystem::path& binary);

}  // namespace kyv_core::ingress::caddy
