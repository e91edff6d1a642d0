// The server side of a websocket (RFC 6455) over an upgraded connection:
// masked client frames in, unmasked frames out, pings answered, the close
// handshake. Reads honour the connection's read time-out and a read that
// times out mid-frame resumes where it stopped. Frames go out through a
// pending buffer that `flush` drains as far as the connection takes, so a
// peer that stops reading stalls the buffer, never the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "kyv_server/server/http.h"

namespace kyv_server::server::websocket {

struct Settings {
  std::size_t max_message = 65536;
  std::size_t max_frame = 65536;
};

enum class Kind {
  Text,
  Binary,
  Ping,
  Pong,
  Close,     // from the peer; the answer is queued
  TimedOut,  // nothing whole within the read time-out
  Failed,    // connection lost, protocol violation, too large
};

struct Incoming {
  Kind kind = Kind::TimedOut;
  std::string data;              // Text, Binary, Ping, Pong
  std::uint16_t close_code = 0;  // Close: 1005 when the peer gave none
  std::string error;             // Failed
};

// The Sec-WebSocket-Accept value of a key.
std::string accept_value(std::string_view key);

class ServerSocket {
 public:
  explicit ServerSocket(http::Duplex& io, Settings settings = {}) : io_(io), settings_(settings) {}

  Incoming read();
  // Whether read() has a whole frame to give without waiting on the
  // connection: one already received, or bytes waiting in the stream above
  // its socket.
  bool buffered() const;

  // Queue a frame; nothing is written until `flush`. Frames after the
  // close frame are dropped.
  void send_text(std::string_view text);
  void send_binary(std::string_view data);
  void send_close(std::uint16_t code, std::string_view reason);

  // Writes pending frames until none is left (success), the connection
  // stops taking them (timed_out) or fails (that error).
  std::error_code flush();
  std::size_t pending() const { return out_.size() - out_at_; }
  bool close_sent() const { return close_sent_; }

 private:
  void queue(int opcode, std::string_view payload);
  // Fails the connection with a close frame of that code and reason; the
  // failure's text is `why`, else the reason.
  Incoming refuse(std::uint16_t code, std::string_view reason, std::string_view why = {});

  http::Duplex& io_;
  Settings settings_;
  std::string in_;
  std::size_t in_at_ = 0;
  std::string fragments_;
  int fragment_opcode_ = -1;
  bool failed_ = false;
  std::string out_;
  std::size_t out_at_ = 0;
  bool close_sent_ = false;
};

}  // namespace kyv_server::server::websocket
