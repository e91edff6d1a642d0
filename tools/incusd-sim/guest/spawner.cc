#include "guest/spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "guest/child.h"
#include "kyv_core/error.h"

namespace incusd_sim::guest::detail {

namespace {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::fd::UniqueFd;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  IoError e = IoError::from_errno(err);
  e.text = fmt::format("{}: {}", what, e.text);
  throw Error(std::move(e));
}

// The descriptors of a Child, in the order they travel.
constexpr int kChildFds = 13;

template <class F>
void each_fd(Child& c, F&& f) {
  for (int& fd : c.stdio) f(fd);
  f(c.status);
  f(c.lifeline);
  f(c.output);
  f(c.ns_net);
  f(c.ns_uts);
  f(c.ns_pid);
  f(c.ns_mnt);
  f(c.netns);
  for (int& fd : c.cgroup_procs) f(fd);
}

struct Request {
  std::uint64_t size = 0;  // of the flattened Child that follows on the reply stream
  unsigned long flags = 0;
  // The spawner is a fork of this program: its code is where ours is.
  std::uintptr_t entry = 0;
  int nfds = 0;  // after the reply stream's own
};

struct Reply {
  int pid = -1;
  int err = 0;
};

constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(int) * (kChildFds + 1));

// How many descriptor slots the binds after the chroot use.
std::size_t slot_count(const Child& c) {
  std::size_t n = 0;
  for (std::size_t i = 0; c.post_ops && i < c.npost; ++i) {
    if (c.post_ops[i].kind == Op::BindFd && c.post_ops[i].fd >= 0) {
      n = std::max(n, static_cast<std::size_t>(c.post_ops[i].fd) + 1);
    }
  }
  return n;
}

// ---- the flat form: the Child first, then what it points to, every
// pointer an offset into the buffer plus one (zero for none).

class Flat {
 public:
  Flat() { buf_.resize(sizeof(Child)); }

  template <class T>
  T* str(const char* s, std::size_t n) {
    if (!s) return nullptr;
    std::size_t at = buf_.size();
    buf_.append(s, n);
    buf_.push_back('\0');
    return ref<T>(at);
  }
  const char* str(const char* s) { return s ? str<const char>(s, std::strlen(s)) : nullptr; }

  // A null-terminated array of strings.
  char* const* strings(char* const* v) {
    if (!v) return nullptr;
    std::size_t n = 0;
    while (v[n]) ++n;
    std::vector<char*> refs;
    refs.reserve(n + 1);
    for (std::size_t i = 0; i < n; ++i) refs.push_back(str<char>(v[i], std::strlen(v[i])));
    refs.push_back(nullptr);
    std::size_t at = room(refs.size() * sizeof(char*));
    std::memcpy(buf_.data() + at, refs.data(), refs.size() * sizeof(char*));
    return ref<char* const>(at);
  }

  const Op* ops(const Op* ops, std::size_t n) {
    if (!ops) return nullptr;
    std::vector<Op> copy(ops, ops + n);
    for (Op& op : copy) {
      op.src = str(op.src);
      op.dst = str(op.dst);
      op.data = str(op.data);
    }
    std::size_t at = room(n * sizeof(Op));
    std::memcpy(buf_.data() + at, copy.data(), n * sizeof(Op));
    return ref<const Op>(at);
  }

  int* ints(std::size_t n) {
    if (n == 0) return nullptr;
    return ref<int>(room(n * sizeof(int)));
  }

  std::string finish(const Child& c) {
    std::memcpy(buf_.data(), &c, sizeof c);
    return std::move(buf_);
  }

 private:
  template <class T>
  static T* ref(std::size_t at) {
    return reinterpret_cast<T*>(at + 1);
  }
  std::size_t room(std::size_t n) {
    buf_.resize((buf_.size() + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t));
    std::size_t at = buf_.size();
    buf_.resize(at + n);
    return at;
  }
  std::string buf_;
};

// In the spawner: the pointers of the Child at `base` made real again.
// False when one points outside the buffer.
bool relocate(char* base, std::size_t size) {
  bool ok = true;
  auto fix = [&](auto*& p, std::size_t bytes) {
    if (!p) return;
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) - 1;
    if (at >= size || bytes > size - at) {
      ok = false;
      p = nullptr;
      return;
    }
    p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(base + at);
  };
  auto fix_str = [&](const char*& s) {
    fix(s, 1);
    if (s && !std::memchr(s, 0, static_cast<std::size_t>(base + size - s))) {
      ok = false;
      s = nullptr;
    }
  };
  auto fix_strings = [&](char* const*& v) {
    fix(v, sizeof(char*));
    if (!v) return;
    for (auto* a = const_cast<char**>(v);; ++a) {
      if (static_cast<std::size_t>(reinterpret_cast<char*>(a + 1) - base) > size) {
        ok = false;
        v = nullptr;
        return;
      }
      if (!*a) return;
      const char* s = *a;
      fix_str(s);
      if (!s) {
        ok = false;
        return;
      }
      *a = const_cast<char*>(s);
    }
  };
  auto fix_ops = [&](const Op*& ops, std::size_t n) {
    if (n > size / sizeof(Op)) {
      ok = false;
      return;
    }
    fix(ops, n * sizeof(Op));
    if (!ops) return;
    for (auto* op = const_cast<Op*>(ops); op != ops + n; ++op) {
      fix_str(op->src);
      fix_str(op->dst);
      fix_str(op->data);
    }
  };
  if (size < sizeof(Child)) return false;
  Child& c = *reinterpret_cast<Child*>(base);
  fix_str(c.root);
  fix_str(c.hostname);
  fix_str(c.path);
  fix_str(c.cwd);
  fix_strings(c.argv);
  fix_strings(c.envp);
  fix_ops(c.ops, c.nops);
  fix_ops(c.post_ops, c.npost);
  const std::size_t nslots = ok ? slot_count(c) : 0;
  fix(c.slots, nslots * sizeof(int));
  if (nslots > 0 && !c.slots) ok = false;
  return ok;
}

