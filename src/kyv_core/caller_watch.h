// The client a call is run for, watched at every wait of the call's own
// network I/O: a tool that waits on a peer (an object store, a webhook, a
// forge) while the client that asked for it has closed its connection ends
// at that wait with "the caller went away", instead of running out its
// time for nobody. Only the thread that serves the call watches; work it
// hands to threads of its own is not the call's and goes on.
#pragma once

#include <optional>

#include "kyv_core/error.h"

namespace kyv_core::caller_watch {

// While alive, this thread's waits also watch `client_fd` (the socket of
// the connection the call came on); -1 watches nothing. Scopes nest: the
// inner one holds until it ends.
class Scope {
 public:
  explicit Scope(int client_fd);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  int previous_;
};

// Whether this thread watches a client at all.
bool active();
// Whether the watched client has closed its side (asked now, no wait).
bool gone();
// The error a wait ends with when the client has gone.
error::IoError went_away();

// Before a blocking read (POLLIN) or write (POLLOUT) of `fd`: waits for it
// within the socket's own time-out for that direction, watching the
// client. Nothing when the I/O may go ahead; the client's going, or the
// time-out (as the I/O itself would report it), otherwise. Without a
// watched client it returns at once.
std::optional<error::IoError> before_io(int fd, short events);

// As poll(2) on `fd` for `events` for at most `timeout_ms` (negative: no
// limit), watching the client: 1 ready, 0 timed out, -1 with errno set,
// ECANCELED when the client went.
int wait(int fd, short events, int timeout_ms);

}  // namespace kyv_core::caller_watch
