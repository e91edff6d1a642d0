// The listening side: a unix socket, a thread of the cache per connection,
// one exchange per connection. Requests under /sim/ go to the control routes;
// every other request is logged, passed through the fault switches and
// routed to the API handlers.
#pragma once

#include <filesystem>

#include "router.h"
#include "state.h"

namespace incusd_sim {

class Server {
 public:
  Server(State& state, const Router& api, const Router& control);
  // Binds the socket (replacing a stale one) and serves until the process ends.
  [[noreturn]] void serve(const std::filesystem::path& socket);

 private:
  void handle(int fd);
  Response dispatch(const Router& router, const Request& req, int fd);
  void write(int fd, const Response& r, const std::optional<Fault>& fault);

  State& state_;
  const Router& api_;
  const Router& control_;
};

}  // namespace incusd_sim
