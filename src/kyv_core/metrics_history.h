// Each org's metrics kept 30 days in three tiers (10 s points for a day,
// 60 s for a week, 600 s for 30 days) in "metrics.db" of the org's state
// directory, written by one thread from the samples the controller offers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/clock.h"
#include "kyv_core/metrics_history/orgs.h"
#include "kyv_core/org.h"

namespace kyv_core::metrics_history {

// A bounded queue of samples between the sampling thread and the writer.
class Channel {
 public:
  explicit Channel(std::size_t capacity = 64) : capacity_(capacity) {}
  // False when full or closed: the sample is dropped.
  bool try_send(orgs::Sample sample);
  // The next sample, nothing once closed and drained.
  std::optional<orgs::Sample> receive();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<orgs::Sample> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};
using Sink = std::shared_ptr<Channel>;

// Sends without blocking; a full or closed channel drops the sample.
void offer(const Sink& sink, orgs::Sample sample);

struct Query {
  std::string metric;  // cpu, memory, net_rx, net_tx, disk_read, disk_write
  std::optional<std::string> stack, service, instance;
  std::optional<std::string> aggregate;  // sum, avg, max, min
  std::uint64_t from = 0, to = 0;        // Unix seconds, from < to
  std::uint64_t step = 0;                // seconds per point; 0: the tier's
};

struct Series {
  std::string name, stack, service;
  std::optional<std::uint64_t> replicas;
  std::vector<std::pair<std::uint64_t, double>> points;
  nlohmann::json to_json() const;
};

struct Answer {
  std::string metric;
  std::uint64_t from = 0, to = 0, step = 0, tier_step = 0;
  std::vector<Series> series;
  nlohmann::json to_json() const;
};

// The handle of the history: copies share the open databases and the
// writer.
class History {
 public:
  History(std::filesystem::path state_root, clock::Clock& clock = clock::system());

  // Starts the "kyv-metrics-history" writer thread (once) and returns the
  // sink it reads.
  Sink start();
  // Closes the sink, lets the writer finish what it holds and joins it
  // within `limit`; false, the writer named on standard error, past it (it
  // is waited for again when the last copy of the history goes).
  bool stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // What the writer does with one sample; for callers without the thread.
  void write(const orgs::Sample& sample);
  Answer query(const org::OrgId& org, const Query& q) const;
  // The org's file deleted, and samples for it dropped until an org list
  // read after this arrives.
  void forget_org(const org::OrgId& org);

  static std::filesystem::path db_path(const std::filesystem::path& state_root, const org::OrgId& org);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

}  // namespace kyv_core::metrics_history
