#include "kyv_egress/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kyv_egress/mitm.h"
#include "kyv_egress/sniff.h"

namespace kyv_egress::proxy {

using kyv_core::fd::UniqueFd;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::string peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  } else {
    return "-";
  }
  return buf;
}

// How long a stop waits for a listener (it sees its flag within 25 ms) and
// for the admitted connections, whose peers are gone or closing by then.
constexpr std::chrono::milliseconds kListenerBound{5000};
constexpr std::chrono::milliseconds kConnectionsBound{5000};

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lowers the in-flight count however the connection ends.
struct Slot {
  std::shared_ptr<Shared> shared;
  ~Slot() { shared->in_flight.fetch_sub(1); }
};

void accept_loop(std::shared_ptr<Shared> shared, std::shared_ptr<relay::Relay> relay,
                 std::shared_ptr<kyv_core::threads::OwnedThreads> connections, std::shared_ptr<std::atomic<bool>> stop,
                 UniqueFd sock, std::uint16_t port) {
  while (!stop->load() && !shared->stopped.load()) {
    // Waiting in poll rather than sleeping: a connection is taken the
    // moment it arrives, and the stop flags are still seen every 25 ms.
    pollfd p{sock.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, 25);
    if (rc <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(sock.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      struct pollfd none{-1, 0, 0};
      (void)::poll(&none, 0, 100);
      continue;
    }
    UniqueFd client(fd);
    if (!peer_allowed(*shared, peer)) {
      shared->deny(peer_text(peer), port, "not from the sandbox");
      continue;
    }
    if (shared->in_flight.fetch_add(1) >= kMaxConnections) {
      shared->in_flight.fetch_sub(1);
      shared->deny("-", port, "too many connections");
      continue;
    }
    try {
      // The body is copied into the thread: the client goes in a shared
      // holder so the callable stays copyable.
      auto held = std::make_shared<UniqueFd>(std::move(client));
      connections->start("egress-conn", [shared, relay, held, port] {
        UniqueFd client = std::move(*held);
        auto slot = std::make_shared<Slot>(shared);
        int flags = fcntl(client.get(), F_GETFL);
        if (flags >= 0) (void)fcntl(client.get(), F_SETFL, flags & ~O_NONBLOCK);
        handle(shared, std::move(client), port, *relay, std::move(slot));
      });
    } catch (const std::system_error&) {
      shared->in_flight.fetch_sub(1);
    }
  }
}

}  // namespace

bool peer_allowed(const Shared& shared, const sockaddr_storage& peer) {
  if (!shared.refuse_host_peers) return true;
  if (peer.ss_family != AF_INET) return false;
  std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
  if (ip == shared.address) return false;
  if (shared.prefix <= 0 || shared.prefix > 32) return false;
  std::uint32_t mask = shared.prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> shared.prefix);
  return (ip & mask) == (shared.address & mask);
}

void handle(const std::shared_ptr<Shared>& shared, UniqueFd client, std::uint16_t port, relay::Relay& relay,
            std::shared_ptr<void> keep) {
  int one = 1;
  (void)setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto sniffed = sniff::read_kind(client.get(), kFirstWait, kTotalWait);
  if (!sniffed) return;
  auto policy = shared->policy();
  std::string host;
  bool tls = false;
  using Type = sniff::Kind::Type;
  const auto& kind = sniffed->kind;
  if ((kind.type == Type::Tls || kind.type == Type::Http) && !kind.host) {
    shared->deny("-", port, "the connection names no host (no SNI or Host)");
    return;
  }
  if (kind.type == Type::Tls || kind.type == Type::Http) {
    host = *kind.host;
    tls = kind.type == Type::Tls;
  } else {
    const kyv_core::egress::policy::Entry* only = nullptr;
    int count = 0;
    for (const auto& e : policy->entries) {
      if (e.port == port) {
        ++count;
        only = &e;
      }
    }
    if (count != 1 || only->wildcard) {
      shared->deny("-", port, "no host name to go by: not TLS, not HTTP");
      return;
    }
    host = only->host;
  }
  bool admitted = false;
  for (const auto& e : policy->entries) admitted = admitted || e.matches(host, port);
  if (!admitted) {
    shared->deny(host, port, "not on the egress list");
    return;
  }
  auto bindings = policy->secrets_for(host, port);
  if (tls && !bindings.empty()) {
    mitm::intercept(shared, std::move(client), std::move(sniffed->bytes), host, port, bindings);
    return;
  }
  auto up = shared->upstream.connect(host, port);
  if (!up) {
    shared->deny(host, port, up.error());
    return;
  }
  if (!send_all(up->get(), sniffed->bytes)) return;
  (void)relay.add(std::move(client), std::move(*up), std::move(keep));
}

