#include "kyv_core/client/socket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace kyv_core::client::socket {

namespace {

void set_limit(int fd, int option, Duration limit) {
  using namespace std::chrono;
  timeval tv{};
  if (limit > Duration::zero()) {
    auto us = duration_cast<microseconds>(limit).count();
    if (us == 0) us = 1;
    tv.tv_sec = static_cast<time_t>(us / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    throw error::Error::last_os_error();
  }
}

}  // namespace

void set_receive_limit(int fd, Duration limit) { set_limit(fd, SO_RCVTIMEO, limit); }
void set_send_limit(int fd, Duration limit) { set_limit(fd, SO_SNDTIMEO, limit); }

void widen_local_send_buffer(int fd, int bytes) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) return;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw error::Error::last_os_error();
    }
    if (n == 0) {
      throw error::Error(
          error::IoError::custom(error::IoKind::WriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t receive(int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw error::Error::last_os_error();
  }
}

bool is_timeout(const error::IoError& e) {
  return e.kind == error::IoKind::WouldBlock || e.kind == error::IoKind::TimedOut;
}

void Interrupt::raise() {
  std::lock_guard l(mu_);
  raised_ = true;
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

bool Interrupt::raised() const {
  std::lock_guard l(mu_);
  return raised_;
}

Interrupt::Watch::Watch(Interrupt* interrupt, int fd) : interrupt_(interrupt), fd_(fd) {
  if (!interrupt_) return;
  std::lock_guard l(interrupt_->mu_);
  interrupt_->open_.push_back(fd_);
  if (interrupt_->raised_) ::shutdown(fd_, SHUT_RDWR);
}

Interrupt::Watch::~Watch() {
  if (!interrupt_) return;
  std::lock_guard l(interrupt_->mu_);
  std::erase(interrupt_->open_, fd_);
}

}  // namespace kyv_core::client::socket
