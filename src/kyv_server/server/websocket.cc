#include "kyv_server/server/websocket.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "kyv_core/client/websocket.h"
#include "kyv_core/text.h"

namespace kyv_server::server::websocket {

namespace {

constexpr int kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
// One write's worth: a retried TLS write must not shrink, and the front of
// the buffer only grows behind it.
constexpr std::size_t kWriteChunk = 65536;

Incoming failed(std::string why) {
  Incoming in;
  in.kind = Kind::Failed;
  in.error = std::move(why);
  return in;
}

// The close code of a frame that breaks the protocol.
constexpr std::uint16_t kProtocolError = 1002;

}  // namespace

std::string accept_value(std::string_view key) { return kyv_core::client::websocket::accept_key(key); }

namespace {

// The head of the frame at the front of `b`: the length of its extended
// length field, its payload length and whether it is masked; nothing until
// those bytes are in.
struct FrameHead {
  std::size_t ext = 0;
  std::uint64_t len = 0;
  bool masked = false;
};

std::optional<FrameHead> frame_head(const unsigned char* b, std::size_t have) {
  if (have < 2) return std::nullopt;
  FrameHead h;
  h.len = b[1] & 0x7F;
  h.ext = h.len == 126 ? 2 : h.len == 127 ? 8 : 0;
  if (have < 2 + h.ext) return std::nullopt;
  if (h.ext == 2) h.len = (std::uint64_t{b[2]} << 8) | b[3];
  if (h.ext == 8) {
    h.len = 0;
    for (int i = 0; i < 8; ++i) h.len = (h.len << 8) | b[2 + i];
  }
  h.masked = (b[1] & 0x80) != 0;
  return h;
}

}  // namespace

Incoming ServerSocket::refuse(std::uint16_t code, std::string_view reason, std::string_view why) {
  failed_ = true;
  send_close(code, reason);
  return failed(std::string(why.empty() ? reason : why));
}

bool ServerSocket::buffered() const {
  if (io_.pending()) return true;
  const std::size_t have = in_.size() - in_at_;
  const auto* b = reinterpret_cast<const unsigned char*>(in_.data() + in_at_);
  auto h = frame_head(b, have);
  if (!h) return false;
  // A frame read() refuses from its head (reserved bits, unmasked, too
  // large) is also something to read.
  if ((b[0] & 0x70) || !h->masked || h->len > settings_.max_frame) return true;
  return have >= 2 + h->ext + 4 + h->len;
}

Incoming ServerSocket::read() {
  if (failed_) return failed("the connection is closed");
  for (;;) {
    const auto* b = reinterpret_cast<const unsigned char*>(in_.data() + in_at_);
    std::size_t have = in_.size() - in_at_;
    std::size_t header = 0;
    std::uint64_t len = 0;
    if (auto h = frame_head(b, have)) {
      len = h->len;
      // No extension is negotiated, so a reserved bit is a fault whatever
      // the frame: refused from its head, before its payload is waited on.
      if (b[0] & 0x70) {
        return refuse(kProtocolError, "reserved bits are non-zero");
      }
      if (!h->masked) {
        return refuse(kProtocolError, "received an unmasked frame from the client");
      }
      if (len > settings_.max_frame) {
        return refuse(1009, "frame too large");
      }
      if (have >= 2 + h->ext + 4 + len) header = 2 + h->ext + 4;
    }
    if (header == 0) {
      if (in_at_ > 0) {
        in_.erase(0, in_at_);
        in_at_ = 0;
      }
      char buf[16384];
      std::error_code ec;
      std::size_t n = io_.read(buf, sizeof buf, ec);
      if (ec) {
        if (ec == std::errc::timed_out || ec == std::errc::resource_unavailable_try_again) return Incoming{};
        failed_ = true;
        return failed(ec.message());
      }
      if (n == 0) {
        failed_ = true;
        return failed("connection reset without closing handshake");
      }
      in_.append(buf, n);
      continue;
    }

    bool fin = b[0] & 0x80;
    int opcode = b[0] & 0x0F;
    std::string payload(reinterpret_cast<const char*>(b) + header, static_cast<std::size_t>(len));
    const unsigned char* mask = b + header - 4;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    in_at_ += header + static_cast<std::size_t>(len);
    if (in_at_ == in_.size()) {
      in_.clear();
      in_at_ = 0;
    }
    bool control = opcode == kPing || opcode == kPong || opcode == kClose;
    if (control && (!fin || len > 125)) {
      return refuse(kProtocolError, "malformed control frame");
    }
    if (!control && opcode != kContinuation && opcode != kText && opcode != kBinary) {
      return refuse(kProtocolError, "unknown opcode");
    }
    if (opcode == kPing) {
      queue(kPong, payload);
      Incoming in;
      in.kind = Kind::Ping;
      in.data = std::move(payload);
      return in;
    }
    if (opcode == kPong) {
      Incoming in;
      in.kind = Kind::Pong;
      in.data = std::move(payload);
      return in;
    }
    if (opcode == kClose) {
      Incoming in;
      in.kind = Kind::Close;
      in.close_code = payload.size() >= 2 ? static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                                        static_cast<unsigned char>(payload[1]))
                                          : 1005;
      if (!close_sent_) {
        std::string reply = payload.size() >= 2 ? payload.substr(0, 2) : std::string();
        queue(kClose, reply);
        close_sent_ = true;
      }
      failed_ = true;  // nothing more is read after the close
      return in;
    }
    if (opcode == kContinuation) {
      if (fragment_opcode_ < 0) {
        return refuse(kProtocolError, "continuation frame without a start");
      }
    } else {
      if (fragment_opcode_ >= 0) {
        return refuse(kProtocolError, "expected a continuation frame");
      }
      fragment_opcode_ = opcode;
    }
    if (fragments_.size() + payload.size() > settings_.max_message) {
      return refuse(1009, "message too large");
    }
    fragments_ += payload;
    if (!fin) continue;
    Incoming in;
    in.kind = fragment_opcode_ == kText ? Kind::Text : Kind::Binary;
    in.data = std::move(fragments_);
    fragments_.clear();
    fragment_opcode_ = -1;
    if (in.kind == Kind::Text && !kyv_core::text::is_utf8(in.data)) {
      return refuse(1007, "invalid UTF-8", "invalid UTF-8 in a text message");
    }
    return in;
  }
}

