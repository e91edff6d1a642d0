/*
 * Accepts connections on a unix socket and runs each as a loop of read, answer and wait on a
 * pooled thread. The accept loop hands the descriptor to handle, which passes each request to
 * exchange; that picks the router and any fault, dispatch turns a handler's exceptions into error
 * answers, and write sends the bytes. The bool from write travels back through exchange to handle
 * and decides whether the connection lives on. True also means that one place in idle_ is held,
 * which handle gives back once the wait for the next request is over.
 */
#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "envelope.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "thread_cache.h"

namespace incusd_sim {

namespace fs = std::filesystem;
using kyv_core::fd::UniqueFd;
using namespace std::chrono_literals;

Server::Server(State& state, const Router& api, const Router& control)
    : state_(state), api_(api), control_(control) {}

void Server::serve(const fs::path& socket) {
  UniqueFd lfd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lfd) throw kyv_core::error::Error::last_os_error();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = socket.string();
  // The terminating zero must fit too, so a path as long as the array is refused: with Linux's 108
  // bytes, 107 characters is the longest.
  if (s.size() >= sizeof addr.sun_path) throw kyv_core::error::Error::invalid("socket path too long");
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  std::error_code ec;
  // bind fails on a path that exists, so a leftover goes first. The error code is ignored because
  // a missing file is fine and a file that stays makes bind fail.
  fs::remove(socket, ec);
  if (::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd.get(), 128) != 0) {
    throw kyv_core::error::Error::last_os_error();
  }
  // Out of descriptors or memory, incusd's listener waits and accepts
  // again (5 ms, doubling up to 1 s) rather than ending the server. Starts
  // leave room below the limit (runtimes.cc), so this is rare; one line
  // says it began and one that it ended, not one per failed accept.
  auto backoff = std::chrono::milliseconds(0);
  std::uint64_t failed = 0;
  for (;;) {
    int c = ::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // A signal, or a client gone before it was accepted, says nothing about resources, so the
      // next accept follows without a wait.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // From zero the waits run 5, 10, 20 and so on to 640 ms; the next doubling, 1280, is cut
        // to 1 s.
        backoff = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(backoff * 2, 5ms), 1s);
        if (failed++ == 0) {
          std::fprintf(stderr, "incusd-sim: accept: %s; retrying, waits doubling from 5 ms to 1 s\n",
                       std::strerror(errno));
        }
        std::this_thread::sleep_for(backoff);
        continue;
      }
      throw kyv_core::error::Error::last_os_error();
    }
    if (failed > 0) {
      std::fprintf(stderr, "incusd-sim: accepting again after %llu failed accepts\n",
                   static_cast<unsigned long long>(failed));
      failed = 0;
    }
    backoff = std::chrono::milliseconds(0);
    try {
      // The task owns the descriptor, so it is closed when the task goes, whether handle returned
      // or no thread could be had.
      ThreadCache::shared().run([this, conn = UniqueFd(c)] {
        try {
          handle(conn.get());
        } catch (const std::exception& e) {
          kyv_core::error::exit_on_exception("incusd-sim", e);
        }
      });
    } catch (const std::system_error& e) {
      // No thread to be had: this connection is closed, the next ones wait.
      std::fprintf(stderr, "incusd-sim: %s\n", e.what());
      std::this_thread::sleep_for(5ms);
    }
  }
}

// A path known under another method gives 405, an unknown one 404. Exceptions other than the four
// types caught here pass up to the task in serve.
Response Server::dispatch(const Router& router, const Request& req, int fd) {
  auto m = router.match(req.method, req.raw_path);
  if (!m.route) {
    if (m.path_known) return error_response(405, "method not allowed");
    return error_response(404, "not found");
  }
  Ctx ctx{req, m.params, state_, fd};
  try {
    return m.route->handler(ctx);
  } catch (const HttpError& e) {
    return error_response(e.status, e.message);
  } catch (const Json::exception& e) {
    // A field of the wrong JSON type in the request.
    return error_response(400, fmt::format("failed to parse the request: {}", e.what()));
  } catch (const std::filesystem::filesystem_error& e) {
    return error_response(500, e.what());
  } catch (const kyv_core::error::Error& e) {
    return error_response(500, e.message());
  }
}

