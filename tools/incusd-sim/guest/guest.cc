#include "guest/guest.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "guest/child.h"
#include "guest/runtime.h"
#include "guest/spawner.h"
#include "kyv_core/error.h"
#include "kyv_core/process.h"
#include "systemd/hook.h"

namespace incusd_sim::guest {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::fd::UniqueFd;

const std::vector<Account>& default_accounts() {
  static const std::vector<Account> accounts = {
      {"root", 0, 0, "root", "/root", "/bin/bash"},
      {"daemon", 1, 1, "daemon", "/usr/sbin", "/usr/sbin/nologin"},
      {"www-data", 33, 33, "www-data", "/var/www", "/usr/sbin/nologin"},
      {"nobody", 65534, 65534, "nobody", "/nonexistent", "/usr/sbin/nologin"},
      {"debian", 1000, 1000, "Debian", "/home/debian", "/bin/bash"},
  };
  return accounts;
}

namespace {

using detail::Child;
using detail::mount_flags_of;
using detail::Msg;
using detail::Op;

[[noreturn]] void throw_errno(const std::string& what) {
  int err = errno;
  IoError e = IoError::from_errno(err);
  e.text = fmt::format("{}: {}", what, e.text);
  throw Error(std::move(e));
}

void write_if_missing(const fs::path& path, const std::string& content, fs::perms mode) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return;
  std::ofstream out(path, std::ios::binary);
  out << content;
  out.close();
  if (!out) throw Error(IoError::custom(kyv_core::error::IoKind::Other, fmt::format("cannot write {}", path.string())));
  fs::permissions(path, mode);
}

void dir(const fs::path& path, fs::perms mode, uid_t uid = 0, gid_t gid = 0) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return;
  fs::create_directories(path);
  fs::permissions(path, mode);
  if (::chown(path.c_str(), uid, gid) != 0) throw_errno(fmt::format("chown {}", path.string()));
}

void link(const fs::path& path, const std::string& target) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return;
  fs::create_symlink(target, path);
}

// ---- what the command's first process does, between clone and exec ----
//
// The simulator is multi-threaded: after the clone only system calls are
// made (no allocation, no locks), on data prepared beforehand.

// A process behind a pidfd (none: ended) is still there.
bool alive(int pidfd) {
  if (pidfd < 0) return false;
  pollfd pf{pidfd, POLLIN, 0};
  return ::poll(&pf, 1, 0) == 0;
}

// Waits for the end of the process behind a pidfd; reaping is its
// parent's (the spawner's).
void wait_ended(int pidfd) {
  if (pidfd < 0) return;
  pollfd pf{pidfd, POLLIN, 0};
  while (::poll(&pf, 1, -1) < 0 && errno == EINTR) {
  }
}

pid_t raw_fork(unsigned long flags) {
  return static_cast<pid_t>(syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}

void send_msg(int sock, char tag, int value, const char* what1 = "", const char* what2 = "") {
  Msg m{};
  m.tag = tag;
  m.value = value;
  std::size_t n = 0;
  for (const char* w : {what1, what2}) {
    for (; *w && n + 1 < sizeof m.what; ++w) m.what[n++] = *w;
  }
  (void)!::send(sock, &m, sizeof m, MSG_NOSIGNAL);
}

// A message carrying one descriptor.
void send_fd(int sock, char tag, int fd) {
  Msg m{};
  m.tag = tag;
  detail::send_with_fd(sock, &m, sizeof m, fd);
}

[[noreturn]] void setup_failed(const Child& c, const char* step, const char* path) {
  int err = errno;
  send_msg(c.status, 'E', err, step, path);
  _exit(127);
}

// The path inside the guest of a host path under the root, for messages.
const char* inside(const Child& c, const char* p) {
  std::size_t n = std::strlen(c.root);
  return std::strncmp(p, c.root, n) == 0 && p[n] == '/' ? p + n : p;
}

void close_others(const int* keep, int n) {
  int sorted[16];
  for (int i = 0; i < n; ++i) sorted[i] = keep[i];
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) std::swap(sorted[j - 1], sorted[j]);
  }
  unsigned int from = 0;
  for (int i = 0; i < n; ++i) {
    if (sorted[i] < 0) continue;
    unsigned int fd = static_cast<unsigned int>(sorted[i]);
    if (fd > from) syscall(SYS_close_range, from, fd - 1, 0);
    from = fd + 1;
  }
  syscall(SYS_close_range, from, ~0U, 0);
}

void write_all(int fd, const char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

const char* reason(int err) {
  switch (err) {
    case ENOENT: return "No such file or directory";
    case EACCES: return "Permission denied";
    case ENOEXEC: return "Exec format error";
    case ENOTDIR: return "Not a directory";
    case ENAMETOOLONG: return "File name too long";
    default: return "Cannot execute";
  }
}

// A file that is not a binary and has no "#!" line runs as a shell script,
// as execvp does.
void exec_script(const Child& c, const char* file) {
  constexpr int kMax = 1024;
  char* args[kMax + 2];
  int n = 0;
  args[n++] = const_cast<char*>("/bin/sh");
  args[n++] = const_cast<char*>(file);
  for (char* const* a = c.argv + 1; *a; ++a) {
    if (n == kMax) {
      errno = E2BIG;
      return;
    }
    args[n++] = *a;
  }
  args[n] = nullptr;
  ::execve("/bin/sh", args, c.envp);
  errno = ENOEXEC;
}

// The program search of execvp, without allocating.
[[noreturn]] void exec_program(const Child& c) {
  const char* prog = c.argv[0];
  int err = ENOENT;
  if (std::strchr(prog, '/')) {
    ::execve(prog, c.argv, c.envp);
    if (errno == ENOEXEC) exec_script(c, prog);
    err = errno;
  } else {
    bool denied = false;
    char buf[4096];
    std::size_t plen = std::strlen(prog);
    for (const char* p = c.path;;) {
      const char* end = std::strchr(p, ':');
      std::size_t dlen = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
      if (dlen + plen + 2 <= sizeof buf) {
        std::size_t n = 0;
        if (dlen == 0) {
          buf[n++] = '.';
        } else {
          std::memcpy(buf, p, dlen);
          n = dlen;
        }
        buf[n++] = '/';
        std::memcpy(buf + n, prog, plen + 1);
        ::execve(buf, c.argv, c.envp);
        if (errno == ENOEXEC) exec_script(c, buf);
        if (errno == EACCES) denied = true;
        else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV) {
          err = errno;
          break;
        }
      }
      if (!end) {
        if (denied) err = EACCES;
        break;
      }
      p = end + 1;
    }
  }
  write_all(2, "exec ");
  write_all(2, prog);
  write_all(2, ": ");
  write_all(2, reason(err));
  write_all(2, "\n");
  _exit(err == ENOENT ? 127 : 126);
}

