// Disks hot-plugged into a running guest. The host directory is cloned as
// a detached mount on the host's side (open_tree), then a child that joined
// the guest's mount namespace (a process of several threads cannot join
// one) makes the path and moves the mount there, which is how incusd
// injects a mount into a running container. The child makes no allocation:
// every path is ready before the fork.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "guest/child.h"
#include "guest/runtime.h"
#include "kyv_core/error.h"

namespace incusd_sim::guest {

namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::fd::UniqueFd;

// The steps a child reports, by index.
constexpr const char* kSteps[] = {"join the guest's mounts for ", "create ", "mount ", "remount read-only ",
                                  "unmount "};
enum Step { Join, Create, Move, Remount, Unmount };

struct Failure {
  int step = 0;
  int err = 0;
};

[[noreturn]] void child_failed(int report, Step step) {
  const Failure f{step, errno};
  (void)!::write(report, &f, sizeof f);
  _exit(1);
}

// An absolute path without "..", as a guest's mount point must be.
std::string mount_point(const std::string& path) {
  const fs::path target = fs::path(path).lexically_normal();
  bool ok = target.is_absolute() && target != "/";
  for (const auto& part : target) ok = ok && part != "..";
  if (!ok) throw Error::invalid(fmt::format("cannot mount at {}", path));
  return target.string();
}

// Runs `work` (given the descriptor it reports a failure on) in a child
// joined to the mount namespace of the guest whose init is `init`.
template <class Work>
void in_guest_mounts(pid_t init, const std::string& target, Work work) {
  if (init <= 0) throw Error::invalid(fmt::format("mount {}: the guest is not running", target));
  UniqueFd ns(::open(fmt::format("/proc/{}/ns/mnt", init).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) throw Error(IoError::from_errno(errno));
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw Error(IoError::from_errno(errno));
  UniqueFd read_end(pipe[0]), write_end(pipe[1]);
  const pid_t child = ::fork();
  if (child < 0) throw Error(IoError::from_errno(errno));
  if (child == 0) {
    if (::setns(ns.get(), CLONE_NEWNS) != 0 || ::chdir("/") != 0) child_failed(write_end.get(), Join);
    work(write_end.get());
    _exit(0);
  }
  write_end.reset();
  Failure f;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof f)) {
    IoError e = IoError::from_errno(f.err);
    e.text = fmt::format("{}{}: {}", kSteps[f.step], target, e.text);
    throw Error(std::move(e));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw Error::invalid(fmt::format("mount {}: the helper ended with status {}", target, status));
}

}  // namespace

void Runtime::attach(const Mount& m) const {
  const std::string target = mount_point(m.path);
  std::error_code ec;
  if (!fs::is_directory(m.source, ec)) throw Error::invalid(fmt::format("{} is not a directory", m.source.string()));
  // Every component of the mount point, made one at a time in the guest.
  std::vector<std::string> dirs;
  for (auto at = target.find('/', 1); at != std::string::npos; at = target.find('/', at + 1))
    dirs.push_back(target.substr(0, at));
  dirs.push_back(target);
  const unsigned long flags = detail::mount_flags_of(m.source.c_str());
  UniqueFd tree(::open_tree(AT_FDCWD, m.source.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
  if (!tree) {
    IoError e = IoError::from_errno(errno);
    e.text = fmt::format("clone the mount of {}: {}", m.source.string(), e.text);
    throw Error(std::move(e));
  }
  const bool readonly = m.readonly;
  in_guest_mounts(pid(), target, [&](int report) {
    for (const auto& d : dirs)
      if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) child_failed(report, Create);
    if (::move_mount(tree.get(), "", AT_FDCWD, target.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
      child_failed(report, Move);
    if (readonly && ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | flags, nullptr) != 0)
      child_failed(report, Remount);
  });
}

void Runtime::detach(const std::string& path) const {
  const std::string target = mount_point(path);
  in_guest_mounts(pid(), target, [&](int report) {
    // Already gone (the guest unmounted it, or removed the directory) is done.
    if (::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT)
      child_failed(report, Unmount);
  });
}

}  // namespace incusd_sim::guest
