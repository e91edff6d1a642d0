// A notifier on a state root of its own, a fake clock and the receivers.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "kyv_apps/notify.h"
#include "support/notify_peers.h"
#include "kyv_core/clock.h"
#include "support/poll.h"

namespace kyv_test::notify {

// A fake clock whose sleeps of `block_from` or more wait for `release` (or
// the cancel), so a test can act while a sender is in such a wait.
class GateClock : public kyv_core::clock::FakeClock {
 public:
  // The default lets practically every wait through. It is read without the mutex, so set it
  // before open() starts anything that sleeps.
  kyv_core::clock::Duration block_from = kyv_core::clock::Duration::max();

  // Returns true if the cancel ended the wait. A released wait goes on to the base clock, which
  // then accounts for the time.
  bool sleep_unless(kyv_core::clock::Duration d, const kyv_core::clock::Cancel& c) override {
    {
      std::lock_guard lk(mu_);
      // Recorded before any blocking, so waits that end in a cancel are listed too.
      sleeps_.push_back(d);
    }
    if (d < block_from) return FakeClock::sleep_unless(d, c);
    std::unique_lock lk(mu_);
    sleeping_ = true;
    cv_.notify_all();
    while (!released_) {
      if (c.raised()) {
        sleeping_ = false;
        return true;
      }
      // Raising the cancel does not notify cv_, so the loop wakes every 10 ms to look at it.
      cv_.wait_for(lk, std::chrono::milliseconds(10));
    }
    // One release lets one wait through. A release given while nobody sleeps is kept for the next
    // blocked wait.
    released_ = false;
    sleeping_ = false;
    // mu_ must not be held while the base clock runs, or release() and sleeps() would be blocked
    // meanwhile.
    lk.unlock();
    return FakeClock::sleep_unless(d, c);
  }
  // Waits in real time, up to 30 s, and returns false if no sender reached a blocked wait.
  bool wait_sleeping() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return sleeping_; });
  }
  // Every wait asked for, in order.
  std::vector<kyv_core::clock::Duration> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool sleeping_ = false;
  bool released_ = false;
  std::vector<kyv_core::clock::Duration> sleeps_;
};

class NotifierFixture : public ::testing::Test {
 protected:
  using Notifier = kyv_apps::notify::Notifier;
  using Channel = kyv_apps::notify::Channel;
  using OrgId = kyv_core::org::OrgId;

  void TearDown() override {
    // Tests that shut down and reset n themselves are skipped here.
    if (n) {
      EXPECT_TRUE(n->shutdown(std::chrono::seconds(10)));
    }
  }

  // Has to run before webhook(), which creates its channel through n.
  void open(kyv_apps::notify::Tuning t = {}, int https_port = 0,
            kyv_apps::notify::ProjectLookup lookup = nullptr) {
    kyv_apps::notify::Network net;
    net.tls = test_ca().tls();
    net.dialer = loopback_dialer(https_port);
    net.clock = &clock;
    n.emplace(Notifier::open(state.root, state.secrets, std::move(lookup), net, std::move(t)));
    n->set_settings(true);
  }

  Channel webhook(const std::string& org, const std::string& name, const std::string& path,
                  std::optional<std::string> signing = std::nullopt) {
    // The channel holds only the names of its secrets; the URL and the signing key are stored
    // under the org as `<name>.url` and `<name>.key`.
    state.secret(org, name + ".url", hook.url(path));
    if (signing) state.secret(org, name + ".key", *signing);
    Channel c;
    c.name = name;
    c.provider = kyv_apps::notify::Provider{
        kyv_apps::notify::provider::Webhook{name + ".url", signing ? std::optional(name + ".key") : std::nullopt}};
    return n->create(OrgId::parse(org), c);
  }

  static kyv_core::stack::controller::Event event(std::string stack, std::optional<std::string> kind,
                                                  std::string service = "web", std::uint64_t seq = 1) {
    kyv_core::stack::controller::Event e;
    e.seq = seq;
    e.at = 1'700'000'000'000;
    e.level = "error";
    e.stack = std::move(stack);
    e.service = std::move(service);
    e.message = "rollout stalled";
    e.kind = std::move(kind);
    return e;
  }

  std::vector<kyv_apps::notify::Delivery> log(const std::string& org, const std::string& name) {
    return n->deliveries(OrgId::parse(org), name);
  }
  // The newest delivery's status once it is final (or the last one seen).
  bool settles(const std::string& org, const std::string& name, std::size_t count = 1) {
    // True once at least `count` records exist and none is queued or retrying. Pass the expected
    // number after a second event, because the earlier records are already final.
    return kyv_test::eventually([&] {
      auto l = log(org, name);
      if (l.size() < count) return false;
      for (const auto& d : l) {
        if (d.status == "queued" || d.status == "retrying") return false;
      }
      return true;
    });
  }

  State state;
  GateClock clock;
  Http hook{"hook-key"};
  // Declared last, so it is destroyed before the clock and the receiver it uses.
  std::optional<Notifier> n;
};

}  // namespace kyv_test::notify
