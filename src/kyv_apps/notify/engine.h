// The notifier's shared state and its engine: the router, the per-channel
// queues and their senders, the rate window, the attempts of one job and
// the delivery of one message. Only the notifier itself includes this.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "kyv_apps/notify.h"
#include "kyv_core/threads.h"

namespace kyv_apps::notify {

struct Job {
  OrgId org;
  std::string channel;
  Message message;
};

struct Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool running = false;
};

using Key = std::pair<std::string, std::string>;  // (org, channel)

struct Inner {
  std::filesystem::path root;
  std::shared_ptr<kyv_core::secrets::Secrets> secrets;
  ProjectLookup lookup;
  Network network;
  Tuning tuning;
  kyv_core::clock::Clock* clock = nullptr;

  std::mutex settings_mu;
  Settings settings;

  // The queue table; it also counts the live senders, so shutdown can wait
  // for every one of them.
  std::mutex table_mu;
  std::condition_variable threads_cv;
  std::map<Key, std::shared_ptr<Queue>> queues;
  std::multiset<std::string> senders;  // channel keys "org/channel" of the live senders
  std::uint64_t started = 0;

  std::mutex log_mu;
  std::map<Key, std::deque<Delivery>> logs;

  std::mutex details_mu;
  std::shared_ptr<const DetailsFn> details;

  std::mutex channel_mu;
  std::atomic<std::uint64_t> counter{1};
  std::atomic<bool> stop{false};
  kyv_core::clock::Cancel cancel;

  // The router: started once; `router_running` under table_mu.
  std::unique_ptr<kyv_core::threads::OwnedThread> router;
  // Ends the router's wait for events at once (set with a controller's
  // source, under table_mu).
  std::function<void()> wake_source;
  bool router_running = false;

  // Unreadable channel files already reported: org -> modification time.
  std::mutex unreadable_mu;
  std::map<std::string, std::filesystem::file_time_type> unreadable;

  // The deque of the channel's log (loaded once); the caller holds log_mu.
  std::deque<Delivery>& log_of(const OrgId& org, const std::string& channel);
};

// Wall-clock milliseconds since the epoch.
std::uint64_t wall_ms();

// One sender's whole life.
void run_sender(const std::shared_ptr<Inner>& inner, const Notifier& n, const std::shared_ptr<Queue>& q,
                const std::string& label);

}  // namespace kyv_apps::notify
