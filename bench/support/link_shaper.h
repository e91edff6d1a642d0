// A slow link for benches on kernels without sch_netem: a TCP relay on
// loopback that holds every byte going toward its target for a fixed delay
// (as netem's delay on a box's link delays what goes toward the box), and
// an nftables rule that drops a share of the packets toward the relay at
// random. Both peers of a bench go through the same relay, so they see the
// same link. Being a relay, it splits each connection: the delay lands on
// every byte and every round trip of the protocols above TCP (handshakes,
// request and answer), but TCP's own window waits on the near-zero round
// trips of the two legs.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/fd.h"

namespace kyv_bench {

class LinkShaper {
 public:
  // Listens on 127.0.0.1:`port` and relays each connection to
  // 127.0.0.1:`target`.
  LinkShaper(std::uint16_t port, std::uint16_t target, std::chrono::milliseconds delay)
      : port_(port), target_(target), delay_(delay) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = loopback(port_);
    ok_ = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
          ::listen(listener_.get(), 64) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LinkShaper() {
    stopping_ = true;
    if (ok_) {
      (void)!::write(stop_[1], "x", 1);
      acceptor_.join();
    }
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->abort();
    }
    for (auto& t : threads_) t.join();
    if (ok_) {
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
  }

  LinkShaper(const LinkShaper&) = delete;
  LinkShaper& operator=(const LinkShaper&) = delete;

  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

  // Drops `per_mille` of the packets toward these ports (an nftables table
  // of the bench's own network namespace); 0 removes the rule.
  static bool drop(const std::vector<std::uint16_t>& ports, int per_mille) {
    (void)std::system("nft delete table inet kyv_link_shaper 2>/dev/null");
    if (per_mille == 0) return true;
    std::string set;
    for (auto p : ports) set += (set.empty() ? "" : ", ") + std::to_string(p);
    return std::system(fmt::format("nft -f - <<'EOF'\ntable inet kyv_link_shaper {{\n  chain in {{\n"
                                   "    type filter hook input priority 0;\n"
                                   "    tcp dport {{ {} }} numgen random mod 1000 < {} drop\n  }}\n}}\nEOF",
                                   set, per_mille)
                           .c_str()) == 0;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  }

  // One relayed connection: toward the target through a delay line,
  // back as it comes.
  struct Conn {
    kyv_core::fd::UniqueFd client;
    kyv_core::fd::UniqueFd server;
    std::mutex mu;
    std::condition_variable cv;
    struct Piece {
      std::chrono::steady_clock::time_point due;
      std::string bytes;  // empty: the client's end of stream
    };
    std::deque<Piece> line;
    std::size_t held = 0;
    bool aborted = false;

    void abort() {
      {
        std::lock_guard lock(mu);
        aborted = true;
      }
      cv.notify_all();
      ::shutdown(client.get(), SHUT_RDWR);
      ::shutdown(server.get(), SHUT_RDWR);
    }
  };

  static bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents || stopping_) return;
      kyv_core::fd::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) continue;
      kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const sockaddr_in sa = loopback(target_);
      if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) continue;
      auto conn = std::make_shared<Conn>();
      conn->client = std::move(c);
      conn->server = std::move(s);
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] { toward(*conn); });
      threads_.emplace_back([conn] { deliver(*conn); });
      threads_.emplace_back([conn] { back(*conn); });
    }
  }

  // Reads from the client, stamping each piece with its time to go.
  void toward(Conn& c) const {
    constexpr std::size_t kHold = 16 << 20;
    std::string buf(65536, '\0');
    for (;;) {
      {
        std::unique_lock lock(c.mu);
        c.cv.wait(lock, [&] { return c.aborted || c.held < kHold; });
        if (c.aborted) return;
      }
      const ssize_t n = ::recv(c.client.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      {
        std::lock_guard lock(c.mu);
        c.line.push_back({std::chrono::steady_clock::now() + delay_, n > 0 ? buf.substr(0, static_cast<std::size_t>(n)) : ""});
        c.held += n > 0 ? static_cast<std::size_t>(n) : 0;
      }
      c.cv.notify_all();
      if (n <= 0) return;
    }
  }

  // Writes each piece to the target once its delay has passed.
  static void deliver(Conn& c) {
    for (;;) {
      Conn::Piece p;
      {
        std::unique_lock lock(c.mu);
        c.cv.wait(lock, [&] { return c.aborted || !c.line.empty(); });
        if (c.aborted) return;
        const auto due = c.line.front().due;
        if (c.cv.wait_until(lock, due, [&] { return c.aborted; })) return;
        p = std::move(c.line.front());
        c.line.pop_front();
        c.held -= p.bytes.size();
      }
      c.cv.notify_all();
      if (p.bytes.empty() || !write_all(c.server.get(), p.bytes.data(), p.bytes.size())) {
        ::shutdown(c.server.get(), SHUT_WR);
        return;
      }
    }
  }

  static void back(Conn& c) {
    std::string buf(65536, '\0');
    for (;;) {
      const ssize_t n = ::recv(c.server.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(c.client.get(), buf.data(), static_cast<std::size_t>(n))) {
        ::shutdown(c.client.get(), SHUT_WR);
        return;
      }
    }
  }

  std::uint16_t port_;
  std::uint16_t target_;
  std::chrono::milliseconds delay_;
  kyv_core::fd::UniqueFd listener_;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace kyv_bench
