// The server's websocket reader over a scripted connection: where a frame
// lies in what the reads give (alone, behind another frame, cut across
// reads) never changes what is made of it.
#include "kyv_server/server/websocket.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

namespace ws = kyv_server::server::websocket;

// Gives the reads it was handed, one each, then times out; keeps what is
// written.
class Scripted : public kyv_server::server::http::Duplex {
 public:
  explicit Scripted(std::vector<std::string> reads) : reads_(reads.begin(), reads.end()) {}
  std::size_t read(char* data, std::size_t n, std::error_code& ec) override {
    if (reads_.empty()) {
      ec = std::make_error_code(std::errc::timed_out);
      return 0;
    }
    std::string& r = reads_.front();
    const std::size_t k = std::min(n, r.size());
    r.copy(data, k);
    r.erase(0, k);
    if (r.empty()) reads_.pop_front();
    return k;
  }
  std::size_t write(const char* data, std::size_t n, std::error_code&) override {
    written.append(data, n);
    return n;
  }
  std::error_code flush() override { return {}; }
  std::error_code set_read_timeout(std::optional<std::chrono::milliseconds>) override { return {}; }

  std::string written;

 private:
  std::deque<std::string> reads_;
};

// A masked client frame of a short payload with the given first byte.
std::string frame(unsigned char first, std::string_view payload) {
  const unsigned char mask[4] = {0x01, 0x02, 0x03, 0x04};
  std::string f;
  f += static_cast<char>(first);
  f += static_cast<char>(0x80 | payload.size());
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i & 3]);
  return f;
}

enum class Where { First, AfterAnother, Split };

TEST(ServerWebSocket, ReservedBitsAreRefusedWhereverTheFrameLies) {
  struct Bit {
    const char* name;
    unsigned char bit;
  };
  const Bit bits[] = {{"rsv1", 0x40}, {"rsv2", 0x20}, {"rsv3", 0x10}, {"none", 0x00}};
  const Where wheres[] = {Where::First, Where::AfterAnother, Where::Split};
  for (const Bit& b : bits) {
    for (Where where : wheres) {
      SCOPED_TRACE(testing::Message() << b.name << " at " << static_cast<int>(where));
      const std::string f = frame(0x81 | b.bit, "hello");
      std::vector<std::string> reads;
      switch (where) {
        case Where::First: reads = {f}; break;
        case Where::AfterAnother: reads = {frame(0x81, "a") + f}; break;
        case Where::Split: reads = {f.substr(0, 1), f.substr(1, 3), f.substr(4)}; break;
      }
      Scripted io(reads);
      ws::ServerSocket s(io);
      if (where == Where::AfterAnother) {
        ws::Incoming a = s.read();
        ASSERT_EQ(a.kind, ws::Kind::Text);
        EXPECT_EQ(a.data, "a");
      }
      ws::Incoming in = s.read();
      ASSERT_EQ(s.flush(), std::error_code());
      if (b.bit == 0) {
        EXPECT_EQ(in.kind, ws::Kind::Text);
        EXPECT_EQ(in.data, "hello");
        EXPECT_EQ(io.written, "");
        continue;
      }
      EXPECT_EQ(in.kind, ws::Kind::Failed);
      EXPECT_EQ(in.error, "reserved bits are non-zero");
      // A close frame of 1002 with the reason, and nothing read after it.
      EXPECT_EQ(io.written, std::string("\x88\x1c\x03\xea", 4) + "reserved bits are non-zero");
      EXPECT_EQ(s.read().kind, ws::Kind::Failed);
    }
  }
}

TEST(ServerWebSocket, ProtocolFaultsCloseWithTheirCodes) {
  struct Case {
    std::string frames;
    std::string error;
    std::uint16_t code;
  };
  std::string unmasked = frame(0x81, "x");
  unmasked[1] = static_cast<char>(unmasked[1] & 0x7F);
  const Case cases[] = {
      {unmasked, "received an unmasked frame from the client", 1002},
      {frame(0x09, "x"), "malformed control frame", 1002},
      {frame(0x83, "x"), "unknown opcode", 1002},
      {frame(0x80, "x"), "continuation frame without a start", 1002},
      {frame(0x01, "x") + frame(0x81, "y"), "expected a continuation frame", 1002},
      {frame(0x81, "\xff"), "invalid UTF-8 in a text message", 1007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Scripted io({c.frames});
    ws::ServerSocket s(io);
    ws::Incoming in = s.read();
    ASSERT_EQ(s.flush(), std::error_code());
    EXPECT_EQ(in.kind, ws::Kind::Failed);
    EXPECT_EQ(in.error, c.error);
    ASSERT_GE(io.written.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(io.written[0]), 0x88);
    EXPECT_EQ((static_cast<unsigned char>(io.written[2]) << 8) | static_cast<unsigned char>(io.written[3]), c.code);
  }
}

}  // namespace
