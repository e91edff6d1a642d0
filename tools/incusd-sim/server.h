// The listening side: a unix socket, a thread of the cache per connection,
// its requests answered one after another while the client keeps it open
// (as incusd's HTTP/1.1 server does). Requests under /sim/ go to the
// control routes; every other request is logged, passed through the fault
// switches and routed to the API handlers.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>

#include "router.h"
#include "state.h"

namespace incusd_sim {

class Server {
 public:
  // At most this many connections wait for their next request at once
  // (each for State::idle_timeout_ms): past that an answer ends its
  // connection, so idle ones stay within the descriptors kept free for
  // exchanges (runtimes.cc).
  static constexpr std::size_t kMaxIdle = 64;

  Server(State& state, const Router& api, const Router& control);
  // Binds the socket (replacing a stale one) and serves until the process ends.
  [[noreturn]] void serve(const std::filesystem::path& socket);

 private:
  void handle(int fd);
  // Answers one request; true when the connection carries the next one
  // (it then holds one of the idle places).
  bool exchange(int fd, const Request& req);
  Response dispatch(const Router& router, const Request& req, int fd);
  // Writes the answer (its head alone without `body`), or hands the
  // connection to its takeover; true when the connection carries on.
  bool write(int fd, const Request& req, const Response& r, const std::optional<Fault>& fault, bool body = true);
  // Takes an idle place for a connection that is to carry on; false when
  // the client asked to close or none is free.
  bool keep(const Request& req);

  State& state_;
  const Router& api_;
  const Router& control_;
  std::atomic<std::size_t> idle_{0};  // places held by connections that carry on
};

}  // namespace incusd_sim