// The command itself: a child of the namespace's first process, already
// inside the root.
[[noreturn]] void command_main(const Child& c) {
  // A terminal comes from the guest's own ptmx, as incusd makes one in the
  // container's devpts: its name is right inside, and the master goes to
  // the parent with the first message.
  int t = -1;
  if (c.pty) {
    int master = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::unlockpt(master) != 0) setup_failed(c, "open a terminal in ", "/dev/ptmx");
    winsize ws{c.pty_rows, c.pty_cols, 0, 0};
    ::ioctl(master, TIOCSWINSZ, &ws);
    t = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t < 0) setup_failed(c, "open a terminal in ", "/dev/pts");
    send_fd(c.status, 'P', master);
    ::close(master);
  } else {
    send_msg(c.status, 'P', 0);
  }
  ::setsid();
  int fds[3];
  if (c.pty) {
    ::ioctl(t, TIOCSCTTY, 0);
    // The terminal belongs to whoever runs in it.
    (void)!::fchown(t, c.uid, c.gid);
    for (int& f : fds) f = ::fcntl(t, F_DUPFD_CLOEXEC, 3);
  } else if (c.output >= 0) {
    // Above the standard descriptors, so that dup2 makes a copy that
    // survives the exec.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fds[0] = null < 0 ? -1 : ::fcntl(null, F_DUPFD_CLOEXEC, 3);
    fds[1] = ::fcntl(c.output, F_DUPFD_CLOEXEC, 3);
    fds[2] = ::fcntl(c.output, F_DUPFD_CLOEXEC, 3);
  } else {
    for (int i = 0; i < 3; ++i) fds[i] = ::fcntl(c.stdio[i], F_DUPFD_CLOEXEC, 3);
  }
  for (int i = 0; i < 3; ++i) {
    if (fds[i] < 0 || ::dup2(fds[i], i) < 0) _exit(127);
  }
  if (c.gated) {
    // Held here until the parent lets the program run; a parent gone
    // first (the status socket closed) ends it before it ran.
    for (;;) {
      Msg m{};
      ssize_t n = ::recv(c.status, &m, sizeof m, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) _exit(127);
      if (m.tag == 'G') break;
    }
  }
  syscall(SYS_close_range, 3U, ~0U, 0);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  kyv_core::process::reset_signals_in_child();

  if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0 ||
      syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0) {
    write_all(2, "exec: cannot switch user\n");
    _exit(126);
  }
  if (::chdir(c.cwd) != 0) (void)!::chdir("/");
  exec_program(c);
}

