#include "kyv_apps/apps/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_apps::apps::files {

std::optional<std::string> read(const std::filesystem::path& path) {
  using kyv_core::error::Error;
  using kyv_core::error::IoError;
  kyv_core::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::io(IoError::from_errno(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::io(IoError::from_errno(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kyv_apps::apps::files
