// Proxy devices: real TCP and UDP forwarders from a listening address in
// one network namespace to a connect address opened in another (the host's
// side and a guest's side).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "kyv_core/fd.h"

namespace incusd_sim::guest {

// "tcp:HOST:PORT" or "udp:HOST:PORT" (an IPv6 HOST in brackets), or, as a
// connect address, "unix:PATH" (a stream socket; PATH is the guest's).
struct Endpoint {
  bool udp = false;
  bool unix_socket = false;  // `host` is then the path
  std::string host;
  std::uint16_t port = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;

  // Throws Error (invalid) for another form.
  static Endpoint parse(const std::string& text);
  std::string protocol() const { return unix_socket ? "unix" : udp ? "udp" : "tcp"; }
  // HOST:PORT, brackets kept.
  std::string address() const;
};

class Proxy {
 public:
  // Listens at `listen` inside `listen_ns` (-1: the simulator's own) and
  // forwards each connection (each client, for UDP) to `connect`, opened
  // inside `connect_ns` (-1: the simulator's own). Throws Error when it
  // cannot listen; for a port in use the message ends "bind: address
  // already in use".
  // A unix connect path resolves inside `connect_root` (the guest's root),
  // links and all, as the guest would resolve it.
  static std::unique_ptr<Proxy> start(const Endpoint& listen, int listen_ns, const Endpoint& connect,
                                      int connect_ns, const std::string& connect_root = {});
  // Stops listening and ends every forwarded connection.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  struct Shared;

 private:
  Proxy() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace incusd_sim::guest