void ServerSocket::queue(int opcode, std::string_view payload) {
  if (close_sent_) return;
  if (out_at_ > 0 && (out_at_ == out_.size() || out_at_ >= (1u << 20))) {
    out_.erase(0, out_at_);
    out_at_ = 0;
  }
  out_ += static_cast<char>(0x80 | opcode);
  std::size_t n = payload.size();
  if (n < 126) {
    out_ += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out_ += static_cast<char>(126);
    out_ += static_cast<char>(n >> 8);
    out_ += static_cast<char>(n & 0xFF);
  } else {
    out_ += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out_ += static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF);
    }
  }
  out_.append(payload);
}

void ServerSocket::send_text(std::string_view text) { queue(kText, text); }
void ServerSocket::send_binary(std::string_view data) { queue(kBinary, data); }

void ServerSocket::send_close(std::uint16_t code, std::string_view reason) {
  if (close_sent_) return;
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload.append(reason.substr(0, 123));
  queue(kClose, payload);
  close_sent_ = true;
}

std::error_code ServerSocket::flush() {
  while (out_at_ < out_.size()) {
    std::error_code ec;
    std::size_t n = io_.write(out_.data() + out_at_, std::min(out_.size() - out_at_, kWriteChunk), ec);
    if (ec) {
      if (ec == std::errc::resource_unavailable_try_again) return std::make_error_code(std::errc::timed_out);
      return ec;
    }
    out_at_ += n;
  }
  out_.clear();
  out_at_ = 0;
  return io_.flush();
}

}  // namespace kyv_server::server::websocket
