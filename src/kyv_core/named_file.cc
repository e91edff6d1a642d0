#include "kyv_core/named_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  struct stat st {};
  const bool regular = ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  return read_open(f.get(), limit, regular ? static_cast<std::size_t>(st.st_size) : 0);
}

std::expected<std::string, std::string> read_open(int fd, std::size_t limit, std::size_t size) {
  // One byte more than expected, so the read that ends the file fits; never
  // more than one byte past the limit.
  std::string out(std::min(size, limit) + 1, '\0');
  // A source of no known size may grow to the bound: room for all of it at
  // once, so growing copies nothing and leaves no copies behind (pages it
  // never reaches are never touched).
  if (size == 0) out.reserve(limit + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > limit) return std::unexpected(fmt::format("larger than {}", limit_text(limit)));
      out.resize(std::min(std::max(out.size() * 2, std::size_t{65536}), limit + 1));
    }
    const std::size_t want = out.size() - got;
    const ssize_t n = ::read(fd, out.data() + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error::IoError::from_errno(errno).text);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (size != 0 && got == size && static_cast<std::size_t>(n) < want) break;
  }
  if (got > limit) return std::unexpected(fmt::format("larger than {}", limit_text(limit)));
  out.resize(got);
  return out;
}

}  // namespace kyv_core::named_file
