// What one sampling of incusd gives per instance: the figures the metrics
// history keeps and the views read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
};

// The host's figures of one sample, and one point of its recent history.
// (The sampler fills them; the controller copies them whole.)
struct HostSample {};
struct HostPoint {};

}  // namespace kyv_core::metrics
