#include "kyv_core/process.h"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "kyv_core/os.h"

namespace kyv_core::process {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

void init() { std::signal(SIGPIPE, SIG_IGN); }

void reset_signals_in_child() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
}

std::expected<Piped, int> spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>* env) {
  if (argv.empty()) return std::unexpected(EINVAL);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  fd::UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  fd::UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  os::Spawn s;
  s.argv = argv;
  s.env = env;
  s.out = out_w.get();
  s.err = err_w.get();
  Piped p;
  auto pid = os::spawn(s);
  if (!pid) return std::unexpected(pid.error());
  p.pid = *pid;
  p.out = std::move(out_r);
  p.err = std::move(err_r);
  return p;
}

// Runs a program with input from the null device, collecting its output.
std::expected<Finished, int> run_collected(const std::vector<std::string>& argv, const std::vector<std::string>* env) {
  auto started = spawn_piped(argv, env);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = started->pid;
  fd::UniqueFd out_r = std::move(started->out);
  fd::UniqueFd err_r = std::move(started->err);

  Finished f;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&f.out, &f.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  while (waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
  }
  return f;
}


}  // namespace kyv_core::process
