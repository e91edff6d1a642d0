// Websocket messages of many small fragments, and one large frame arriving
// in small reads, on the server's reader and on the client's.
#include <deque>
#include <memory>
#include <string>

#include "kyv_core/client/websocket.h"
#include "kyv_core/error.h"
#include "fuzz/support.h"
#include "kyv_server/server/websocket.h"
#include "scaling.h"

namespace {

using kyv_scaling::expect_linear;

std::string frame(unsigned char first, std::string_view payload, bool masked) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  const char bit = masked ? '\x80' : '\0';
  if (n < 126) {
    f += static_cast<char>(bit | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(bit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(bit | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((static_cast<std::uint64_t>(n) >> s) & 0xFF);
  }
  if (masked) f += std::string(4, '\0');  // a zero mask leaves the payload as it is
  f += payload;
  return f;
}

// A text message of `n` bytes in fragments of 16.
std::string fragments(std::size_t n, bool masked) {
  std::string out;
  const std::string piece(16, 'a');
  for (std::size_t at = 0; at < n; at += piece.size()) {
    const unsigned char op = at == 0 ? 0x01 : 0x00;
    out += frame(at + piece.size() >= n ? (0x80 | op) : op, piece, masked);
  }
  return out;
}

// One text frame of `n` bytes.
std::string one_frame(std::size_t n, bool masked) { return frame(0x81, std::string(n, 'b'), masked); }

class ServerPipe : public kyv_server::server::http::Duplex {
 public:
  ServerPipe(const std::string& bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  std::size_t read(char* data, std::size_t n, std::error_code&) override {
    const std::size_t k = std::min({n, piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, k, data);
    at_ += k;
    return k;
  }
  std::size_t write(const char*, std::size_t n, std::error_code&) override { return n; }
  std::error_code flush() override { return {}; }
  std::error_code set_read_timeout(std::optional<std::chrono::milliseconds>) override { return {}; }

 private:
  const std::string& bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

void server_reads(const std::string& bytes, std::size_t piece) {
  ServerPipe io(bytes, piece);
  kyv_server::server::websocket::Settings s;
  s.max_message = s.max_frame = 64u << 20;
  kyv_server::server::websocket::ServerSocket socket(io, s);
  auto in = socket.read();
  ASSERT_EQ(in.kind, kyv_server::server::websocket::Kind::Text) << in.error;
}

TEST(WebSocketScaling, ServerMessagesGrowLinearly) {
  expect_linear([](std::size_t n) { return fragments(n, true); },
                [](const std::string& b) { server_reads(b, 16384); });
  expect_linear([](std::size_t n) { return one_frame(n, true); },
                [](const std::string& b) { server_reads(b, 1500); });
}

namespace cws = kyv_core::client::websocket;

// The handshake's answer, then the bytes.
class ClientPipe : public cws::Conn {
 public:
  ClientPipe(const std::string& bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (!answer_.empty()) {
      const std::size_t k = std::min(n, answer_.size());
      answer_.copy(buf, k);
      answer_.erase(0, k);
      return k;
    }
    const std::size_t k = std::min({n, piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  void write_all(std::string_view bytes) override {
    if (done_) return;
    done_ = true;
    answer_ = kyv_fuzz::accept_answer(bytes, cws::accept_key);
  }
  int fd() const override { return -1; }

 private:
  const std::string& bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
  std::string answer_;
  bool done_ = false;
};

void client_reads(const std::string& bytes, std::size_t piece) {
  auto out = cws::WebSocket::handshake(std::make_unique<ClientPipe>(bytes, piece), "incus", "/x");
  auto& ws = std::get<cws::WebSocket>(out);
  EXPECT_EQ(ws.read_message().type, cws::MessageType::Text);
}

TEST(WebSocketScaling, ClientMessagesGrowLinearly) {
  expect_linear([](std::size_t n) { return fragments(n, false); },
                [](const std::string& b) { client_reads(b, 16384); });
  expect_linear([](std::size_t n) { return one_frame(n, false); },
                [](const std::string& b) { client_reads(b, 1500); });
}

// An answer head that never ends, in reads of 4 KiB and of one byte: the
// handshake refuses it at its limit, whatever follows.
TEST(WebSocketScaling, HandshakeHeadsGrowLinearly) {
  auto endless = [](std::size_t n) { return "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(n, 'x'); };
  for (std::size_t piece : {std::size_t{4096}, std::size_t{1}}) {
    expect_linear(endless, [piece](const std::string& b) {
      class Raw : public ClientPipe {
       public:
        using ClientPipe::ClientPipe;
        void write_all(std::string_view) override {}
      };
      EXPECT_THROW((void)cws::WebSocket::handshake(std::make_unique<Raw>(b, piece), "incus", "/x"),
                   kyv_core::error::Error);
    });
  }
}

}  // namespace