// Keeps the command's output open after it ends.
[[noreturn]] void holder_main(const Child& c) {
  int keep[3] = {-1, -1, -1};
  if (c.pty) {
    keep[0] = -1;
  } else {
    keep[0] = c.stdio[1];
    keep[1] = c.stdio[2];
  }
  close_others(keep, 3);
  timespec left{c.hold_ms / 1000, (c.hold_ms % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  _exit(0);
}

void run_ops(const Child& c, const Op* ops, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const Op& op = ops[i];
    const char* where = inside(c, op.dst);
    switch (op.kind) {
      case Op::BindReadOnly:
        if (::mount(op.src, op.dst, nullptr, MS_BIND | MS_REC, nullptr) != 0) setup_failed(c, "bind ", where);
        if (::mount(nullptr, op.dst, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | op.flags, nullptr) != 0) {
          setup_failed(c, "remount read-only ", where);
        }
        break;
      case Op::Bind:
        if (::mount(op.src, op.dst, nullptr, MS_BIND, nullptr) != 0) setup_failed(c, "bind ", where);
        break;
      case Op::BindFd: {
        char src[64] = "/proc/self/fd/";
        char digits[16];
        int n = 0;
        for (unsigned v = static_cast<unsigned>(c.slots[op.fd]); n == 0 || v > 0; v /= 10) {
          digits[n++] = char('0' + v % 10);
        }
        std::size_t len = std::strlen(src);
        while (n > 0) src[len++] = digits[--n];
        src[len] = 0;
        if (::mount(src, op.dst, nullptr, MS_BIND | MS_REC, nullptr) != 0) setup_failed(c, "bind ", op.dst);
        if (op.readonly &&
            ::mount(nullptr, op.dst, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | op.flags, nullptr) != 0) {
          setup_failed(c, "remount read-only ", op.dst);
        }
        ::close(c.slots[op.fd]);
        break;
      }
      case Op::Tmpfs:
        if (::mount("tmpfs", op.dst, "tmpfs", op.flags, op.data) != 0) setup_failed(c, "mount tmpfs on ", where);
        break;
      case Op::Proc:
        if (::mount("proc", op.dst, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          setup_failed(c, "mount proc on ", where);
        }
        break;
      case Op::File: {
        int f = ::open(op.dst, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (f < 0) setup_failed(c, "create ", where);
        ::close(f);
        break;
      }
      case Op::Dir:
        if (::mkdir(op.dst, 0755) != 0 && errno != EEXIST) setup_failed(c, "create ", where);
        break;
      case Op::Link:
        if (::symlink(op.src, op.dst) != 0 && errno != EEXIST) setup_failed(c, "link ", where);
        break;
      case Op::Devpts:
        if (::mount("devpts", op.dst, "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") == 0) {
          if (::symlink("pts/ptmx", op.data) != 0 && errno != EEXIST) setup_failed(c, "link ", inside(c, op.data));
        } else {
          if (op.src && ::mount(op.src, op.dst, nullptr, MS_BIND, nullptr) != 0) setup_failed(c, "bind ", where);
          int f = ::open(op.data, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (f < 0) setup_failed(c, "create ", inside(c, op.data));
          ::close(f);
          if (::mount("/dev/ptmx", op.data, nullptr, MS_BIND, nullptr) != 0) setup_failed(c, "bind ", inside(c, op.data));
        }
        break;
    }
  }
}

// Where the host's tree stays reachable between the pivot and the last
// bind of a volume.
constexpr const char* kHostAside = "/.kyv-host";

// The mounts of a new guest namespace, the hostname, then the root: a
// mount of its own (bound onto itself) that becomes the namespace's root
// by pivot_root, as a container's root is, so that programs that remount
// it (buildah's chroot isolation) work. The host's tree stays at
// kHostAside until end_pivot, so that later binds can still take their
// sources from it.
void setup_root(const Child& c) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) setup_failed(c, "make mounts private", "");
  if (::mount(c.root, c.root, nullptr, MS_BIND | MS_REC, nullptr) != 0) setup_failed(c, "bind the root", "");
  run_ops(c, c.ops, c.nops);
  // Sources of later binds, opened while host paths are in reach (and in
  // this mount namespace, which a bind needs).
  for (std::size_t i = 0; i < c.npost; ++i) {
    const Op& op = c.post_ops[i];
    if (op.kind != Op::BindFd) continue;
    c.slots[op.fd] = ::open(op.src, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (c.slots[op.fd] < 0) setup_failed(c, "open ", op.src);
  }
  if (::sethostname(c.hostname, c.hostname_len) != 0) setup_failed(c, "set hostname", "");
  if (::chdir(c.root) != 0) setup_failed(c, "chdir to the root", "");
  if (::mkdir(kHostAside + 1, 0700) != 0 && errno != EEXIST) setup_failed(c, "create ", kHostAside);
  if (::syscall(SYS_pivot_root, ".", kHostAside + 1) != 0) setup_failed(c, "pivot_root", "");
  if (::chdir("/") != 0) setup_failed(c, "chdir /", "");
}

// Lets go of the host's tree once nothing more is bound from it.
void end_pivot(const Child& c) {
  if (::umount2(kHostAside, MNT_DETACH) != 0) setup_failed(c, "detach ", kHostAside);
  ::rmdir(kHostAside);
}

// Starts the command (and the output holder) and reports the command's
// end. When the parent lets go first: a command's own namespace ends with
// this process; a command that joined a running guest is killed with its
// process group, and what it started in sessions of its own stays.
[[noreturn]] void supervise(const Child& c) {
  pid_t cmd = raw_fork(0);
  if (cmd < 0) setup_failed(c, "fork", "");
  if (cmd == 0) command_main(c);
  pid_t holder = -1;
  if (c.hold_ms > 0) {
    holder = raw_fork(0);
    if (holder == 0) holder_main(c);
  }
  for (int f : c.stdio) {
    if (f >= 0) ::close(f);
  }
  if (c.output >= 0) ::close(c.output);

  pollfd pf[3] = {{c.lifeline, POLLIN, 0},
                  {static_cast<int>(syscall(SYS_pidfd_open, cmd, 0)), POLLIN, 0},
                  {holder > 0 ? static_cast<int>(syscall(SYS_pidfd_open, holder, 0)) : -1, POLLIN, 0}};
  bool cmd_done = false;
  bool holder_done = holder <= 0;
  for (;;) {
    if (::poll(pf, 3, -1) < 0 && errno != EINTR) _exit(1);
    if (pf[0].revents) {
      // Dropped: ending this process ends a namespace of its own.
      if (c.join) {
        if (!cmd_done) {
          ::kill(-cmd, SIGKILL);
          ::kill(cmd, SIGKILL);
        }
        if (holder > 0 && !holder_done) ::kill(holder, SIGKILL);
        // Reaped here: orphans of this process would go to the host's
        // reaper, not the guest's init.
        while (!cmd_done || !holder_done) {
          int st = 0;
          pid_t r = ::waitpid(-1, &st, 0);
          if (r < 0 && errno == EINTR) continue;
          if (r < 0) break;
          if (r == cmd) cmd_done = true;
          if (r == holder) holder_done = true;
        }
      }
      _exit(0);
    }
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == cmd) {
        send_msg(c.status, 'S', st);
        cmd_done = true;
        pf[1].fd = -1;
      } else if (r == holder) {
        holder_done = true;
        pf[2].fd = -1;
      }
    }
    if (r < 0 && errno == ECHILD) cmd_done = holder_done = true;
    if (cmd_done && holder_done) _exit(0);
  }
}

void block_signals() {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
}

// The namespace's first process of a single command: sets the guest up,
// starts the command and reports its end, then stays until nothing holds
// the namespace any more.
[[noreturn]] void init_main(const Child& c) {
  block_signals();
  int keep[5] = {c.status, c.lifeline, c.stdio[0], c.stdio[1], c.stdio[2]};
  close_others(keep, 5);
  setup_root(c);
  end_pivot(c);
  supervise(c);
}

// A command joining a running guest: enters its namespaces and root, then
// runs the command as a child, inside the guest's PID namespace.
[[noreturn]] void joiner_main(const Child& c) {
  block_signals();
  for (int f : c.cgroup_procs) {
    if (f >= 0) {
      (void)!::write(f, "0", 1);
      ::close(f);
    }
  }
  int keep[10] = {c.status, c.lifeline, c.stdio[0], c.stdio[1], c.stdio[2],
                  c.output, c.ns_net, c.ns_uts, c.ns_pid, c.ns_mnt};
  close_others(keep, 10);
  if (::setns(c.ns_net, CLONE_NEWNET) != 0) setup_failed(c, "join the network namespace", "");
  if (::setns(c.ns_uts, CLONE_NEWUTS) != 0) setup_failed(c, "join the UTS namespace", "");
  if (::setns(c.ns_pid, CLONE_NEWPID) != 0) setup_failed(c, "join the PID namespace", "");
  if (::setns(c.ns_mnt, CLONE_NEWNS) != 0) setup_failed(c, "join the mount namespace", "");
  for (int f : {c.ns_net, c.ns_uts, c.ns_pid, c.ns_mnt}) ::close(f);
  // Joining the mount namespace put this process at its root: the guest's.
  if (::chdir("/") != 0) setup_failed(c, "chdir /", "");
  supervise(c);
}

// A runtime's init: sets the guest up once, reports that it is ready, then
// reaps whatever ends in its PID namespace until the parent lets go; its
// end ends every process of the guest.
[[noreturn]] void runtime_init_main(const Child& c) {
  block_signals();
  // Named for what it is, in the guest's ps and on the host.
  ::prctl(PR_SET_NAME, "init", 0, 0, 0);
  int keep[3] = {c.status, c.lifeline, c.netns};
  close_others(keep, 3);
  if (c.netns >= 0) {
    if (::setns(c.netns, CLONE_NEWNET) != 0) setup_failed(c, "join the network namespace", "");
    ::close(c.netns);
  }
  // The loopback device is up in every guest.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (::ioctl(sock, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      ::ioctl(sock, SIOCSIFFLAGS, &ifr);
    }
    ::close(sock);
  }
  setup_root(c);
  run_ops(c, c.post_ops, c.npost);
  end_pivot(c);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) setup_failed(c, "signalfd", "");
  send_msg(c.status, 'R', 0);
  ::close(c.status);
  pollfd pf[2] = {{c.lifeline, POLLIN, 0}, {sfd, POLLIN, 0}};
  for (;;) {
    if (::poll(pf, 2, -1) < 0 && errno != EINTR) _exit(1);
    if (pf[0].revents) _exit(0);
    signalfd_siginfo si;
    while (::read(sfd, &si, sizeof si) > 0) {
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

int exit_code_of(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

unsigned long detail::mount_flags_of(const char* path) {
  struct statvfs s {};
  if (::statvfs(path, &s) != 0) return 0;
  unsigned long f = 0;
  if (s.f_flag & ST_NOSUID) f |= MS_NOSUID;
  if (s.f_flag & ST_NODEV) f |= MS_NODEV;
  if (s.f_flag & ST_NOEXEC) f |= MS_NOEXEC;
  if (s.f_flag & ST_NOATIME) f |= MS_NOATIME;
  if (s.f_flag & ST_NODIRATIME) f |= MS_NODIRATIME;
  if (s.f_flag & ST_RELATIME) f |= MS_RELATIME;
  return f;
}

void start_spawner() { detail::start_spawner(); }

// ---------------------------------------------------------------- Guest

Guest::Guest(std::filesystem::path root, std::string hostname)
    : root_(std::move(root)), hostname_(std::move(hostname)) {}

void Guest::prepare() const {
  const fs::path& r = root_;
  dir(r, fs::perms(0755));
  dir(r / "usr", fs::perms(0755));
  for (const char* d : {"bin", "sbin", "lib", "lib64", "lib32"}) {
    std::error_code ec;
    if (fs::exists(fs::path("/usr") / d, ec)) link(r / d, fmt::format("usr/{}", d));
  }
  dir(r / "etc", fs::perms(0755));
  // Where a Debian guest's administrator puts units; the packaged ones are
  // in /lib/systemd/system, which comes with the host's /usr.
  dir(r / "etc" / "systemd", fs::perms(0755));
  dir(r / "etc" / "systemd" / "system", fs::perms(0755));
  dir(r / "root", fs::perms(0700));
  dir(r / "home", fs::perms(0755));
  dir(r / "tmp", fs::perms(01777));
  dir(r / "run", fs::perms(0755));
  dir(r / "run" / "lock", fs::perms(01777));
  dir(r / "var", fs::perms(0755));
  dir(r / "var" / "tmp", fs::perms(01777));
  for (const char* d : {"lib", "log", "cache", "spool"}) dir(r / "var" / d, fs::perms(0755));
  dir(r / "dev", fs::perms(0755));
  dir(r / "proc", fs::perms(0555));
  for (const char* d : {"mnt", "opt", "srv"}) dir(r / d, fs::perms(0755));

  std::string passwd;
  std::string group;
  for (const Account& a : default_accounts()) {
    passwd += fmt::format("{}:x:{}:{}:{}:{}:{}\n", a.name, a.uid, a.gid, a.gecos, a.home, a.shell);
    group += fmt::format("{}:x:{}:\n", a.name == "nobody" ? "nogroup" : a.name, a.gid);
    if (a.home.starts_with("/home/")) dir(r / a.home.substr(1), fs::perms(0755), a.uid, a.gid);
  }
  group += "users:x:100:\n";
  const fs::path etc = r / "etc";
  const auto file_mode = fs::perms(0644);
  write_if_missing(etc / "passwd", passwd, file_mode);
  write_if_missing(etc / "group", group, file_mode);
  write_if_missing(etc / "hostname", hostname_ + "\n", file_mode);
  write_if_missing(etc / "hosts",
                   fmt::format("127.0.0.1\tlocalhost\n127.0.1.1\t{}\n::1\tlocalhost ip6-localhost ip6-loopback\n"
                               "ff02::1\tip6-allnodes\nff02::2\tip6-allrouters\n",
                               hostname_),
                   file_mode);
  write_if_missing(etc / "nsswitch.conf",
                   "passwd:         files\ngroup:          files\nshadow:         files\n"
                   "hosts:          files dns\nnetworks:       files\nprotocols:      files\n"
                   "services:       files\nethers:         files\nrpc:            files\n",
                   file_mode);
  std::error_code ec;
  if (fs::exists("/usr/lib/os-release", ec)) link(etc / "os-release", "../usr/lib/os-release");
  if (!fs::exists(r.parent_path() / "usr-local", ec)) {
    fs::create_directory(r.parent_path() / "usr-local", ec);
    for (const char* sub : {"bin", "sbin", "lib", "share", "etc"}) fs::create_directories(r.parent_path() / "usr-local" / sub, ec);
  }
  systemd::prepare_root(r);
}

namespace {

// Everything a child needs, as C strings and arrays that outlive it.
struct Plan {
  std::deque<std::string> strs;
  std::string root;
  std::vector<Op> ops;
  std::vector<Op> post;
  std::vector<char*> argv;
  std::vector<char*> envp;
  Child c;

  const char* keep(std::string s) { return strs.emplace_back(std::move(s)).c_str(); }
  const char* at(const char* p) { return keep(root + p); }

  Plan(const fs::path& root_dir, const std::string& hostname) {
    root = fs::absolute(root_dir).lexically_normal().string();
    c.root = root.c_str();
    c.hostname = hostname.c_str();
    c.hostname_len = hostname.size();
  }

  // The mounts every guest namespace gets.
  void add_root_mounts(const std::vector<std::pair<fs::path, std::string>>& devices = {}) {
    ops.push_back({Op::BindReadOnly, "/usr", at("/usr"), nullptr, mount_flags_of("/usr")});
    // The guest's own writable /usr/local, kept beside its root where
    // nothing in the guest can turn it into a link.
    const std::string local = (fs::path(root).parent_path() / "usr-local").string();
    if (::access("/usr/local", F_OK) == 0 && fs::is_directory(local)) {
      ops.push_back({Op::Bind, keep(local), at("/usr/local"), nullptr, 0});
    }
    for (const auto& [program, target] : systemd::stand_in_binds(root)) {
      ops.push_back({Op::Bind, keep(program), at(target.c_str()), nullptr, 0});
    }
    ops.push_back({Op::Tmpfs, nullptr, at("/dev"), "mode=755,size=1m", MS_NOSUID | MS_NOEXEC});
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
      std::string host = fmt::format("/dev/{}", node);
      if (::access(host.c_str(), F_OK) != 0) continue;
      const char* dst = keep(fmt::format("{}/dev/{}", root, node));
      ops.push_back({Op::File, nullptr, dst, nullptr, 0});
      ops.push_back({Op::Bind, keep(host), dst, nullptr, 0});
    }
    for (const auto& [host, path] : devices) {
      const fs::path target = fs::path(path).lexically_normal();
      if (!path.starts_with("/dev/") || path.find("..") != std::string::npos || target.filename().empty()) {
        throw Error::invalid(fmt::format("cannot show a device at {}", path));
      }
      fs::path prefix = "/dev";
      for (auto it = std::next(target.begin(), 2); std::next(it) != target.end(); ++it) {
        prefix /= *it;
        ops.push_back({Op::Dir, nullptr, keep(root + prefix.string()), nullptr, 0});
      }
      const char* dst = keep(root + target.string());
      ops.push_back({Op::File, nullptr, dst, nullptr, 0});
      ops.push_back({Op::Bind, keep(host.string()), dst, nullptr, 0});
    }
    // Pseudo-terminals made inside the guest (tmux, sshd's sessions) need
    // a devpts whose ptmx and pts/N are the guest's own.
    ops.push_back({Op::Dir, nullptr, at("/dev/pts"), nullptr, 0});
    ops.push_back({Op::Devpts, ::access("/dev/pts", F_OK) == 0 ? "/dev/pts" : nullptr, at("/dev/pts"),
                   keep(fmt::format("{}/dev/ptmx", root)), 0});
    ops.push_back({Op::Dir, nullptr, at("/dev/shm"), nullptr, 0});
    ops.push_back({Op::Tmpfs, nullptr, at("/dev/shm"), "mode=1777", MS_NOSUID | MS_NODEV});
    ops.push_back({Op::Link, "/proc/self/fd", at("/dev/fd"), nullptr, 0});
    ops.push_back({Op::Link, "/proc/self/fd/0", at("/dev/stdin"), nullptr, 0});
    ops.push_back({Op::Link, "/proc/self/fd/1", at("/dev/stdout"), nullptr, 0});
    ops.push_back({Op::Link, "/proc/self/fd/2", at("/dev/stderr"), nullptr, 0});
    ops.push_back({Op::Proc, nullptr, at("/proc"), nullptr, 0});
    // A read-only /sys, as an unprivileged container has.
    if (::access("/sys", F_OK) == 0) {
      ops.push_back({Op::Dir, nullptr, at("/sys"), nullptr, 0});
      ops.push_back({Op::BindReadOnly, "/sys", at("/sys"), nullptr, mount_flags_of("/sys")});
    }
    c.ops = ops.data();
    c.nops = ops.size();
  }

  void set_command(const Command& cmd) {
    for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(keep(a)));
    argv.push_back(nullptr);
    const char* path = "/bin:/usr/bin";
    for (const std::string& e : cmd.env) {
      const char* s = keep(e);
      envp.push_back(const_cast<char*>(s));
      if (e.starts_with("PATH=")) path = s + 5;
    }
    envp.push_back(nullptr);
    c.argv = argv.data();
    c.envp = envp.data();
    c.path = path;
    c.cwd = cmd.cwd.empty() ? "/" : keep(cmd.cwd);
    c.uid = cmd.uid;
    c.gid = cmd.gid;
    c.hold_ms = static_cast<long>(cmd.hold_output.count());
    c.output = cmd.output_fd;
    c.gated = cmd.gated;
  }
};

// The status socket: the parent's end (receiving credentials) and the child's.
std::pair<UniqueFd, UniqueFd> status_pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw_errno("socketpair");
  UniqueFd mine(sv[0]), theirs(sv[1]);
  int on = 1;
  if (::setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) throw_errno("setsockopt");
  return {std::move(mine), std::move(theirs)};
}

// The size asked for a command's stdin, stdout and stderr pipes.
constexpr int kStdioPipe = 1 << 20;

std::pair<UniqueFd, UniqueFd> pipe_pair() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The read end of the pipe every guest's init watches: only this process
// holds the write end, so when it ends, however it ends, they all end. A
// runtime is stopped through its pidfd; one pipe for all of them keeps a
// host of thousands of guests from spending a descriptor on each.
int inits_lifeline() {
  static const std::pair<UniqueFd, UniqueFd> pipe = pipe_pair();
  return pipe.first.get();
}

// The first message of a child: 'E' (a failed step) is thrown; otherwise
// the message, with the sender's process id in ours.
Msg first_message(int sock, const std::string& hostname, pid_t* sender, UniqueFd* passed = nullptr) {
  for (;;) {
    Msg m{};
    char cbuf[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    iovec iov{&m, sizeof m};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = ::recvmsg(sock, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("guest start");
    if (n == 0) {
      throw Error(IoError::custom(kyv_core::error::IoKind::UnexpectedEof,
                                  fmt::format("guest {}: set-up ended before the command started", hostname)));
    }
    if (m.tag == 'E') {
      m.what[sizeof m.what - 1] = 0;
      IoError e = IoError::from_errno(m.value);
      e.text = fmt::format("guest {}: {}: {}", hostname, m.what, e.text);
      throw Error(std::move(e));
    }
    for (cmsghdr* h = CMSG_FIRSTHDR(&mh); h; h = CMSG_NXTHDR(&mh, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS) {
        ucred cr{};
        std::memcpy(&cr, CMSG_DATA(h), sizeof cr);
        if (sender) *sender = cr.pid;
      } else if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
        if (passed) {
          passed->reset(fd);
        } else {
          ::close(fd);
        }
      }
    }
    return m;
  }
}

}  // namespace

namespace detail {

struct Launcher {
  static Process launch(Plan& plan, const Command& cmd, const std::string& hostname, unsigned long flags,
                        void (*entry)(const Child&));
};

// Streams, status socket and lifeline for a command, then the clone (with
// `flags`) into `entry`, and the wait for the command's start.
Process Launcher::launch(Plan& plan, const Command& cmd, const std::string& hostname, unsigned long flags,
                         void (*entry)(const Child&)) {
  Child& c = plan.c;
  Process p;
  UniqueFd child_ends[3];
  if (cmd.output_fd >= 0) {
    // No streams: the output goes to the given descriptor.
  } else if (cmd.pty) {
    // The child makes the terminal inside the guest and sends its master.
    c.pty = true;
    c.pty_cols = cmd.width;
    c.pty_rows = cmd.height;
  } else {
    for (int i = 0; i < 3; ++i) {
      auto [r, w] = pipe_pair();
      // Room for a stream's bursts, so the command and its relay wake each
      // other less often; where the limit is lower the default stays.
      (void)::fcntl(r.get(), F_SETPIPE_SZ, kStdioPipe);
      if (i == 0) {
        child_ends[0] = std::move(r);
        p.stdin_ = std::move(w);
      } else {
        (i == 1 ? p.stdout_ : p.stderr_) = std::move(r);
        child_ends[i] = std::move(w);
      }
    }
    for (int i = 0; i < 3; ++i) c.stdio[i] = child_ends[i].get();
  }

  auto [status, child_status] = status_pair();
  p.status_ = std::move(status);
  auto [lifeline_r, lifeline_w] = pipe_pair();
  p.lifeline_ = std::move(lifeline_w);
  c.status = child_status.get();
  c.lifeline = lifeline_r.get();

  p.init_ = detail::spawn(c, flags, entry).pidfd;
  child_status.reset();
  lifeline_r.reset();
  for (UniqueFd& f : child_ends) f.reset();

  // The first message: the command's own process id (the kernel translates
  // it into ours), or the set-up step that failed.
  first_message(p.status_.get(), hostname, &p.pid_, cmd.pty && cmd.output_fd < 0 ? &p.pty_ : nullptr);
  if (c.pty) {
    if (!p.pty_) throw_errno("open a terminal");
    p.stdin_.reset(::fcntl(p.pty_.get(), F_DUPFD_CLOEXEC, 0));
    if (!p.stdin_) throw_errno("dup");
  }
  p.pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, p.pid_, 0)));
  p.gated_ = cmd.gated;
  return p;
}

}  // namespace detail

