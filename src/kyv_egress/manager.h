// The daemon's egress proxies: one per egress network incusd has, kept in
// step with each network's stored policy, CA and bridge address, and the
// networks of vanished sandboxes swept away once they are old enough.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include "kyv_core/client.h"
#include "kyv_core/threads.h"
#include "kyv_egress/proxy.h"

namespace kyv_egress {

inline constexpr auto kWake = std::chrono::milliseconds(200);
inline constexpr auto kReconcileEvery = std::chrono::seconds(5);
inline constexpr auto kSweepEvery = std::chrono::seconds(60);
inline constexpr long long kSweepAge = 600;

std::expected<Policy, std::string> parse_policy(std::string_view text);

class Manager {
 public:
  struct Status {
    std::string network;
    std::string project;
    std::string instance;
    std::string address;
  };
  struct Running {
    std::string policy_text;
    Status status;
    std::optional<std::string> ca_fingerprint;
    std::unique_ptr<proxy::Proxy> proxy;
  };

  Manager(kyv_core::client::Client client, std::shared_ptr<const Env> env)
      : client_(std::move(client)), env_(std::move(env)) {}

  // Runs the manager on its thread "egress-manager" until `stop` is set
  // (and the manager kicked); std::system_error when it cannot start.
  static std::unique_ptr<kyv_core::threads::OwnedThread> spawn(std::shared_ptr<Manager> manager,
                                                               std::shared_ptr<std::atomic<bool>> stop);
  void kick();
  // Throws the error of listing the networks.
  void reconcile();
  void sweep();
  void stop_all();
  // The loop the spawned thread runs.
  void run(const std::atomic<bool>& stop);

  // Kicks a pass and waits for one that started after this call to have
  // dealt with the network: nothing when its proxy listens on every port
  // its policy names (or its policy names none), else why not, as the log
  // says it. Why not also when `limit` passes first.
  std::optional<std::string> wait_listening(const std::string& network, std::chrono::milliseconds limit);

  // A copy of each running proxy's status, by network.
  std::map<std::string, Status> status() const;
  // Calls fn with the network's proxy under the running lock (tests).
  template <class F>
  bool with_proxy(const std::string& network, F&& fn) const {
    std::lock_guard lock(running_mu_);
    auto it = running_.find(network);
    if (it == running_.end()) return false;
    fn(*it->second.proxy);
    return true;
  }

 private:
  void log(const std::string& line) const {
    if (env_->log) env_->log(line);
  }
  kyv_core::client::Client client_;
  std::shared_ptr<const Env> env_;
  mutable std::mutex running_mu_;
  std::map<std::string, Running> running_;
  // Under running_mu_: the passes begun and finished, and what the last
  // finished one found of each network it dealt with ("" when listening).
  std::uint64_t begun_ = 0;
  std::uint64_t finished_ = 0;
  std::map<std::string, std::string> outcomes_;
  std::condition_variable passed_cv_;
  std::mutex kicked_mu_;
  std::condition_variable kicked_cv_;
  bool kicked_ = false;
};

}  // namespace kyv_egress
