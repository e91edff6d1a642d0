#include "kyv_core/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/error.h"

namespace kyv_core::lock {

namespace {

using namespace std::chrono_literals;

constexpr Duration kPoll = 100ms;

error::Error io_error(const std::error_code& ec) {
  return error::Error(error::IoError::from_errno(ec.value()));
}

// One path component that cannot leave its directory: bytes outside
// [A-Za-z0-9._-] (and "%" itself) become %XX, and a leading "." is encoded
// too, so "." and ".." never appear. Ordinary instance and project names
// stay as they are.
std::string encode_component(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A directory in the shared temporary directory must be ours alone:
// created 0700, and an existing one must be a real directory (not a
// symlink) owned by our real uid.
std::filesystem::path private_temp_dir() {
  const uid_t uid = getuid();
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const auto dir = tmp / fmt::format("kyv-{}", uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw error::Error::last_os_error();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw error::Error::last_os_error();
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    throw error::Error(error::IoError::custom(
        error::IoKind::PermissionDenied,
        fmt::format("{} is not a directory owned by user {}", dir.string(), uid)));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    throw error::Error::last_os_error();
  }
  return dir;
}

std::filesystem::path runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return xdg;
  return private_temp_dir();
}

}  // namespace

NameLock NameLock::acquire(std::string_view project, std::string_view name, Duration timeout,
                           const OnWait& on_wait, clock::Clock& clock) {
  const auto dir = runtime_dir() / "kyv" / encode_component(project);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw io_error(ec);
  auto path = dir / (encode_component(name) + ".lock");

  fd::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) throw error::Error::last_os_error();

  const auto start = clock.now();
  bool told = false;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0)
      return NameLock(std::move(path), std::move(file));
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) throw error::Error(error::IoError::from_errno(err));
    if (!told) {
      told = true;
      if (on_wait) on_wait(path);
    }
    if (clock.now() - start >= timeout) {
      throw error::Error::invalid(
          fmt::format("timed out after {} waiting for the lock on {} ({}) held by another kyv",
                      error::format_duration(timeout), name, path.string()));
    }
    clock.sleep_for(kPoll);
  }
}

}  // namespace kyv_core::lock
