#include "guest/sftp_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "guest/io.h"

namespace incusd_sim::guest {

using kyv_core::fd::UniqueFd;

namespace {

// Copies until the end of from or a failed write.
void copy(int from, int to, bool to_socket) {
  std::string buf(65536, '\0');
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!write_all(to, buf.data(), static_cast<std::size_t>(n), to_socket)) return;
  }
}

}  // namespace

Process start_sftp_server(const Guest& guest) {
  Command cmd;
  cmd.argv = {kSftpServer};
  cmd.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root",
             "LANG=C.UTF-8"};
  return guest.run(cmd);
}

void bridge_sftp(Process server, UniqueFd conn) {
  UniqueFd in = std::move(server.stdin_fd());
  UniqueFd out = std::move(server.stdout_fd());
  UniqueFd err = std::move(server.stderr_fd());
  std::thread drain([&] {
    char buf[4096];
    while (::read(err.get(), buf, sizeof buf) > 0) {
    }
  });
  std::thread upstream([&] {
    copy(conn.get(), in.get(), false);
    // The client is gone (or sftp-server stopped reading): the server sees
    // the end of its input and exits.
    in.reset();
  });
  copy(out.get(), conn.get(), true);
  // The server ended: the client sees the end of the connection, and a
  // read still waiting on it returns.
  ::shutdown(conn.get(), SHUT_RDWR);
  upstream.join();
  server.kill_all();
  drain.join();
}

}  // namespace incusd_sim::guest
