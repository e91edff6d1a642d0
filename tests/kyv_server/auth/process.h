// Runs a function in forked children released at the same moment.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace kyv_server::auth::test {

// `f(i)` in `n` children started together; their exit codes in order.
inline std::vector<int> in_processes(int n, const std::function<int(int)>& f) {
  int go[2];
  if (::pipe(go) != 0) return {};
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      int rc = 98;
      try {
        rc = f(i);
      } catch (...) {
        rc = 99;
      }
      ::_exit(rc);
    }
    pids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file releases every child at once
  std::vector<int> codes;
  for (pid_t p : pids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    codes.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  }
  return codes;
}

}  // namespace kyv_server::auth::test
