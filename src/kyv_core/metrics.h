// What one sampling of incusd and of the host gives: per instance the
// figures the metrics history keeps and the views read, and the host's own
// figures with a short history of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::metrics {

struct InstanceSample {
  std::string name;
  std::string project;  // the incus project
  std::string status;   // incusd's status text
  std::string kind;     // incus instance type
  std::string image;
  std::string created_at;
  std::optional<std::string> ip;
  // The instance's "user." config keys without that prefix ("kyv.stack").
  std::map<std::string, std::string> labels;
  std::optional<float> cpu_pct;
  std::vector<float> cpu_history;  // at most 40, oldest first
  std::optional<std::uint64_t> mem_bytes, disk_bytes;
  std::optional<std::uint64_t> net_rx_bytes, net_tx_bytes, disk_read_bytes, disk_write_bytes;
  std::optional<double> net_rx_rate, net_tx_rate, disk_read_rate, disk_write_rate;

  // Every field under its own name; a missing figure is null.
  nlohmann::json to_json() const;
};

struct PoolSample {
  std::string name, driver;
  std::uint64_t used = 0, total = 0;
};

struct InterfaceSample {
  std::string name;
  std::vector<std::string> addresses;
  bool up = false;
  std::uint64_t rx_bytes = 0, tx_bytes = 0;
  std::optional<double> rx_rate, tx_rate;
};

// The host's figures of one sample.
struct HostSample {
  std::string hostname;
  std::uint32_t cpus = 0;
  std::optional<float> cpu_pct;
  std::vector<float> cpu_history;  // at most 40, oldest first
  std::uint64_t mem_used = 0, mem_total = 0, disk_used = 0, disk_total = 0;
  float load1 = 0;
  std::optional<float> load5, load15;
  std::vector<float> cpu_cores;
  std::optional<std::uint64_t> uptime_secs, swap_used, swap_total;
  std::vector<PoolSample> pools;
  std::optional<float> disk_read_rate, disk_write_rate, net_rx_rate, net_tx_rate;
  std::vector<InterfaceSample> interfaces;

  // Every field under its own name; a missing figure is null.
  nlohmann::json to_json() const;
};

// One point of the host's recent history.
struct HostPoint {
  std::uint64_t t = 0;  // Unix seconds
  std::optional<float> cpu;
  std::optional<std::uint64_t> mem_used;
  std::optional<float> net_rx, net_tx;
};

// The host points of the window of `window_secs` ending at `end_secs`, in
// `buckets` buckets (at least one), each the mean of its points: the step
// (the window over the buckets rounded up, at least 2 s) and the points.
std::pair<std::uint64_t, std::vector<HostPoint>> downsample(const std::vector<HostPoint>& points,
                                                            std::uint64_t window_secs, std::uint64_t end_secs,
                                                            std::size_t buckets);

inline constexpr std::size_t kHostPoints = 1800;
inline constexpr std::size_t kCpuHistory = 40;

// The sampler keeps the previous counters, so rates are against the last
// sample; one thread owns it.
class Sampler {
 public:
  using Time = std::chrono::steady_clock::time_point;
  struct Sample {
    HostSample host;
    std::vector<InstanceSample> instances;
  };

  // Every instance of every project and the host; the client's error when
  // incusd cannot be read (nothing is kept then).
  Sample sample(const client::Client& base);

  // The instances of incusd's `recursion=2` listing as read at `now`.
  std::vector<InstanceSample> instances(const nlohmann::json& listing, Time now);
  // The host from its /proc and file systems, read at `now`.
  HostSample host(Time now);

  // One point per successful sample, oldest first.
  const std::deque<HostPoint>& points() const { return points_; }

 private:
  struct Counters {
    Time at;
    std::optional<std::uint64_t> cpu_ns, rx, tx;
    std::vector<float> history;
  };
  std::map<std::string, Counters> prev_;  // by "{project}/{name}"
  struct CpuTimes {
    std::uint64_t busy = 0, total = 0;
  };
  std::optional<std::vector<CpuTimes>> host_cpu_;  // all, then per core
  std::optional<std::pair<Time, std::pair<std::uint64_t, std::uint64_t>>> host_net_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> if_prev_;
  std::vector<float> host_history_;
  std::deque<HostPoint> points_;
};

}  // namespace kyv_core::metrics
