// Small socket steps shared by the incusd exchanges: time limits, full
// writes without SIGPIPE, receives that retry on interruption.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "kyv_core/error.h"

namespace kyv_core::client::socket {

using Duration = std::chrono::nanoseconds;

// Sets SO_RCVTIMEO (receive) or SO_SNDTIMEO (send). A zero duration means
// no limit; a positive one under a microsecond counts as one microsecond.
// Throws Io.
void set_receive_limit(int fd, Duration limit);
void set_send_limit(int fd, Duration limit);

// A unix socket's send buffer asked to hold `bytes`, so that a stream's two
// ends wait for each other less often; a TCP socket is left to the
// kernel's own sizing, which a fixed size would stop. Never fails.
void widen_local_send_buffer(int fd, int bytes);

// Writes every byte (MSG_NOSIGNAL), continuing partial writes and retrying
// interrupted ones. Throws the I/O error: "failed to write whole buffer"
// (WriteZero) when a write accepts nothing, else the system's error.
void write_all(int fd, std::string_view bytes);

// One receive into buf, retried when interrupted: the count, 0 at the
// peer's close. Throws the I/O error.
std::size_t receive(int fd, char* buf, std::size_t size);

// Whether an I/O error means a time limit expired.
bool is_timeout(const error::IoError& e);

// Cuts the exchanges of the clients that carry it (`Client::interrupt`):
// raising it shuts down every connection they have open, and every one
// they open later at once, so a request waiting on a stalled incusd fails
// instead of waiting out its limit.
class Interrupt {
 public:
  void raise();
  bool raised() const;

  // Registers one open connection for its lifetime; destroyed before the
  // descriptor closes, so a raise never reaches a reused descriptor.
  class Watch {
   public:
    Watch(Interrupt* interrupt, int fd);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    Interrupt* interrupt_;
    int fd_;
  };

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  std::vector<int> open_;
};

}  // namespace kyv_core::client::socket
