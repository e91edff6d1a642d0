#include "kyv_core/secrets/local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_core::secrets::local {

using error::Error;
using error::IoError;

void write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    // O_NOFOLLOW: a link planted at the temporary name is never written through.
    fd::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) throw Error(IoError::from_errno(errno));
    auto fail = [&](int err) {
      ::unlink(tmp.c_str());
      throw Error(IoError::from_errno(err));
    };
    if (::fchmod(f.get(), 0600) != 0) fail(errno);
    std::string_view left = bytes;
    while (!left.empty()) {
      ssize_t n = ::write(f.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(errno);
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(f.get()) != 0) fail(errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw Error(IoError::from_errno(err));
  }
}

}  // namespace kyv_core::secrets::local
