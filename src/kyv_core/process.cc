#include "kyv_core/process.h"

#include <csignal>

namespace kyv_core::process {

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

}  // namespace kyv_core::process
