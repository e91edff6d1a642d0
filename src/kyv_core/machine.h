// Release builds of kyv for the fleet's servers.
#pragma once

#include <filesystem>
#include <string>

namespace kyv_core::machine {

// The asset name of a Linux build: "kyv-v{version}-{arch}-unknown-linux-musl".
std::string release_asset(const std::string& version, const std::string& arch);

// Downloads and verifies release `version` for the architecture (x86_64,
// aarch64) into dest, working inside dir.
void download_release(const std::string& version, const std::string& arch,
                      const std::filesystem::path& dir, const std::filesystem::path& dest);

}  // namespace kyv_core::machine
