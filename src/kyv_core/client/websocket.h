// A client websocket (RFC 6455) over an already connected stream: the
// opening handshake, masked frames out, text, binary, ping, pong and close
// frames in, fragmented messages reassembled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyv_core/fd.h"

namespace kyv_core::client::websocket {

// The Sec-WebSocket-Accept value a server answers for the client's key.
std::string accept_key(std::string_view key);

// XORs a frame's 4-byte masking key over `bytes` where they lie, the first
// of them being byte `at` of the payload, so that a payload may be masked
// in pieces.
void apply_mask(std::span<char> bytes, const unsigned char key[4], std::size_t at = 0);

enum class MessageType { Text, Binary, Close };

struct Message {
  MessageType type = MessageType::Text;
  std::string data;              // Text (UTF-8) and Binary
  std::uint16_t close_code = 0;  // Close: 1005 when the peer gave none
  std::string close_reason;      // Close
};

// The stream under a client websocket: a socket, or TLS over one. Reads
// and writes throw the shared I/O error; a read time limit that expires is
// the would-block / timed-out I/O error.
class Conn {
 public:
  virtual ~Conn() = default;
  // Bytes read, 0 at the end of the stream.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  virtual void write_all(std::string_view bytes) = 0;
  // The pieces in order, as one write where the stream can (the default
  // writes them one by one).
  virtual void write_all(std::span<const std::string_view> pieces);
  virtual void flush() {}
  // The read time-out of the socket beneath; none waits without limit, zero
  // is refused ("cannot set a 0 duration timeout").
  virtual void set_timeout(std::optional<std::chrono::nanoseconds> d);
  // The socket beneath.
  virtual int fd() const = 0;
  // Bytes a read gives without the socket turning readable (TLS records
  // already taken in).
  virtual bool pending() const { return false; }
  // Stops both directions (the socket beneath).
  virtual void shutdown();
  // Whether the bytes read are the socket's own (no layer such as TLS in
  // between), so that they may be moved from it without being read here.
  virtual bool plain() const { return false; }
};

// A plain connected socket as a Conn.
class FdConn : public Conn {
 public:
  explicit FdConn(fd::UniqueFd fd) : fd_(std::move(fd)) {}
  std::size_t read(char* buf, std::size_t n) override;
  void write_all(std::string_view bytes) override;
  void write_all(std::span<const std::string_view> pieces) override;
  int fd() const override { return fd_.get(); }
  bool plain() const override { return true; }

 private:
  fd::UniqueFd fd_;
};

// A handshake answered with another status than 101: the status and the
// body the server gave (at most 64 KiB).
struct Refused {
  std::uint16_t status = 0;
  std::string reason;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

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
  // The same over any stream, with extra request headers; a refusal over
  // HTTP is handed back. Other failures throw as above.
  static std::variant<WebSocket, Refused> handshake(std::unique_ptr<Conn> conn, std::string_view host,
                                                    std::string_view resource, const Headers& extra = {});
  // The same in two steps, so that several handshakes can be under way at
  // once: the request sent, then the answer read. A failure throws as
  // above from the step that meets it.
  struct Opening {
    std::unique_ptr<Conn> conn;
    std::string key;
  };
  static Opening send_handshake(std::unique_ptr<Conn> conn, std::string_view host, std::string_view resource,
                                const Headers& extra = {});
  static std::variant<WebSocket, Refused> finish_handshake(Opening opening);
  // connect in the same two steps.
  static Opening send_connect(fd::UniqueFd socket, std::string_view host, std::string_view resource);
  static WebSocket finish_connect(Opening opening);

  WebSocket(WebSocket&&) noexcept = default;
  WebSocket& operator=(WebSocket&&) noexcept = default;
  ~WebSocket();

  // The next text, binary or close message. Pings are answered and pongs
  // skipped. A close from the peer is answered and returned; reading after
  // it fails. A read time limit that expires throws the I/O error (would
  // block / timed out) and leaves the stream intact: the next read carries
  // on where this one stopped. Protocol faults throw the WebSocket error.
  Message read_message();
  // As read_message, except that a binary message's payload goes to the
  // descriptor `out` as it arrives, and the Message given back has no
  // data. From a plain socket into a pipe a large payload is moved by the
  // kernel without passing through this process. `out_mu`, when given, is
  // held while a payload is written, so that two readers writing to the
  // same place never mix their messages. A payload that cannot be written
  // (a pipe nobody reads) is read and dropped; the next one is tried
  // again. A time limit that expires mid-payload throws as read_message
  // does; the next read_message_to carries on with the rest (read_message
  // drops it).
  Message read_message_to(int out, std::mutex* out_mu = nullptr);
  // Whether read_message has a whole frame without waiting on the socket:
  // one received already, or bytes waiting in the stream above the socket.
  // A reader that polls the socket beside other descriptors asks first.
  bool buffered() const;

  void send_text(std::string_view text);
  void send_binary(std::string_view data);
  // One binary frame each, written to the stream together.
  void send_binaries(std::span<const std::string_view> payloads);
  // The same for payloads the caller gives up: they are masked where they
  // lie (and left so) instead of being copied, and written with their
  // frame heads in one go.
  void send_binaries_in_place(std::span<std::string> payloads);
  // Room a caller leaves in front of a payload for its frame head.
  static constexpr std::size_t kHeadRoom = 14;
  // One binary frame for each payload, masked where it lies (and left so).
  // The kHeadRoom bytes before each payload are the caller's and take its
  // frame head, so that the frames go out in one write without a copy.
  void send_binaries_in_room(std::span<const std::span<char>> payloads);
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

  int fd() const { return state_->conn->fd(); }
  Conn& conn() { return *state_->conn; }

 private:
  struct State {
    std::unique_ptr<Conn> conn;
    std::mutex write_mu;
    bool close_sent = false;  // under write_mu
    std::string in;           // received, not yet parsed
    std::size_t in_at = 0;    // where in `in` the unparsed bytes begin
    std::string fragments;    // a fragmented message so far
    int fragment_opcode = -1;
    bool close_received = false;
    // A payload being read straight into its message, the whole of one
    // unfragmented data frame: what has come of it so far.
    std::string direct;
    std::size_t direct_got = 0;
    int direct_opcode = -1;  // -1: none under way
    // Whether the last data frame was large, so that the next read of an
    // empty buffer asks for no more than a frame head: the payload behind
    // it is then read straight into place (or moved to its descriptor).
    bool large_last = false;
    // What is left of a payload read_message_to is moving, and whether its
    // descriptor still takes it.
    std::size_t sink_rest = 0;
    bool sink_ok = true;
    // Under write_mu: frames on their way out, and frame masks not yet used.
    std::string out;
    unsigned char masks[256];
    std::size_t mask_at = sizeof masks;
  };

  explicit WebSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
  void send_frame(int opcode, std::string_view payload);
  void send_frame_locked(int opcode, std::string_view payload);
  void append_frame_locked(int opcode, std::string_view payload);
  void flush_frames_locked();
  const unsigned char* next_mask_locked();
  void fill_buffer(std::size_t want);
  void move_payload(int out);

  std::unique_ptr<State> state_;
};

}  // namespace kyv_core::client::websocket
