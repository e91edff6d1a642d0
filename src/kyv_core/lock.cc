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

// Every failure names the lock file or directory it is about.
error::Error lock_error(const std::filesystem::path& path, int err) {
  error::IoError e = error::IoError::from_errno(err);
  e.text = fmt::format("lock {}: {}", path.string(), e.text);
  return error::Error(std::move(e));
}

error::Error lock_error(const std::filesystem::path& path, error::IoKind kind, std::string_view why) {
  return error::Error(error::IoError::custom(kind, fmt::format("lock {}: {}", path.string(), why)));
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
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw lock_error(dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw lock_error(dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    throw lock_error(dir, error::IoKind::PermissionDenied, fmt::format("not a directory owned by user {}", uid));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw lock_error(dir, errno);
  return dir;
}

// XDG_RUNTIME_DIR is taken only when it is what it claims to be: an
// absolute path to an existing directory of ours that nobody else can
// write; otherwise another user could plant or read our lock files.
bool usable_runtime_dir(const char* xdg) {
  if (!xdg || *xdg != '/') return false;
  struct stat st {};
  if (::stat(xdg, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 022) == 0;
}

std::filesystem::path runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (usable_runtime_dir(xdg)) return xdg;
  return private_temp_dir();
}

// A directory of the lock tree: made 0700; one that exists must be a real
// directory of ours (a wider mode is narrowed).
void private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw lock_error(dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw lock_error(dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    throw lock_error(dir, error::IoKind::PermissionDenied,
                     fmt::format("not a directory owned by user {}", getuid()));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw lock_error(dir, errno);
}

// Opens (creating 0600) a lock file without following a link and without
// blocking: a FIFO planted at the path would otherwise hang the open.
fd::UniqueFd open_lock_file(const std::filesystem::path& path) {
  fd::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!file) throw lock_error(path, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw lock_error(path, errno);
  if (!S_ISREG(st.st_mode)) throw lock_error(path, error::IoKind::InvalidInput, "not a regular file");
  if ((st.st_mode & 077) != 0 && st.st_uid == getuid() && ::fchmod(file.get(), 0600) != 0) {
    throw lock_error(path, errno);
  }
  return file;
}

}  // namespace

NameLock NameLock::acquire(std::string_view project, std::string_view name, Duration timeout,
                           const OnWait& on_wait, clock::Clock& clock) {
  const auto base = runtime_dir() / "kyv";
  private_dir(base);
  const auto dir = base / encode_component(project);
  private_dir(dir);
  return take(dir / (encode_component(name) + ".lock"), name, timeout, on_wait, clock);
}

NameLock NameLock::acquire_compose(std::string_view project, std::string_view compose_project, Duration timeout,
                                   const OnWait& on_wait, clock::Clock& clock) {
  const auto base = runtime_dir() / "kyv";
  private_dir(base);
  const auto dir = base / encode_component(project);
  private_dir(dir);
  // A directory of its own: instance names are plain file names here, and
  // no instance's lock file can be a directory.
  const auto compose = dir / "compose";
  private_dir(compose);
  return take(compose / (encode_component(compose_project) + ".lock"),
              fmt::format("compose project {}", compose_project), timeout, on_wait, clock);
}

NameLock NameLock::take(std::filesystem::path path, std::string_view what, Duration timeout, const OnWait& on_wait,
                        clock::Clock& clock) {
  fd::UniqueFd file = open_lock_file(path);
  const auto start = clock.now();
  bool told = false;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return NameLock(std::move(path), std::move(file));
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) throw lock_error(path, err);
    if (!told) {
      told = true;
      if (on_wait) on_wait(path);
    }
    if (clock.now() - start >= timeout) {
      throw error::Error::invalid(
          fmt::format("timed out after {} waiting for the lock on {} ({}) held by another kyv",
                      error::format_duration(timeout), what, path.string()));
    }
    clock.sleep_for(kPoll);
  }
}

}  // namespace kyv_core::lock
