// The server side of a websocket (RFC 6455) on an upgraded connection:
// what incusd speaks on the websockets of a command.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/fd.h"

namespace incusd_sim::guest {

// The Sec-WebSocket-Accept value answering a Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);

// The 101 answer completing the handshake.
std::string websocket_handshake_response(std::string_view key);

// XORs a client's masking key over n bytes of payload in place, the first
// of them at `phase` (0-3) bytes into the key.
void apply_mask(char* p, std::size_t n, const unsigned char key[4], std::size_t phase = 0);

class WebSocket {
 public:
  enum class Type { Text, Binary, Close };
  struct Message {
    Type type;
    std::string data;
  };

  // Frames larger than this end the connection.
  static constexpr std::size_t kMaxMessage = 16 << 20;

  explicit WebSocket(kyv_core::fd::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next message. Pings are answered, pongs skipped; a close frame is
  // answered with a close frame (unless one was sent already) and given
  // as Close. Nothing when the connection broke or broke the protocol.
  std::optional<Message> read();

  // Reads on until a text message or a close frame, the payload of every
  // binary message going to `out` as it arrives, unmasked: what one read of
  // the connection brings, from however many frames, is written at once.
  // A write that fails sets `out` to -1; with -1 binary payloads are read
  // and dropped. Gives the text message or Close as read() does; nothing
  // when the connection broke or broke the protocol. It leaves the
  // connection between messages, so read() may follow.
  std::optional<Message> read_binary_to(int& out);

  // Each sends one unfragmented frame; false when the connection is gone.
  bool send_binary(std::string_view data) { return send(0x2, data); }
  // One binary frame of the next `n` bytes of a pipe that holds at least
  // that many, spliced to the socket without passing through here.
  bool send_binary_from_pipe(int pipe, std::size_t n);
  bool send_text(std::string_view data) { return send(0x1, data); }
  // A close frame with a status code (1000: normal closure); sent once.
  bool send_close(std::uint16_t code = 1000);

  bool close_sent() const;
  // Wakes a blocked read and makes every later call fail.
  void shutdown();
  int fd() const { return fd_.get(); }

 private:
  bool send(std::uint8_t opcode, std::string_view data);
  bool read_exact(char* buf, std::size_t n);

  kyv_core::fd::UniqueFd fd_;
  // Received, not yet parsed: frames are read many at a time, a large
  // payload straight into its message.
  std::string in_;
  std::size_t in_at_ = 0;
  // read_binary_to: the payload still to come of the data frame under way,
  // its mask and where in the mask it goes on; the message under way, a
  // text message's bytes so far, and the payload pieces not yet written.
  std::uint64_t rest_ = 0;
  unsigned char rest_mask_[4] = {};
  std::size_t rest_phase_ = 0;
  bool rest_fin_ = false;
  std::optional<Type> under_way_;
  std::uint64_t under_way_size_ = 0;
  std::string text_;
  mutable std::mutex write_mu_;
  bool close_sent_ = false;
};

}  // namespace incusd_sim::guest
