// A client websocket (RFC 6455) over an already connected stream: the
// opening handshake, masked frames out, text, binary, ping, pong and close
// frames in, fragmented messages reassembled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kyv_core/fd.h"

namespace kyv_core::client::websocket {

enum class MessageType { Text, Binary, Close };

struct Message {
  MessageType type = MessageType::Text;
  std::string data;              // Text (UTF-8) and Binary
  std::uint16_t close_code = 0;  // Close: 1005 when the peer gave none
  std::string close_reason;      // Close
};

inline constexpr std::size_t kMaxMessage = 64u << 20;
inline constexpr std::size_t kMaxFrame = 16u << 20;
// How long close() waits for the peer's close frame.
inline constexpr std::chrono::seconds kCloseWait{5};

// One reader and one writer may use a websocket at once from different
// threads: sends (and the pongs and close replies the reader makes) are
// serialised by a lock; reads keep their state to themselves.
class WebSocket {
 public:
  // Runs the opening handshake for the resource (path and query) with the
  // given Host. Any failure throws the WebSocket error whose text
  // describes it ("HTTP error: 403 Forbidden", ...) or the I/O error.
  static WebSocket connect(fd::UniqueFd socket, std::string_view host, std::string_view resource);

  WebSocket(WebSocket&&) noexcept = default;
  WebSocket& operator=(WebSocket&&) noexcept = default;
  ~WebSocket();

  // The next text, binary or close message. Pings are answered and pongs
  // skipped. A close from the peer is answered and returned; reading after
  // it fails. A read time limit that expires throws the I/O error (would
  // block / timed out) and leaves the stream intact: the next read carries
  // on where this one stopped. Protocol faults throw the WebSocket error.
  Message read_message();

  void send_text(std::string_view text);
  void send_binary(std::string_view data);
  void send_ping(std::string_view data = {});
  void send_pong(std::string_view data = {});
  // Sends a close frame (once); does not wait for the answer.
  void send_close(std::uint16_t code = 1000, std::string_view reason = {});
  // The close handshake: sends a close frame, then reads until the peer's
  // close or the end of the stream (at most kCloseWait between receives),
  // then shuts the socket down. Not to be
  // called while another thread is reading; from there use send_close and
  // let the reader see the peer's answer.
  void close(std::uint16_t code = 1000, std::string_view reason = {});

  int fd() const { return state_->socket.get(); }

 private:
  struct State {
    fd::UniqueFd socket;
    std::mutex write_mu;
    bool close_sent = false;  // under write_mu
    std::string in;           // received, not yet parsed
    std::size_t in_at = 0;    // where in `in` the unparsed bytes begin
    std::string fragments;    // a fragmented message so far
    int fragment_opcode = -1;
    bool close_received = false;
  };

  explicit WebSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
  void send_frame(int opcode, std::string_view payload);
  void send_frame_locked(int opcode, std::string_view payload);

  std::unique_ptr<State> state_;
};

}  // namespace kyv_core::client::websocket
