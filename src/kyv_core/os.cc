#include "kyv_core/os.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

extern char** environ;

namespace kyv_core::os {

std::expected<std::string, int> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    const std::size_t room = limit == kNoLimit ? sizeof buf : std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::unexpected(EFBIG);
  }
}

std::expected<std::string, int> try_read_file(const std::filesystem::path& path, int flags, std::size_t limit) {
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!f) return std::unexpected(errno);
  return read_all(f.get(), limit);
}

std::string read_file(const std::filesystem::path& path, int flags) {
  auto got = try_read_file(path, flags);
  if (!got) throw error::Error::io(error::IoError::from_errno(got.error()));
  return std::move(*got);
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path, int flags) {
  auto got = try_read_file(path, flags);
  if (!got && got.error() == ENOENT) return std::nullopt;
  if (!got) throw error::Error::io(error::IoError::from_errno(got.error()));
  return std::move(*got);
}

std::expected<pid_t, int> spawn(const Spawn& s) {
  if (s.argv.empty()) return std::unexpected(EINVAL);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int std_fds[3] = {s.in, s.out, s.err};
  for (int target = 0; target < 3; ++target) {
    const int from = std_fds[target];
    if (from == kNullDevice) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (from != kInherit) {
      posix_spawn_file_actions_adddup2(&actions, from, target);
    }
  }
  if (s.close_others) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (s.cwd) posix_spawn_file_actions_addchdir_np(&actions, s.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (s.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  for (const auto& a : s.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (s.env) {
    for (const auto& e : *s.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), s.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string openssl_error(std::string_view if_none) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(if_none);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string openssl_reason(std::string_view if_none) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? std::string(reason) : std::string(if_none);
}

}  // namespace kyv_core::os
