// The daemon's long-lived threads are kyv_core's owned threads, stopped and
// joined with a bounded wait; and the exit a stop takes when one of them is
// still running.
#pragma once

#include "kyv_core/threads.h"

namespace kyv_daemon::daemon {

// A class of its own (not an alias), so that headers may declare it ahead.
class OwnedThread : public kyv_core::threads::OwnedThread {
 public:
  using kyv_core::threads::OwnedThread::OwnedThread;
};

// Ends the process at once with `status`, after flushing the standard
// streams: for a shutdown that found a thread still running, so no static
// destructor runs beside it.
[[noreturn]] void exit_now(int status);

}  // namespace kyv_daemon::daemon