Proxy::Proxy(std::shared_ptr<const Env> env, ProxyConfig config)
    : shared_(std::make_shared<Shared>(std::move(env), std::move(config.project), std::move(config.instance),
                                       std::move(config.policy), config.address, config.prefix)),
      relay_(std::make_shared<relay::Relay>(relay::Options{.idle = kSpliceIdle})) {
  shared_->refuse_host_peers = config.refuse_host_peers;
}

Proxy::~Proxy() {
  stop();
  std::map<std::uint16_t, Listener> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(listeners_);
  }
  for (auto& [port, l] : gone) (void)l.thread->join_or_report(kListenerBound);
  (void)relay_->join();
  // The relay has closed what it carried; the threads still admitting or
  // intercepting hold only the shared state, but a stopped proxy gives them
  // a bounded moment to end (their peers are gone or closing), so none of
  // them is still at work when its owner goes.
  (void)connections_->join_or_report(kConnectionsBound);
}

void Proxy::set_policy(Policy policy, std::shared_ptr<const Ca> ca) {
  std::unique_lock lock(shared_->state_mu);
  shared_->state.policy = std::make_shared<const Policy>(std::move(policy));
  shared_->state.ca = std::move(ca);
  std::lock_guard tls(shared_->tls_mu);
  shared_->tls_cache.clear();
}

std::vector<std::uint16_t> Proxy::listening() const {
  std::lock_guard lock(mu_);
  std::vector<std::uint16_t> out;
  for (const auto& [port, l] : listeners_) out.push_back(port);
  return out;
}

std::vector<std::string> Proxy::sync_ports() {
  std::set<std::uint16_t> wanted = shared_->policy()->ports();
  std::vector<std::string> messages;
  std::vector<std::unique_ptr<kyv_core::threads::OwnedThread>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      it->second.stop->store(true);
      ended.push_back(std::move(it->second.thread));
      it = listeners_.erase(it);
    }
    for (std::uint16_t port : wanted) {
      if (listeners_.contains(port)) continue;
      std::string where = fmt::format("{}:{}", net::Ipv4Addr{shared_->address}.to_string(), port);
      UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!sock) {
        messages.push_back(fmt::format("cannot listen on {}: {}", where, errno_text(errno)));
        continue;
      }
      int one = 1;
      (void)setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // Beside a listener of ours on every address of the port (caddy's
      // ingress on *:80 and *:443 sets it too), the kernel then lets this
      // one bind, and a connection to the bridge address, the closer match,
      // comes here. Only sockets of this user can join either.
      (void)setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(shared_->address);
      if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(sock.get(), 1024) != 0) {
        int e = errno;
        messages.push_back(fmt::format(
            "cannot listen on {}: {}{}", where, errno_text(e),
            e == EACCES || e == EPERM
                ? " (ports below 1024 need `net.ipv4.ip_unprivileged_port_start` lowered: see `kyv host setup`)"
                : ""));
        continue;
      }
      int flags = fcntl(sock.get(), F_GETFL);
      if (flags < 0 || fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        messages.push_back(errno_text(errno));
        continue;
      }
      auto stop = std::make_shared<std::atomic<bool>>(false);
      try {
        auto held = std::make_shared<UniqueFd>(std::move(sock));
        auto t = std::make_unique<kyv_core::threads::OwnedThread>(
            fmt::format("egress-{}", port),
            [shared = shared_, relay = relay_, connections = connections_, stop, held, port] {
              accept_loop(shared, relay, connections, stop, std::move(*held), port);
            });
        listeners_[port] = Listener{stop, std::move(t)};
      } catch (const std::system_error& e) {
        messages.push_back(e.what());
      }
    }
  }
  for (auto& t : ended) (void)t->join_or_report(kListenerBound);
  return messages;
}

void Proxy::stop() {
  shared_->stopped.store(true);
  relay_->stop();
  std::lock_guard lock(mu_);
  for (auto& [port, l] : listeners_) l.stop->store(true);
}

}  // namespace kyv_egress::proxy
