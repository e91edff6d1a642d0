// Verified release downloads: a release's digest list must carry a valid
// Ed25519 signature by the release-signing key, and the archive must match
// that list, before anything is unpacked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kyv_core::self_update {

inline constexpr const char* kVersion = "1.8.0";
// The first release that carries a signature.
inline constexpr const char* kFirstSignedRelease = "1.1.1";

// Where releases come from and the key that signs them. The build's own
// settings by default; tests point it elsewhere.
struct ReleaseSite {
  std::string download_base;    // release V lies under "{download_base}/v{V}"
  std::string signing_key_hex;  // the Ed25519 public key, 64 hex digits
};

ReleaseSite built_in_site();

// Two lower-case hex digits per byte.
std::string hex(std::string_view bytes);

// One HTTP GET of the whole body, at most limit bytes, within 300 seconds,
// following redirects. Failures are the OperationFailed error "download {url}".
std::string fetch(const std::string& url, std::uint64_t limit);

// Nothing when sig is a valid signature of sums under the key, else the
// message.
std::optional<std::string> verify_sums(std::string_view sums, std::string_view sig,
                                       std::string_view key_hex = built_in_site().signing_key_hex);

// Downloads release `version`'s "{asset}.tar.gz", verifies it, unpacks its
// "{asset}/kyv" inside dir and moves it to dest with mode 0755. The hint
// ends the message for a release without that asset.
void download_asset(const std::string& version, const std::string& asset,
                    const std::string& hint, const std::filesystem::path& dir,
                    const std::filesystem::path& dest);
void download_asset(const ReleaseSite& site, const std::string& version, const std::string& asset,
                    const std::string& hint, const std::filesystem::path& dir,
                    const std::filesystem::path& dest);

}  // namespace kyv_core::self_update
