// libFuzzer target for the server's websocket reader (terminal and SSH
// sessions, the MCP stream): any bytes from a client, in any cut of reads,
// give messages, a close or a failure, never a crash; the frames written
// back are well formed, a failure after a reserved bit or another fault of
// the protocol closes with 1002, and nothing is read after a failure.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "kyv_core/text.h"
#include "kyv_server/server/websocket.h"
#include "support.h"

namespace {

namespace ws = kyv_server::server::websocket;

class Scripted : public kyv_server::server::http::Duplex {
 public:
  explicit Scripted(std::string_view input) : reads_(input) {}
  std::size_t read(char* data, std::size_t n, std::error_code& ec) override {
    if (reads_.done()) {
      // A pause first, then the end: a reader must take both.
      if (!paused_) {
        paused_ = true;
        ec = std::make_error_code(std::errc::timed_out);
      }
      return 0;
    }
    return reads_.next(data, n);
  }
  std::size_t write(const char* data, std::size_t n, std::error_code&) override {
    written.append(data, n);
    return n;
  }
  std::error_code flush() override { return {}; }
  std::error_code set_read_timeout(std::optional<std::chrono::milliseconds>) override { return {}; }

  std::string written;

 private:
  kyv_fuzz::Reads reads_;
  bool paused_ = false;
};

// Every frame the server wrote is unmasked, whole, and a close frame comes
// last; the code of that close.
int check_written(std::string_view w) {
  int close = -1;
  while (!w.empty()) {
    if (close >= 0) std::abort();  // nothing after the close
    if (w.size() < 2) std::abort();
    const auto* b = reinterpret_cast<const unsigned char*>(w.data());
    if (b[1] & 0x80) std::abort();
    std::size_t head = 2;
    std::uint64_t len = b[1] & 0x7F;
    if (len == 126) head = 4;
    if (len == 127) head = 10;
    if (w.size() < head) std::abort();
    if (len == 126) len = (std::uint64_t{b[2]} << 8) | b[3];
    if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    }
    if (w.size() - head < len) std::abort();
    if ((b[0] & 0x0F) == 0x8) close = len >= 2 ? (b[head] << 8) | b[head + 1] : 0;
    w.remove_prefix(head + static_cast<std::size_t>(len));
  }
  return close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scripted io(kyv_fuzz::bytes_of(data, size));
  ws::Settings settings;
  settings.max_message = 4096;
  settings.max_frame = 2048;
  ws::ServerSocket s(io, settings);
  std::string failure;
  for (int i = 0; i < 1000; ++i) {
    (void)s.buffered();
    ws::Incoming in = s.read();
    if (in.kind == ws::Kind::Text && !kyv_core::text::is_utf8(in.data)) std::abort();
    if ((in.kind == ws::Kind::Text || in.kind == ws::Kind::Binary) && in.data.size() > settings.max_message) {
      std::abort();
    }
    if (in.kind == ws::Kind::TimedOut) continue;
    if (in.kind == ws::Kind::Failed || in.kind == ws::Kind::Close) {
      if (s.read().kind != ws::Kind::Failed) std::abort();
      if (in.kind == ws::Kind::Failed) failure = in.error;
      break;
    }
  }
  if (s.flush()) std::abort();
  const int code = check_written(io.written);
  if (failure == "reserved bits are non-zero" && code != 1002) std::abort();
  return 0;
}
