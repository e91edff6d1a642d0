// The in-process TCP balancer behind published ports: one listening socket
// per route, handing each connection to the least busy reachable backend
// and copying bytes both ways without looking at them. Accepting and
// copying are done by a few event-driven relay threads the balancer owns,
// not a thread per connection or per route.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/org/udp.h"

namespace kyv_core::balance {

using SocketAddr = org::udp::SocketAddr;

inline constexpr std::uint64_t kMaxConnections = 4096;

// The relay threads a balancer runs for all its routes (half the CPUs it
// may use, one to four), which also accept their connections.
std::size_t relay_threads();

struct BackendStatus {
  SocketAddr addr;
  std::uint64_t active = 0;
  std::uint64_t failures = 0;
  bool down = false;
  bool operator==(const BackendStatus&) const = default;
};

struct RouteStatus {
  std::string route;
  std::vector<BackendStatus> backends;
  std::vector<BackendStatus> draining;
  SocketAddr listen;
  std::uint64_t accepted = 0;
  std::uint64_t failures = 0;
  std::uint64_t rejected = 0;
};

struct Backend {
  explicit Backend(SocketAddr a) : addr(std::move(a)) {}
  SocketAddr addr;
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> failures{0};
  struct State {
    std::optional<std::chrono::steady_clock::time_point> down_until;
    std::chrono::steady_clock::duration backoff{0};
  };
  mutable std::mutex state_mu;
  State state;  // under state_mu

  BackendStatus status() const;
};

struct RouteShared {
  explicit RouteShared(std::string n) : name(std::move(n)) {}
  std::string name;
  std::mutex backends_mu;
  std::vector<std::shared_ptr<Backend>> backends;  // under backends_mu, in the order last given
  std::atomic<std::uint64_t> cursor{0};
  std::atomic<std::uint64_t> active{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> failures{0};
  std::atomic<std::uint64_t> rejected{0};
};

// The relay threads and their connections, and a route's listening socket
// as they take it (balance.cc).
struct Relay;
struct Listener;

// A route's listener: every relay thread accepts from it, so a connection
// is relayed by the thread that took it.
struct Acceptor {
  SocketAddr local;
  std::shared_ptr<Listener> listener;
  Relay* relay = nullptr;

  // Takes the listener from every relay thread, then closes it.
  void stop_and_join();
};

struct Route {
  SocketAddr listen;
  Acceptor acceptor;
  std::shared_ptr<RouteShared> shared;
};

struct Inner {
  explicit Inner(std::uint64_t cap);
  ~Inner();
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  // Lock order: routes_mu, a route's backends_mu, draining_mu, a backend's state_mu.
  std::mutex draining_mu;
  std::vector<std::pair<std::string, std::shared_ptr<Backend>>> draining;
  std::mutex routes_mu;
  std::map<std::string, Route> routes;
  const std::uint64_t max_connections;
  // Started with the first route (under routes_mu); stopped after every
  // acceptor, closing the connections still open.
  std::unique_ptr<Relay> relay;
};

class Balancer {
 public:
  explicit Balancer(std::uint64_t max_connections = kMaxConnections)
      : inner_(std::make_shared<Inner>(max_connections)) {}

  // Creates the route, moves it to another address, or only updates its
  // backends; gives the bound address. Io "balance: route {}: cannot listen
  // on {}: {}" when the address cannot be bound; the balancer then stays as
  // it was.
  SocketAddr set_route(const std::string& route, const SocketAddr& listen, std::vector<SocketAddr> backends) const;
  // A name without a route does nothing; open connections go on.
  void remove_route(const std::string& route) const;
  void clear() const;
  // Connections open to the backend on the route, current and draining.
  std::uint64_t active(const std::string& route, const SocketAddr& backend) const;
  // True once `active` is 0, false when `limit` passed first.
  bool wait_drained(const std::string& route, const SocketAddr& backend, clock::Duration limit) const;
  // Every route, by name.
  std::vector<RouteStatus> routes() const;

  void update_backends(RouteShared& shared, const std::vector<SocketAddr>& backends) const;

  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace kyv_core::balance