namespace {

// Waits for the first bytes of a connection's next request; false when it
// stayed idle past the bound.
bool request_arrives(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  // The deadline is fixed once, so a wait broken by a signal resumes with the time left, not the
  // whole bound. A hang-up also makes poll return a positive count; the following read finds it.
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

void Server::handle(int fd) {
  Connection conn(fd);
  for (;;) {
    std::optional<Request> req;
    try {
      req = conn.read_request(state_.dir / "spool");
    } catch (const HttpError& e) {
      // This made-up request asks to close, so keep takes no idle place and returning here leaves
      // the count right.
      Request closing;
      closing.close = true;
      write(fd, closing, error_response(e.status, e.message), std::nullopt);
      return;
    }
    if (!req) return;
    if (!exchange(fd, *req)) return;
    // The idle place is held until the next request begins.
    const bool more =
        conn.buffered() || request_arrives(fd, std::chrono::milliseconds(state_.idle_timeout_ms.load()));
    // The place is given back whether or not a request came. Bytes already buffered count as a
    // request without polling, since the socket may have nothing more to report.
    idle_.fetch_sub(1, std::memory_order_relaxed);
    if (!more) return;
  }
}

// A failed exchange reloads n, so the limit is checked again before each try. With 63 places held
// and two threads racing, one gets the last and the other sees 64 and is refused; a plain add
// could overshoot.
bool Server::keep(const Request& req) {
  if (req.close) return false;
  std::size_t n = idle_.load(std::memory_order_relaxed);
  while (n < kMaxIdle) {
    if (idle_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool Server::exchange(int fd, const Request& req) {
  // Control requests branch off before the log and the fault table, so they neither appear in the
  // log nor use up a fault.
  if (req.path.starts_with("/sim/")) return write(fd, req, dispatch(control_, req, fd), std::nullopt);

  state_.log.add(req);
  FaultTable& faults = state_.faults;
  // Taken apart from the faults below, so one request can be both delayed and failed.
  if (auto f = faults.take(req, {"delay"})) {
    std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
  }
  // These answer in place of the handler, so the request changes nothing in the API's state.
  if (auto f = faults.take(req, {"error", "etag", "raw_body", "drop", "close_after_status"})) {
    if (f->kind == "drop") return false;
    if (f->kind == "close_after_status") {
      write_all(fd, fmt::format("HTTP/1.1 {} {}\r\n", f->status, reason_phrase(f->status)));
      return false;
    }
    if (f->kind == "raw_body") {
      Response r;
      r.status = f->status;
      r.headers.emplace_back("Content-Type", "text/html");
      r.body = f->message;
      return write(fd, req, r, std::nullopt);
    }
    std::string msg = f->message.empty() && f->kind == "etag" ? "ETag doesn't match" : f->message;
    return write(fd, req, error_response(f->status, msg), std::nullopt);
  }
  Response r = dispatch(api_, req, fd);
  // A HEAD answer has the head of the GET answer, and never a body.
  if (req.method == "HEAD" && !r.takeover) return write(fd, req, r, std::nullopt, false);
  // Taken after the handler ran: its changes stand even when the answer is then cut short.
  return write(fd, req, r, faults.take(req, {"short_body", "many_headers", "trickle", "chunked"}));
}

bool Server::write(int fd, const Request& req, const Response& r, const std::optional<Fault>& fault, bool body) {
  if (r.takeover) {
    r.takeover(fd);
    return false;
  }
  Response out = r;
  if (fault && fault->kind == "many_headers") {
    for (int i = 0; i < fault->count; ++i) out.headers.emplace_back(fmt::format("X-Sim-Filler-{}", i), "x");
  }
  if (fault && fault->kind == "short_body") {
    // The body falls short of its length: nothing after it can be framed.
    std::size_t missing = static_cast<std::size_t>(std::max(1, fault->count));
    std::string body = out.body;
    // A body of 10 bytes and a count of 3 announce 13. A count of 0 is raised to 1, so the body is
    // short in each case.
    write_all(fd, response_head(out, body.size() + missing) + body);
    return false;
  }
  // Decided before the head is built, because the head tells the client whether the connection
  // closes. If the write then fails, done gives the place back.
  const bool carry = keep(req);
  auto done = [&](bool written) {
    if (carry && !written) idle_.fetch_sub(1, std::memory_order_relaxed);
    return carry && written;
  };
  if (fault && fault->kind == "chunked") {
    out.headers.emplace_back("Transfer-Encoding", "chunked");
    std::string bytes = response_head(out, std::nullopt, !carry);
    // A count of 4 splits 10 bytes into pieces of 4, 4 and 2. The minimum of 1 keeps the loop
    // moving.
    std::size_t size = static_cast<std::size_t>(std::max(1, fault->count));
    for (std::size_t i = 0; i < out.body.size(); i += size) {
      std::string_view piece = std::string_view(out.body).substr(i, size);
      bytes += fmt::format("{:x}\r\n", piece.size());
      bytes += piece;
      bytes += "\r\n";
    }
    bytes += "0\r\n\r\n";
    return done(write_all(fd, bytes));
  }
  std::string bytes = response_head(out, out.body.size(), !carry);
  if (body) bytes += out.body;
  if (fault && fault->kind == "trickle") {
    for (char ch : bytes) {
      if (!write_all(fd, std::string_view(&ch, 1))) return done(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    }
    return done(true);
  }
  return done(write_all(fd, bytes));
}

}  // namespace incusd_sim
