#include "kyv_core/caller_watch.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace kyv_core::caller_watch {

namespace {

thread_local int watched = -1;

// The client's side is gone once it has closed: a hang-up, an error, or
// its end of stream (nothing more can come on a connection that carried
// one whole request).
constexpr short kGone = POLLRDHUP | POLLHUP | POLLERR;

int timeout_of(int fd, short events) {
  timeval tv{};
  socklen_t len = sizeof tv;
  const int opt = (events & POLLOUT) ? SO_SNDTIMEO : SO_RCVTIMEO;
  if (::getsockopt(fd, SOL_SOCKET, opt, &tv, &len) != 0) return -1;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return -1;
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

Scope::Scope(int client_fd) : previous_(watched) { watched = client_fd; }
Scope::~Scope() { watched = previous_; }

bool active() { return watched >= 0; }

bool gone() {
  if (watched < 0) return false;
  pollfd p{watched, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & kGone) != 0;
}

error::IoError went_away() { return error::IoError::custom(error::IoKind::ConnectionAborted, "the caller went away"); }

int wait(int fd, short events, int timeout_ms) {
  if (watched < 0) {
    pollfd p{fd, events, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc;
  }
  pollfd p[2] = {{fd, events, 0}, {watched, POLLRDHUP, 0}};
  for (;;) {
    int rc = ::poll(p, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return rc;
    if (rc > 0 && (p[1].revents & kGone) != 0) {
      errno = ECANCELED;
      return -1;
    }
    return rc == 0 ? 0 : 1;
  }
}

std::optional<error::IoError> before_io(int fd, short events) {
  if (watched < 0) return std::nullopt;
  const int rc = wait(fd, events, timeout_of(fd, events));
  if (rc > 0) return std::nullopt;
  if (rc == 0) return error::IoError::from_errno(EAGAIN);
  if (errno == ECANCELED) return went_away();
  // A descriptor poll cannot watch: let the I/O itself say what is wrong.
  return std::nullopt;
}

}  // namespace kyv_core::caller_watch
