#include "kyv_core/named_file.h"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_core::named_file {

namespace {

std::string limit_text(std::size_t limit) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (limit >= kMiB && limit % kMiB == 0) return fmt::format("{} MiB", limit / kMiB);
  return fmt::format("{} bytes", limit);
}

}  // namespace

std::expected<std::string, std::string> read(const std::filesystem::path& path, std::size_t limit) {
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!f) return std::unexpected(error::IoError::from_errno(errno).text);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::IoError::from_errno(errno).text);
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > limit - out.size()) {
      return std::unexpected(fmt::format("larger than {}", limit_text(limit)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kyv_core::named_file
