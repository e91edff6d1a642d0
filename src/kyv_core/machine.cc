#include "kyv_core/machine.h"

#include <fmt/format.h>

#include "kyv_core/self_update.h"

namespace kyv_core::machine {

std::string release_asset(const std::string& version, const std::string& arch) {
  return fmt::format("kyv-v{}-{}-unknown-linux-musl", version, arch);
}

void download_release(const std::string& version, const std::string& arch,
                      const std::filesystem::path& dir, const std::filesystem::path& dest) {
  self_update::download_asset(version, release_asset(version, arch),
                              "pass a Linux build with --kyv-binary", dir, dest);
}

}  // namespace kyv_core::machine
