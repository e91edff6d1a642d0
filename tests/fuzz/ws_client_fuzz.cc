// libFuzzer target for the client's websocket reader (incusd's exec and
// event streams, a fleet agent's and the SSH remote end's sockets): after a
// handshake that succeeds, any frames in any cut of reads, with a time limit
// expiring once on the way, give messages or a WebSocket error, never a
// crash; a text message is UTF-8, and the stream stays readable after the
// time limit.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "kyv_core/client/websocket.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "support.h"

namespace {

namespace ws = kyv_core::client::websocket;
using kyv_core::error::Error;

// The 101 answer for the key the request carries, then the input's reads.
class Scripted : public ws::Conn {
 public:
  explicit Scripted(std::string_view input) : reads_(input) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (!answer_.empty()) {
      const std::size_t k = std::min(n, answer_.size());
      answer_.copy(buf, k);
      answer_.erase(0, k);
      return k;
    }
    if (!reads_.done() && ++count_ == 3) {
      throw Error::io(kyv_core::error::IoError::from_errno(EAGAIN));
    }
    return reads_.next(buf, n);
  }
  void write_all(std::string_view bytes) override {
    if (answered_) return;
    answered_ = true;
    answer_ = kyv_fuzz::accept_answer(bytes, ws::accept_key);
  }
  int fd() const override { return -1; }

 private:
  kyv_fuzz::Reads reads_;
  std::string answer_;
  bool answered_ = false;
  int count_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks how messages are read; the rest is the server's.
  const bool to_descriptor = data[0] & 1;
  auto out = ws::WebSocket::handshake(std::make_unique<Scripted>(kyv_fuzz::bytes_of(data + 1, size - 1)), "incus",
                                      "/1.0/events");
  ws::WebSocket socket = std::move(std::get<ws::WebSocket>(out));
  static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int timeouts = 0;
  for (int i = 0; i < 1000; ++i) {
    try {
      (void)socket.buffered();
      ws::Message m = to_descriptor ? socket.read_message_to(null) : socket.read_message();
      if (m.type == ws::MessageType::Text && !kyv_core::text::is_utf8(m.data)) std::abort();
      if (m.data.size() > ws::kMaxMessage) std::abort();
      if (m.type == ws::MessageType::Close) break;
    } catch (const Error& e) {
      if (e.kind() == kyv_core::error::Kind::WebSocket) break;
      // The time limit: at most once, and the read carries on.
      if (!e.get<kyv_core::error::Io>() || ++timeouts > 1) std::abort();
    }
  }
  return 0;
}