// ---- the spawner's side: only system calls, on memory of its own (it may
// have been forked from a process with other threads).

bool read_exactly(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void reply(int fd, int pid, int err, int pidfd) {
  const Reply r{pid, err};
  send_with_fd(fd, &r, sizeof r, pidfd);
}

void serve_one(const Request& req, const int* fds, int nfds) {
  const int stream = fds[0];
  const std::size_t size = req.size;
  const std::size_t mapped = (size + 4095) / 4096 * 4096;
  void* mem = size > 0 && size <= (64U << 20)
                  ? ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                  : MAP_FAILED;
  if (mem == MAP_FAILED) {
    reply(stream, -1, ENOMEM, -1);
    return;
  }
  char* base = static_cast<char*>(mem);
  if (!read_exactly(stream, base, size)) {
    ::munmap(mem, mapped);
    return;
  }
  if (!relocate(base, size) || req.nfds != nfds - 1) {
    reply(stream, -1, EINVAL, -1);
    ::munmap(mem, mapped);
    return;
  }
  Child& c = *reinterpret_cast<Child*>(base);
  bool fds_ok = true;
  each_fd(c, [&](int& fd) {
    if (fd < 0) return;
    if (fd >= nfds - 1) {
      fds_ok = false;
      fd = -1;
      return;
    }
    fd = fds[fd + 1];
  });
  if (!fds_ok) {
    reply(stream, -1, EINVAL, -1);
    ::munmap(mem, mapped);
    return;
  }
  auto entry = reinterpret_cast<void (*)(const Child&)>(req.entry);
  pid_t pid = static_cast<pid_t>(syscall(SYS_clone, req.flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
  if (pid == 0) {
    entry(c);
    _exit(127);
  }
  if (pid < 0) {
    reply(stream, -1, errno, -1);
  } else {
    // Not yet reaped (that waits for the next SIGCHLD read), so the id
    // still names the child.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    reply(stream, pid, pidfd < 0 ? errno : 0, pidfd);
    if (pidfd >= 0) ::close(pidfd);
  }
  ::munmap(mem, mapped);
}

[[noreturn]] void spawner_main(int ctl) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::prctl(PR_SET_NAME, "sim-spawner", 0, 0, 0);
  // The control socket at 3, /dev/null below it, nothing of the
  // simulator's above.
  int high = ::fcntl(ctl, F_DUPFD, 3);
  int null = ::open("/dev/null", O_RDWR);
  if (high < 0 || null < 0) _exit(1);
  for (int i = 0; i < 3; ++i) ::dup2(null, i);
  if (high != 3 && ::dup2(high, 3) < 0) _exit(1);
  syscall(SYS_close_range, 4U, ~0U, 0U);
  ctl = 3;
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int sfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sfd < 0) _exit(1);
  pollfd pf[2] = {{ctl, POLLIN, 0}, {sfd, POLLIN, 0}};
  // Thousands of guests' inits are children here too, and a wait for any
  // child walks them all: a child is reaped by the id its notice names, and
  // as notices of children ending together merge into one, every child is
  // swept now and then.
  using Clock = std::chrono::steady_clock;
  constexpr auto kSweepEvery = std::chrono::milliseconds(100);
  Clock::time_point swept = Clock::now();
  bool unswept = false;
  for (;;) {
    int timeout = -1;
    if (unswept) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(kSweepEvery - (Clock::now() - swept));
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (timeout == 0) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      swept = Clock::now();
      unswept = false;
      continue;
    }
    if (::poll(pf, 2, timeout) < 0) {
      if (errno == EINTR) continue;
      _exit(1);
    }
    if (pf[1].revents) {
      signalfd_siginfo si;
      while (::read(sfd, &si, sizeof si) == sizeof si) {
        if (si.ssi_pid > 0) ::waitpid(static_cast<pid_t>(si.ssi_pid), nullptr, WNOHANG);
      }
      unswept = true;
    }
    if (!pf[0].revents) continue;
    Request req;
    iovec iov{&req, sizeof req};
    alignas(cmsghdr) char cbuf[kControlSpace];
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = ::recvmsg(ctl, &mh, MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The simulator has gone: what was cloned lives on until its lifeline
    // (held by the simulator) hangs up.
    if (n <= 0) _exit(0);
    int fds[kChildFds + 1];
    int nfds = 0;
    for (cmsghdr* h = CMSG_FIRSTHDR(&mh); h; h = CMSG_NXTHDR(&mh, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      int k = static_cast<int>((h->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      for (int i = 0; i < k && nfds < kChildFds + 1; ++i) {
        std::memcpy(&fds[nfds++], CMSG_DATA(h) + i * sizeof(int), sizeof(int));
      }
    }
    if (static_cast<std::size_t>(n) == sizeof req && nfds > 0 && !(mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      serve_one(req, fds, nfds);
    }
    for (int i = 0; i < nfds; ++i) ::close(fds[i]);
  }
}

// ---- the simulator's side

class Spawner {
 public:
  // Sends one request; the spawner is made again when it has gone.
  void send(const Request& req, const std::vector<int>& fds) {
    std::lock_guard lk(mu_);
    for (int attempt = 0;; ++attempt) {
      if (!ctl_) start();
      iovec iov{const_cast<Request*>(&req), sizeof req};
      alignas(cmsghdr) char cbuf[kControlSpace] = {};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = cbuf;
      mh.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* h = CMSG_FIRSTHDR(&mh);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
      ssize_t n = ::sendmsg(ctl_.get(), &mh, MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(sizeof req)) return;
      if (n < 0 && errno == EINTR) continue;
      int err = n < 0 ? errno : EPIPE;
      if ((err == EPIPE || err == ECONNRESET) && attempt == 0) {
        stop();
        continue;
      }
      throw_errno(err, "reach the guest spawner");
    }
  }

  void ensure_started() {
    std::lock_guard lk(mu_);
    if (!ctl_) start();
  }

 private:
  void start() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw_errno(errno, "socketpair");
    UniqueFd mine(sv[0]), theirs(sv[1]);
    pid_t pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (pid < 0) throw_errno(errno, "start the guest spawner");
    if (pid == 0) spawner_main(theirs.get());
    pid_ = pid;
    ctl_ = std::move(mine);
  }

  void stop() {
    ctl_.reset();
    if (pid_ > 0) {
      // Gone already (that is why it is being replaced): only its zombie is left.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }

  std::mutex mu_;
  UniqueFd ctl_;
  pid_t pid_ = -1;
};

// Never destroyed: guests may be started until the process ends, and the
// spawner ends with the process (its control socket hangs up).
Spawner& the_spawner() {
  static Spawner* s = new Spawner;
  return *s;
}

}  // namespace

void start_spawner() { the_spawner().ensure_started(); }

Spawned spawn(const Child& c, unsigned long flags, void (*entry)(const Child&)) {
  Flat flat;
  Child w = c;
  w.root = flat.str(c.root);
  w.hostname = flat.str<const char>(c.hostname, c.hostname_len);
  w.path = flat.str(c.path);
  w.cwd = flat.str(c.cwd);
  w.argv = flat.strings(c.argv);
  w.envp = flat.strings(c.envp);
  w.ops = flat.ops(c.ops, c.nops);
  w.post_ops = flat.ops(c.post_ops, c.npost);
  w.slots = flat.ints(slot_count(c));

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw_errno(errno, "socketpair");
  UniqueFd mine(sv[0]), theirs(sv[1]);
  std::vector<int> fds{theirs.get()};
  each_fd(w, [&](int& fd) {
    if (fd < 0) return;
    fds.push_back(fd);
    fd = static_cast<int>(fds.size()) - 2;
  });
  const std::string body = flat.finish(w);

  Request req;
  req.size = body.size();
  req.flags = flags;
  req.entry = reinterpret_cast<std::uintptr_t>(entry);
  req.nfds = static_cast<int>(fds.size()) - 1;
  the_spawner().send(req, fds);
  theirs.reset();

  for (std::size_t off = 0; off < body.size();) {
    ssize_t n = ::send(mine.get(), body.data() + off, body.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_errno(n < 0 ? errno : EPIPE, "send a guest's set-up to the spawner");
    off += static_cast<std::size_t>(n);
  }

  Reply r;
  iovec iov{&r, sizeof r};
  alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  ssize_t n;
  while ((n = ::recvmsg(mine.get(), &mh, MSG_CMSG_CLOEXEC | MSG_WAITALL)) < 0 && errno == EINTR) {
  }
  Spawned out;
  for (cmsghdr* h = CMSG_FIRSTHDR(&mh); n > 0 && h; h = CMSG_NXTHDR(&mh, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
      out.pidfd.reset(fd);
    }
  }
  if (n != static_cast<ssize_t>(sizeof r)) throw_errno(n < 0 ? errno : EPIPE, "hear from the guest spawner");
  if (r.pid < 0) throw_errno(r.err, "clone");
  out.pid = r.pid;
  if (!out.pidfd) throw_errno(r.err ? r.err : EBADF, "open the guest's pidfd");
  return out;
}

}  // namespace incusd_sim::guest::detail
