/*
 * Sends one request to caddy's admin API over its unix socket and returns the status and body.
 * Each call opens its own connection, writes the request, reads until the peer closes and only
 * then parses. HTTP/1.0 is what makes the close mark the end of the answer. Transport failures are
 * thrown, while an HTTP error status is returned for the caller to judge.
 */
#include "kyv_core/ingress/caddy/admin.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kyv_core/client/http.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_core::ingress::caddy::admin {

using error::Error;
using error::OperationFailed;

namespace {

Error failed(const std::string& name, std::string message) {
  return Error(OperationFailed{name, std::move(message)});
}

Error os_failed(const std::string& name, int err) {
  return failed(name, error::IoError::from_errno(err).text);
}

}  // namespace

Reply call(const std::filesystem::path& socket, std::string_view method, std::string_view path,
           const std::optional<std::string>& body, std::chrono::milliseconds limit, clock::Clock& clock) {
  const std::string name = fmt::format("caddy admin {} {}", method, path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills the buffer is refused too, since the last byte has to stay zero; the zeroed
  // addr supplies that terminator.
  if (socket.native().size() >= sizeof addr.sun_path) throw failed(name, "socket path too long");
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw os_failed(name, errno);
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs. The limit must not be zero, which the socket would take as
  // no timeout at all.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    throw os_failed(name, errno);
  }
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw os_failed(name, errno);

  const std::string_view payload = body ? std::string_view(*body) : std::string_view();
  // No Host: caddy admits only the empty origin on a unix socket.
  std::string out = fmt::format("{} {} HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                method, path, payload.size());
  out.append(payload);
  std::size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(s.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_failed(name, errno);
    if (n == 0) throw failed(name, "the write made no progress");
    sent += static_cast<std::size_t>(n);
  }

  const auto started = clock.now();
  std::string in;
  char buf[16 * 1024];
  for (;;) {
    // The socket timeout starts anew with each recv, so this check stops a peer that trickles its
    // answer.
    if (clock.now() - started > limit) {
      throw failed(name, fmt::format("no answer within {}", error::format_duration(limit)));
    }
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw failed(name, fmt::format("no answer within {}", error::format_duration(limit)));
    }
    if (n < 0) throw os_failed(name, errno);
    if (n == 0) break;
    // Tested before appending, so the buffer never grows past kMaxResponse.
    if (in.size() + static_cast<std::size_t>(n) > kMaxResponse) throw Error::protocol(name + ": response too large");
    in.append(buf, static_cast<std::size_t>(n));
  }

  std::optional<client::http::Head> head;
  try {
    head = client::http::parse_head(in);
  } catch (const Error&) {
    head.reset();
  }
  if (!head) throw Error::protocol(name + ": bad response");
  return Reply{head->status, in.substr(head->size)};
}

}  // namespace kyv_core::ingress::caddy::admin
