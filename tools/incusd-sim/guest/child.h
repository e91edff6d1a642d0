// What the first process of a guest command is given: plain C strings,
// arrays and descriptors, prepared before the clone, since after it only
// system calls are made (the simulator has other threads).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>

namespace incusd_sim::guest::detail {

// The flags of the mount holding `path` that a read-only remount of a bind
// from it must keep (a remount dropping nosuid, nodev or noexec is refused).
unsigned long mount_flags_of(const char* path);

struct Op {
  // BindFd binds the host directory `src`, opened before the chroot into
  // slot `fd` of the child, after the chroot (through /proc/self/fd), so
  // that `dst` is looked up inside the root.
  // Devpts mounts a devpts of the guest's own on `dst` with `data` (the
  // guest's /dev/ptmx) linking to its ptmx, as a container has; where the
  // kernel refuses one, `src` (the host's /dev/pts) and the host's ptmx are
  // bound instead.
  enum Kind { BindReadOnly, Bind, Tmpfs, Proc, File, Dir, Link, BindFd, Devpts } kind;
  const char* src;
  const char* dst;
  const char* data;
  unsigned long flags;
  int fd = -1;
  bool readonly = false;
};

struct Child {
  const Op* ops = nullptr;
  std::size_t nops = 0;
  const char* root = nullptr;
  const char* hostname = nullptr;
  std::size_t hostname_len = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* path = nullptr;  // PATH for the program search
  const char* cwd = nullptr;
  uid_t uid = 0;
  gid_t gid = 0;
  bool pty = false;                 // a terminal made from the guest's own ptmx
  unsigned short pty_cols = 80, pty_rows = 24;
  int stdio[3] = {-1, -1, -1};      // with pipes: the command's ends
  int status = -1;                  // seqpacket socket to the parent
  int lifeline = -1;                // read end; hang-up means the parent let go
  long hold_ms = 0;
  int output = -1;                  // Command::output_fd
  bool gated = false;               // Command::gated: waits for 'G' before the exec
  // Joining a running guest: its namespaces.
  bool join = false;
  int ns_net = -1, ns_uts = -1, ns_pid = -1, ns_mnt = -1;
  // A runtime's init: the network namespace to enter (-1: a new one made
  // by the clone) and the mounts made inside the root after the chroot.
  int netns = -1;
  const Op* post_ops = nullptr;
  std::size_t npost = 0;
  int* slots = nullptr;  // the child's descriptors of BindFd sources
  // Joining: the cgroup.procs files of the guest's control groups, which
  // the helper enters before the command starts, so the command and all
  // it starts are counted there.
  int cgroup_procs[2] = {-1, -1};
};

// Messages on the status socket.
struct Msg {
  char tag;       // 'P': the command started (credentials attached), 'S': its end, 'E': set-up failed,
                  // 'R': a runtime's init is ready; to the command: 'G', its program may run
  int value;      // 'S': wait status; 'E': errno
  char what[120]; // 'E': the step that failed
};

// Sends `n` bytes with one descriptor attached (none when `fd` is -1);
// only system calls, so a child may send it.
inline void send_with_fd(int sock, const void* data, std::size_t n, int fd) {
  iovec iov{const_cast<void*>(data), n};
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (fd >= 0) {
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    cmsghdr* h = CMSG_FIRSTHDR(&mh);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
  }
  (void)!::sendmsg(sock, &mh, MSG_NOSIGNAL);
}

}  // namespace incusd_sim::guest::detail
