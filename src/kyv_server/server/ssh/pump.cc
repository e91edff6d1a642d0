/*
 * Relays bytes between a pair of file descriptors and an open websocket. A helper thread reads the
 * input into a bounded queue, while the calling thread alone uses the socket: it writes binary
 * messages to the output and sends the queued chunks. Two pipes tie the threads together, one to
 * wake the caller's poll when something is queued, the other to end the helper. The helper is
 * joined on every way out of the relay, exceptions included.
 */
#include "kyv_core/json_parse.h"
#include "kyv_server/server/ssh/pump.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace kyv_server::server::ssh {

using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
namespace ws = kyv_core::client::websocket;

namespace {

constexpr std::size_t kChunk = 32768;
// With 64 chunks waiting the reader blocks, so a slow socket holds up the input at 64 × 32768
// bytes (2 MiB) instead of filling memory. The end mark is queued without this check.
constexpr std::size_t kQueue = 64;

// Chunks from the input reader to the pump; none is the end mark.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::optional<std::string>> entries;
  // Set under mu when the pump leaves, so that a reader blocked on a full queue gives up instead
  // of waiting for room that no one will make.
  bool receiver_gone = false;
};

// The result can be ignored: when the non-blocking pipe is full, its read end is readable already
// and the wake-up is not lost.
void wake(int fd) {
  char c = 1;
  (void)!::write(fd, &c, 1);
}

// Needs a non-blocking descriptor, or the last read would hang. Several wake-ups may collapse into
// one here, so the pump must then take every queued entry, not just one.
void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Reads the input until its end, a failure or the pump's stop, and wakes
// the pump after each chunk; the pump joins it, so it waits on the stop
// pipe as well as on the input.
void read_input(int in, int stop, int woken, Queue& q) {
  char buf[kChunk];
  while (true) {
    pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the input, so a stopped reader takes no further bytes from it.
    if (fds[1].revents) return;
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a failed read are treated alike: both lead to the end mark.
    if (n <= 0) break;
    std::unique_lock lock(q.mu);
    q.cv.wait(lock, [&] { return q.entries.size() < kQueue || q.receiver_gone; });
    if (q.receiver_gone) return;
    q.entries.emplace_back(std::string(buf, static_cast<std::size_t>(n)));
    lock.unlock();
    // The chunk is queued before the byte is written, so a pump that drains the pipe is sure to
    // find the chunk afterwards.
    wake(woken);
  }
  {
    std::lock_guard lock(q.mu);
    q.entries.emplace_back(std::nullopt);
  }
  wake(woken);
}

bool timed_out(const Error& e) {
  const IoError* io = e.cause();
  return io && (io->kind == IoKind::WouldBlock || io->kind == IoKind::TimedOut);
}

bool closed(const Error& e) {
  const IoError* io = e.cause();
  return io && (io->kind == IoKind::ConnectionReset || io->kind == IoKind::BrokenPipe ||
                io->kind == IoKind::NotConnected || io->kind == IoKind::ConnectionAborted);
}

// Repeats after partial writes. A write that returns 0 counts as a broken pipe, since retrying it
// could loop forever.
void write_out(int out, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(out, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error::io(IoError::from_errno(n < 0 ? errno : EPIPE));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void pump(ws::WebSocket& socket, int input_fd, int output_fd) {
  // The pump sleeps in poll until the daemon or the input has something;
  // the time-out only bounds a read that finds half a frame.
  timeval tv{0, 10'000};
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw Error::last_os_error();

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw Error::last_os_error();
  kyv_core::fd::UniqueFd stop_read(p[0]), stop_write(p[1]);
  // Only this pipe is non-blocking: drain relies on it to stop, and the reader must not hang on a
  // full pipe.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) throw Error::last_os_error();
  kyv_core::fd::UniqueFd woken_read(p[0]), woken_write(p[1]);
  Queue q;
  std::thread reader([&] { read_input(input_fd, stop_read.get(), woken_write.get(), q); });
  // Declared after the queue, the pipes and the thread, so it is destroyed before them. The reader
  // can sleep in two places, so the destructor uses both the flag with the condition variable and
  // the stop pipe; leaving out either could make the join hang.
  struct Join {
    Queue& q;
    int stop;
    std::thread& t;
    ~Join() {
      {
        std::lock_guard lock(q.mu);
        q.receiver_gone = true;
      }
      q.cv.notify_all();
      char c = 1;
      (void)!::write(stop, &c, 1);
      t.join();
    }
  } join{q, stop_write.get(), reader};

  while (true) {
    bool read_daemon = true;
    // Data the socket has already taken in no longer makes its descriptor readable, so a poll here
    // could sleep while a message is at hand.
    if (!socket.buffered()) {
      pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {woken_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw Error::last_os_error();
      }
      // Any event counts, hang-up and error included; the read then reports what happened.
      read_daemon = fds[0].revents != 0;
      if (fds[1].revents) drain(woken_read.get());
    }
    std::optional<ws::Message> got;
    if (read_daemon) {
      try {
        got = socket.read_message();
      } catch (const Error& e) {
        // A dropped connection is a normal end. A time-out leaves got empty and the loop goes on,
        // so queued input is still sent.
        if (closed(e)) return;
        if (!timed_out(e)) {
          if (e.kind() == kyv_core::error::Kind::WebSocket) throw;
          throw Error::websocket(e.message());
        }
      }
    }
    if (got) {
      ws::Message& m = *got;
      if (m.type == ws::MessageType::Binary) {
        write_out(output_fd, m.data);
      } else if (m.type == ws::MessageType::Close) {
        return;
      } else {
        // Notices that are not JSON objects with a string "type", or have an unknown type, are
        // ignored.
        auto j = kyv_core::json_parse::parse_or_discarded(m.data);
        if (j.is_object() && j.contains("type") && j["type"].is_string()) {
          if (j["type"] == "exit") return;
          if (j["type"] == "error") {
            std::string msg = j.contains("message") && j["message"].is_string() ? j["message"].get<std::string>()
                                                                                 : "refused";
            throw Error(kyv_core::error::Remote{"ssh", msg, nullptr});
          }
        }
      }
    }
    while (true) {
      // The outer optional is empty when the queue is; the inner one is empty for the end mark.
      // The lock is released before sending, so the reader can refill the queue meanwhile.
      std::optional<std::optional<std::string>> entry;
      {
        std::lock_guard lock(q.mu);
        if (!q.entries.empty()) {
          entry = std::move(q.entries.front());
          q.entries.pop_front();
        }
      }
      if (!entry) break;
      q.cv.notify_all();
      if (!*entry) {
        try {
          socket.send_close(1005);
        } catch (const Error&) {
          // The daemon may be gone already; the input has ended either way.
        }
        return;
      }
      try {
        socket.send_binary(**entry);
      } catch (const Error& e) {
        if (!timed_out(e)) throw Error::websocket(e.message());
      }
    }
  }
}

}  // namespace kyv_server::server::ssh