namespace {
Process launch(Plan& plan, const Command& cmd, const std::string& hostname, unsigned long flags,
               void (*entry)(const Child&)) {
  return detail::Launcher::launch(plan, cmd, hostname, flags, entry);
}
}  // namespace

Process Guest::run(const Command& cmd) const {
  if (cmd.argv.empty()) throw Error::invalid("a command needs a program");
  if (runtime_) return runtime_->run(cmd);
  Plan plan(root_, hostname_);
  plan.add_root_mounts();
  plan.set_command(cmd);
  return launch(plan, cmd, hostname_, CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS, init_main);
}

// The host path of a guest path, with the links on the way resolved as
// the guest sees them: an absolute target starts again at the guest's
// root, ".." stops there, so "/var/run/x" is the guest's "/run/x" and no
// link leads out of the root. The last component is left as it is (a
// link there is the link itself).
fs::path resolve_in_root(const fs::path& root, const std::string& guest) {
  std::vector<std::string> todo;
  auto push_parts = [&](const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
      auto j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string seg = path.substr(i, j - i);
      if (!seg.empty() && seg != ".") parts.push_back(seg);
      i = j + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
  };
  push_parts(guest);
  std::vector<std::string> done;
  int links = 0;
  while (!todo.empty()) {
    std::string seg = todo.front();
    todo.erase(todo.begin());
    if (seg == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    if (todo.empty()) {
      done.push_back(seg);
      break;
    }
    fs::path at = root;
    for (const auto& d : done) at /= d;
    at /= seg;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > 40) throw Error::invalid("Too many levels of symbolic links");
      std::string target = fs::read_symlink(at).string();
      if (!target.empty() && target.front() == '/') done.clear();
      push_parts(target);
      continue;
    }
    done.push_back(seg);
  }
  fs::path p = root;
  for (const auto& d : done) p /= d;
  return p;
}

