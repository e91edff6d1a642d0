/*
 * Puts new bytes under a file name in one step, with helpers to create directories and set modes.
 * replace() fills a temporary file through open_tmp(), flushes it, renames it and then flushes the
 * directory, and that order is what makes the swap survive a crash. Failed system calls end up as
 * a thrown Io error built from errno.
 */
#include "kyv_core/stack/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_core::stack::files {

using error::Error;

namespace {

[[noreturn]] void fail(int err) { throw Error::io(error::IoError::from_errno(err)); }

fd::UniqueFd open_tmp(const std::filesystem::path& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  fd::UniqueFd f(::open(tmp.c_str(), kFlags, 0600));
  // With O_NOFOLLOW, open reports ELOOP when the last path component is a symbolic link.
  if (!f && errno == ELOOP) {
    // A link where the temporary file goes is never followed: it goes.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) fail(errno);
    // O_EXCL makes this second open fail if anything has taken the name again since the unlink.
    f = fd::UniqueFd(::open(tmp.c_str(), kFlags | O_EXCL, 0600));
  }
  if (!f) fail(errno);
  return f;
}

}  // namespace

void replace(const std::filesystem::path& target, const std::filesystem::path& tmp, std::string_view bytes) {
  fd::UniqueFd f = open_tmp(tmp);
  // A temporary file left by someone else keeps its mode through O_TRUNC.
  if (::fchmod(f.get(), 0600) != 0) fail(errno);
  std::size_t done = 0;
  // write may take fewer bytes than offered: with 10 bytes and a first result of 4, the next call
  // offers the 6 bytes from offset 4.
  while (done < bytes.size()) {
    ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    // Without this, a write that takes nothing would repeat for ever.
    if (n == 0) throw Error::io(error::IoError::custom(error::IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete contents.
  while (::fsync(f.get()) != 0) {
    if (errno != EINTR) fail(errno);
  }
  f = fd::UniqueFd();
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno);
  std::filesystem::path dir = target.parent_path();
  // A bare file name has no parent path, and its directory is the current one.
  if (dir.empty()) dir = ".";
  fd::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) fail(errno);
  // The rename is a change to the directory, so it lasts through a crash only once that is flushed
  // too.
  while (::fsync(d.get()) != 0) {
    if (errno != EINTR) fail(errno);
  }
}

void make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
    return;
  }
  // Parents come first: for a/b/c the calls create a, then a/b, then a/b/c. The root is its own
  // parent, which would otherwise recurse without end.
  if (dir.has_parent_path() && dir.parent_path() != dir) make_dirs(dir.parent_path());
  // EEXIST covers a directory that someone else created after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(errno);
}

void chmod(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) fail(errno);
}

}  // namespace kyv_core::stack::files
