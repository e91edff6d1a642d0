#include "kyv_daemon/owned_thread.h"

#include <unistd.h>

#include <cstdio>

namespace kyv_daemon::daemon {

void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace kyv_daemon::daemon
