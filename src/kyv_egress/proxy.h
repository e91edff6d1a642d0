// One sandbox's egress proxy: a listener on the bridge address for every
// port of its policy, admission of each connection by the host it names,
// and then a splice to the real host or interception where a secret is
// bound; everything else is refused and logged.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "kyv_core/threads.h"
#include "kyv_egress/relay.h"
#include "kyv_egress/shared.h"

namespace kyv_egress::proxy {

inline constexpr unsigned kMaxConnections = 256;
inline constexpr auto kFirstWait = std::chrono::seconds(2);
inline constexpr auto kTotalWait = std::chrono::seconds(5);
inline constexpr auto kSpliceIdle = std::chrono::seconds(600);

struct ProxyConfig {
  std::string project;
  std::string instance;
  std::string network;
  Policy policy;
  std::uint32_t address = 0;  // host byte order
  int prefix = 32;            // peers are admitted from this subnet only
  bool refuse_host_peers = true;
};

// Whether a peer may use the proxy: inside the bridge's subnet and not the
// bridge itself; nothing else (not loopback, another bridge, the host).
bool peer_allowed(const Shared& shared, const sockaddr_storage& peer);

class Proxy {
 public:
  Proxy(std::shared_ptr<const Env> env, ProxyConfig config);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  void set_policy(Policy policy, std::shared_ptr<const Ca> ca);
  // One message per port that cannot be opened.
  std::vector<std::string> sync_ports();
  void stop();

  const std::shared_ptr<Shared>& shared() const { return shared_; }
  const relay::Relay& relay() const { return *relay_; }
  std::vector<std::uint16_t> listening() const;

 private:
  std::shared_ptr<Shared> shared_;
  // Shared with the admitting threads, which hand their connections over.
  std::shared_ptr<relay::Relay> relay_;
  mutable std::mutex mu_;
  struct Listener {
    std::shared_ptr<std::atomic<bool>> stop;
    std::unique_ptr<kyv_core::threads::OwnedThread> thread;
  };
  std::map<std::uint16_t, Listener> listeners_;
  // The admitted connections' threads, shared with the listeners.
  std::shared_ptr<kyv_core::threads::OwnedThreads> connections_ = std::make_shared<kyv_core::threads::OwnedThreads>();
};

// Serves one connection (run on its own thread): refuses it, intercepts it
// here, or hands it with its upstream to `relay`, which holds `keep` for as
// long as the connection lasts.
void handle(const std::shared_ptr<Shared>& shared, kyv_core::fd::UniqueFd client, std::uint16_t port,
            relay::Relay& relay, std::shared_ptr<void> keep = {});

}  // namespace kyv_egress::proxy
