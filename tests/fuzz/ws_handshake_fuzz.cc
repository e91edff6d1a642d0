// libFuzzer target for the readers of an answer's head before a stream
// changes hands: the client's websocket handshake (its "{accept}" replaced
// by the key the request asks for, so that answers get past the check) and
// the head of incusd's streamed answers. Any answer in any cut of reads is
// a websocket, a refusal or an error, never a crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "kyv_core/client/http.h"
#include "kyv_core/client/stream.h"
#include "kyv_core/client/websocket.h"
#include "kyv_core/error.h"
#include "support.h"

namespace {

namespace ws = kyv_core::client::websocket;
using kyv_core::error::Error;

class Scripted : public ws::Conn {
 public:
  explicit Scripted(std::string_view input) : input_(input), reads_(input_) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (!answered_) return 0;
    return reads_.next(buf, n);
  }
  void write_all(std::string_view bytes) override {
    if (answered_) return;
    answered_ = true;
    const std::string accept = kyv_fuzz::accept_for(bytes, ws::accept_key);
    for (std::size_t p; (p = input_.find("{accept}")) != std::string::npos;) input_.replace(p, 8, accept);
    reads_ = kyv_fuzz::Reads(input_);
  }
  int fd() const override { return -1; }

 private:
  std::string input_;
  kyv_fuzz::Reads reads_;
  bool answered_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kyv_fuzz::bytes_of(data, size);
  try {
    auto out = ws::WebSocket::handshake(std::make_unique<Scripted>(input), "incus", "/1.0/events",
                                        {{"Authorization", "Bearer x"}});
    if (auto* r = std::get_if<ws::Refused>(&out); r && r->body.size() > 65536) std::abort();
  } catch (const Error& e) {
    if (e.kind() != kyv_core::error::Kind::WebSocket) std::abort();
  }

  // incusd's streamed answer: the same bytes from a socket.
  if (input.size() > 100000) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  kyv_core::fd::UniqueFd mine(sv[0]), theirs(sv[1]);
  kyv_fuzz::send_and_end(theirs.get(), input);
  try {
    auto head = kyv_core::client::stream::read_head(mine.get());
    // The head and the bytes after it all came from the input.
    if (head.rest.size() >= input.size()) std::abort();
  } catch (const Error& e) {
    if (e.kind() != kyv_core::error::Kind::Protocol) std::abort();
  }
  return 0;
}
