// Small socket steps shared by the incusd exchanges: time limits, full
// writes without SIGPIPE, receives that retry on interruption.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "kyv_core/error.h"

namespace kyv_core::client::socket {

using Duration = std::chrono::nanoseconds;

// Sets SO_RCVTIMEO (receive) or SO_SNDTIMEO (send). A zero duration means
// no limit; a positive one under a microsecond counts as one microsecond.
// Throws Io.
void set_receive_limit(int fd, Duration limit);
void set_send_limit(int fd, Duration limit);

// Writes every byte (MSG_NOSIGNAL), continuing partial writes and retrying
// interrupted ones. Throws the I/O error: "failed to write whole buffer"
// (WriteZero) when a write accepts nothing, else the system's error.
void write_all(int fd, std::string_view bytes);

// One receive into buf, retried when interrupted: the count, 0 at the
// peer's close. Throws the I/O error.
std::size_t receive(int fd, char* buf, std::size_t size);

// Whether an I/O error means a time limit expired.
bool is_timeout(const error::IoError& e);

}  // namespace kyv_core::client::socket
