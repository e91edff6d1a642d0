// One HTTP/1.1 request relayed to a TCP port inside an instance, and the
// app's answer turned into the daemon's: a streamed response, or a
// websocket upgrade whose bytes are then relayed both ways. The platform's
// own credentials never reach the app.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/fd.h"
#include "kyv_server/server/caps.h"
#include "kyv_server/server/http.h"
#include "kyv_server/server/listen.h"

namespace kyv_daemon::daemon::forwarder {

namespace http = kyv_server::server::http;

// Bytes read past a response head, then the socket.
class Prefixed {
 public:
  Prefixed(std::string buffered, kyv_core::fd::UniqueFd fd) : buf_(std::move(buffered)), fd_(std::move(fd)) {}
  // As read(2): bytes, 0 at the end, or the error.
  std::size_t read(char* data, std::size_t n, std::error_code& ec);
  bool has_buffered() const { return pos_ < buf_.size(); }
  int fd() const { return fd_.get(); }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  kyv_core::fd::UniqueFd fd_;
};

// One line of the stream, trimmed; an end before its line feed or a line
// over 4,096 bytes is an error.
std::expected<std::string, std::error_code> read_line(Prefixed& in);

// A GET asking for a websocket upgrade.
bool wants_websocket(const http::Request& req);
// The Cookie value without the platform's cookies; none when nothing
// remains.
std::optional<std::string> clean_cookie(std::string_view value);
// The request head the app gets (request line, cleaned headers, the
// forwarding headers, framing).
std::string request_head(const http::Request& req, bool websocket);

// Set at shutdown: a relay looks at it at least every 250 ms.
extern std::atomic<bool> stopping;
// A flag the relays also look at, so that they end as soon as the daemon's
// server begins to stop rather than after its drain has given up on them.
void stop_with(const kyv_server::server::listen::Shutdown& shutdown);

// Websocket relays open at once, each holding a connection of the
// daemon's listeners for as long as it lasts: on the server, in one org and
// for one holder.
inline constexpr std::size_t kMaxRelays = 64;
inline constexpr std::size_t kRelaysPerOrg = 32;
inline constexpr std::size_t kRelaysPerHolder = 16;

// One relay's places, given back when the last copy goes.
struct RelayPlace {
  std::vector<kyv_server::server::caps::Ticket> tickets;
};
// A place for one more relay of `holder` (who opened the preview) in
// `org`, or why not: "too many preview websockets are open for this
// caller", "... in org {org}", "... on this server" ("; close one and try
// again").
std::expected<RelayPlace, std::string> take_relay(const std::string& holder, const std::string& org);
// Relays open now, for tests.
std::size_t relays_open();

// The app's answer, or the failure message for the 502 page. A websocket
// upgrade keeps `place` until its relay ends; any other answer lets it go.
std::expected<http::Response, std::string> forward(const http::Request& req, std::string_view ip,
                                                   std::uint16_t port, RelayPlace place = {});

}  // namespace kyv_daemon::daemon::forwarder