// ---------------------------------------------------------------- Runtime

std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  auto unterminated = [&] { return Error::invalid(fmt::format("unterminated quote in {}", line)); };
  for (std::size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (ch == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) throw unterminated();
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else if (ch == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && std::string_view("\\\"$`").find(line[j + 1]) != std::string_view::npos) {
          ++j;
        }
        word += line[j];
      }
      if (j >= line.size()) throw unterminated();
      i = j;
    } else if (ch == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else {
      word += ch;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

namespace {

// A guest's /run is a tmpfs, so every boot starts with it empty; prepare()
// then puts back what init and systemd make there. Nothing is followed: a
// link the guest left at /run (or inside it) goes, never what it points to.
void empty_run(const fs::path& root) {
  const fs::path run = root / "run";
  auto fail = [&](const std::error_code& ec) {
    IoError e = IoError::from_errno(ec.value());
    e.text = fmt::format("empty {}: {}", run.string(), e.text);
    throw Error(std::move(e));
  };
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(run, ec).type();
  if (type == fs::file_type::not_found) return;
  if (type != fs::file_type::directory) {
    if (!fs::remove(run, ec) && ec) fail(ec);
    return;
  }
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(run, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) fail(ec);
  for (const fs::path& p : entries) {
    fs::remove_all(p, ec);
    if (ec) fail(ec);
  }
}

}  // namespace

std::shared_ptr<Runtime> Runtime::start(const Guest& guest, RuntimeOptions options) {
  Guest plain(guest.root_, guest.hostname_);
  empty_run(plain.root_);
  plain.prepare();
  std::shared_ptr<Runtime> rt(new Runtime(plain));
  Plan plan(plain.root_, plain.hostname_);
  plan.add_root_mounts(options.devices);

  // Mount points inside the root, made (one component at a time) after the
  // chroot, so that links the guest made resolve inside it.
  int nslots = 0;
  for (const Mount& m : options.mounts) {
    fs::path target = fs::path(m.path).lexically_normal();
    if (!target.is_absolute() || target == "/") throw Error::invalid(fmt::format("cannot mount at {}", m.path));
    for (const auto& part : target) {
      if (part == "..") throw Error::invalid(fmt::format("cannot mount at {}", m.path));
    }
    std::error_code ec;
    if (!fs::is_directory(m.source, ec)) throw Error::invalid(fmt::format("{} is not a directory", m.source.string()));
    fs::path prefix = "/";
    for (auto it = std::next(target.begin()); it != target.end(); ++it) {
      prefix /= *it;
      plan.post.push_back({Op::Dir, nullptr, plan.keep(prefix.string()), nullptr, 0});
    }
    Op bind{Op::BindFd, plan.keep(fs::absolute(m.source).string()), plan.keep(target.string()), nullptr,
            mount_flags_of(m.source.c_str())};
    bind.fd = nslots++;
    bind.readonly = m.readonly;
    plan.post.push_back(bind);
  }
  std::vector<int> slots(static_cast<std::size_t>(nslots), -1);
  plan.c.slots = slots.data();
  plan.c.post_ops = plan.post.data();
  plan.c.npost = plan.post.size();
  plan.c.netns = options.netns ? options.netns.get() : -1;

  auto [status, child_status] = status_pair();
  plan.c.status = child_status.get();
  plan.c.lifeline = inits_lifeline();
  unsigned long flags = CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWUTS | (options.netns ? 0 : CLONE_NEWNET);
  detail::Spawned init = detail::spawn(plan.c, flags, runtime_init_main);
  const pid_t pid = init.pid;
  rt->init_ = pid;
  rt->cgroups_ = options.cgroups;
  rt->join_cgroups(pid);
  rt->pidfd_ = std::move(init.pidfd);
  child_status.reset();
  // A failure from here on ends the init with the runtime.
  first_message(status.get(), plain.hostname_, nullptr);

  // The namespaces are opened for each command (run) and each caller of
  // netns(): a host of thousands of guests keeps one descriptor per guest.
  if (!alive(rt->pidfd_.get())) {
    throw Error(IoError::custom(kyv_core::error::IoKind::Other,
                                fmt::format("guest {}: its init ended at the start", plain.hostname_)));
  }
  return rt;
}

Runtime::~Runtime() { stop(); }

pid_t Runtime::pid() const {
  std::lock_guard lk(mu_);
  return init_;
}

bool Runtime::running() const {
  std::lock_guard lk(mu_);
  // An init that died on its own (killed from outside) took the guest along.
  return init_ > 0 && alive(pidfd_.get());
}

Process Runtime::run(const Command& cmd) const {
  if (cmd.argv.empty()) throw Error::invalid("a command needs a program");
  Plan plan(guest_.root_, guest_.hostname_);
  plan.set_command(cmd);
  auto not_running = [&] {
    return Error(IoError::custom(kyv_core::error::IoKind::Other,
                                 fmt::format("guest {} is not running", guest_.hostname_)));
  };
  std::unique_lock lk(mu_);
  if (init_ <= 0) throw not_running();
  auto ns = [&](const char* kind) {
    UniqueFd f(::open(fmt::format("/proc/{}/ns/{}", init_, kind).c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) throw not_running();
    return f;
  };
  const UniqueFd ns_net = ns("net"), ns_uts = ns("uts"), ns_pid = ns("pid"), ns_mnt = ns("mnt");
  // The spawner reaps an init that died (killed from outside), and its
  // process id may then name another process: the namespaces opened are
  // the guest's only if the init was still there after the opens.
  if (!alive(pidfd_.get())) throw not_running();
  plan.c.join = true;
  plan.c.ns_net = ns_net.get();
  plan.c.ns_uts = ns_uts.get();
  plan.c.ns_pid = ns_pid.get();
  plan.c.ns_mnt = ns_mnt.get();
  std::vector<UniqueFd> procs;
  for (const auto& dir : cgroups_) {
    if (procs.size() == 2) break;
    UniqueFd fd(::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) continue;
    plan.c.cgroup_procs[procs.size()] = fd.get();
    procs.push_back(std::move(fd));
  }
  // The namespaces stay open while the helper starts; a stop waits for it.
  return launch(plan, cmd, guest_.hostname_, 0, joiner_main);
}

UniqueFd Runtime::netns() const {
  std::lock_guard lk(mu_);
  auto not_running = [&] {
    return Error(IoError::custom(kyv_core::error::IoKind::Other,
                                 fmt::format("guest {} is not running", guest_.hostname_)));
  };
  if (init_ <= 0) throw not_running();
  UniqueFd f(::open(fmt::format("/proc/{}/ns/net", init_).c_str(), O_RDONLY | O_CLOEXEC));
  // As for a command: the namespace is the guest's only if the init was
  // still there after the open.
  if (!f || !alive(pidfd_.get())) throw not_running();
  return f;
}

void Runtime::join_cgroups(pid_t pid) const {
  if (pid <= 0) return;
  const std::string text = std::to_string(pid);
  for (const auto& dir : cgroups_) {
    UniqueFd fd(::open((dir / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    // Usage figures are then only what the guest's processes show.
    if (fd) (void)!::write(fd.get(), text.data(), text.size());
  }
}

void Runtime::stop() {
  std::lock_guard lk(mu_);
  if (init_ <= 0) return;
  // The init's end ends the PID namespace: the kernel kills the rest.
  if (pidfd_) syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  wait_ended(pidfd_.get());
  init_ = -1;
  pidfd_.reset();
}

// ---------------------------------------------------------------- Process

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    init_ = std::move(o.init_);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    status_ = std::move(o.status_);
    lifeline_ = std::move(o.lifeline_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    pty_ = std::move(o.pty_);
    exit_code_ = o.exit_code_;
    gated_ = std::exchange(o.gated_, false);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (!init_) return;
  // The first process ends when its lifeline hangs up, and the kernel ends
  // the rest of the namespace with it.
  lifeline_.reset();
  wait_ended(init_.get());
  init_.reset();
}

void Process::signal(int sig) {
  // Through the pidfd, which never names another process once the command
  // has gone; safe beside a wait on another thread.
  if (!pidfd_) return;
  if (syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH) {
    throw_errno(fmt::format("signal {}", sig));
  }
}

void Process::resize(std::uint16_t width, std::uint16_t height) {
  if (!pty_) return;
  winsize ws{height, width, 0, 0};
  if (::ioctl(pty_.get(), TIOCSWINSZ, &ws) != 0) throw_errno("resize the terminal");
}

void Process::start() {
  if (!gated_) return;
  gated_ = false;
  Msg m{};
  m.tag = 'G';
  // A command already gone says so on the status socket.
  (void)!::send(status_.get(), &m, sizeof m, MSG_NOSIGNAL);
}

bool Process::read_status(bool block) {
  if (exit_code_) return true;
  for (;;) {
    Msg m{};
    ssize_t n = ::recv(status_.get(), &m, sizeof m, block ? 0 : MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      // The namespace went away without a word: the command was killed with it.
      exit_code_ = 128 + SIGKILL;
      return true;
    }
    if (m.tag == 'S') {
      exit_code_ = exit_code_of(m.value);
      return true;
    }
  }
}

std::optional<int> Process::try_wait() {
  read_status(false);
  return exit_code_;
}

int Process::wait() {
  read_status(true);
  return *exit_code_;
}

}  // namespace incusd_sim::guest
