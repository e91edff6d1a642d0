// A slow, lossy link between two network namespaces of its own, for
// kernels without sch_netem: each side has a TUN device, and a forwarder
// in this process moves the packets between them, holding each one going
// toward the far side for a delay and dropping a share of them at random,
// as netem on the far side's link would. It works on IP packets, so TCP
// sees the delay in its round trips and recovers the losses itself, end to
// end, like any protocol above it.
//
//   kyv_test::TunLink link;                    // near 10.203.0.1, far 10.203.0.2
//   link.shape(std::chrono::milliseconds(20), 10);   // 20 ms, 1% (per mille)
//   serve.wrapper = link.enter(TunLink::Side::Near);  // a process on one side
//   link.join(TunLink::Side::Near);            // or this thread
//
// Header-only and free of the test framework, so benches use it too.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kyv_test {

class TunLink {
 public:
  enum class Side { Near, Far };
  static constexpr const char* kNear = "10.203.0.1";
  static constexpr const char* kFar = "10.203.0.2";
  // What netem holds before it drops at the tail (its default limit).
  static constexpr std::size_t kLimit = 1000;

  TunLink() {
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      error_ = "pipe: " + std::string(std::strerror(errno));
      return;
    }
    for (Side s : {Side::Near, Side::Far}) {
      // A namespace is made by a thread of its own, which leaves the rest
      // of this process where it is.
      std::thread([&] { make_side(s); }).join();
      if (!error_.empty()) return;
    }
    threads_.emplace_back([this] { toward_far(); });
    threads_.emplace_back([this] { deliver(); });
    threads_.emplace_back([this] { toward_near(); });
  }

  ~TunLink() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    for (auto& t : threads_) t.join();
    for (int fd : {tun_[0], tun_[1], ns_[0], ns_[1], stop_[0], stop_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The delay and the share lost (per mille) of what goes toward the far
  // side; what comes back passes as it is. Applies from the next packet.
  void shape(std::chrono::microseconds delay, int loss_per_mille) {
    delay_us_ = delay.count();
    loss_ = loss_per_mille;
  }

  // The namespace file of a side, for nsenter --net= or setns.
  std::string ns_path(Side s) const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns_[idx(s)]);
  }
  // The command prefix that runs a program on that side.
  std::vector<std::string> enter(Side s) const { return {"/usr/bin/nsenter", "--net=" + ns_path(s)}; }
  // Moves the calling thread (and what it starts afterwards) to that side.
  bool join(Side s) const { return ::setns(ns_[idx(s)], CLONE_NEWNET) == 0; }
  // Runs `fn` on a thread on that side, and waits.
  template <class F>
  void run_in(Side s, F&& fn) const {
    std::thread([&] {
      if (join(s)) fn();
    }).join();
  }

  // Packets dropped so far (at random, or over the limit).
  std::uint64_t dropped() const { return dropped_; }

 private:
  static int idx(Side s) { return s == Side::Near ? 0 : 1; }

  void make_side(Side s) {
    const int i = idx(s);
    if (::unshare(CLONE_NEWNET) != 0) {
      error_ = "unshare a network namespace: " + std::string(std::strerror(errno));
      return;
    }
    ns_[i] = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    tun_[i] = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (ns_[i] < 0 || tun_[i] < 0) {
      error_ = "open the namespace or /dev/net/tun: " + std::string(std::strerror(errno));
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "kyvlink0", IFNAMSIZ - 1);
    if (::ioctl(tun_[i], TUNSETIFF, &ifr) != 0) {
      error_ = "TUNSETIFF: " + std::string(std::strerror(errno));
      return;
    }
    const std::string cmd = std::string("ip link set lo up && ip addr add ") + (i == 0 ? kNear : kFar) +
                            "/24 dev kyvlink0 && ip link set kyvlink0 mtu 1500 txqueuelen 1000 up";
    if (std::system(cmd.c_str()) != 0) error_ = "could not set up the link: " + cmd;
  }

  // One packet from `fd`, or false when the link stops.
  bool next(int fd, std::string& pkt) const {
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents) return false;
      pkt.resize(65536);
      const ssize_t n = ::read(fd, pkt.data(), pkt.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      pkt.resize(static_cast<std::size_t>(n));
      return true;
    }
  }

  void toward_far() {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> per_mille(0, 999);
    std::string pkt;
    while (next(tun_[0], pkt)) {
      const int loss = loss_;
      if (loss > 0 && per_mille(rng) < loss) {
        ++dropped_;
        continue;
      }
      const auto due = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us_.load());
      {
        std::lock_guard lock(mu_);
        if (line_.size() >= kLimit) {
          ++dropped_;
          continue;
        }
        line_.push_back({due, std::move(pkt)});
      }
      cv_.notify_one();
      pkt = std::string();
    }
  }

  void deliver() {
    for (;;) {
      Held p;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !line_.empty(); });
        if (stopping_) return;
        const auto due = line_.front().due;
        if (cv_.wait_until(lock, due, [&] { return stopping_; })) return;
        p = std::move(line_.front());
        line_.pop_front();
      }
      (void)!::write(tun_[1], p.bytes.data(), p.bytes.size());
    }
  }

  void toward_near() {
    std::string pkt;
    while (next(tun_[1], pkt)) (void)!::write(tun_[0], pkt.data(), pkt.size());
  }

  struct Held {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };

  std::string error_;
  int ns_[2] = {-1, -1};
  int tun_[2] = {-1, -1};
  int stop_[2] = {-1, -1};
  std::atomic<std::int64_t> delay_us_{0};
  std::atomic<int> loss_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> line_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kyv_test
