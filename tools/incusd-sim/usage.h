// What a running guest uses, read from the host as incusd reads it: its
// control groups (CPU time and memory, when the host lets the simulator
// make them), else its processes; its root's blocks; its interfaces with
// their addresses and counters, as the guest's network namespace has them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "http.h"

namespace incusd_sim::usage {

// An instance's control groups (cpu accounting and memory); empty
// directories list when the host has none the simulator may make.
class Cgroups {
 public:
  Cgroups() = default;
  explicit Cgroups(const std::string& name);
  Cgroups(Cgroups&&) noexcept = default;
  Cgroups& operator=(Cgroups&&) noexcept = default;
  ~Cgroups();
  const std::vector<std::filesystem::path>& dirs() const { return dirs_; }
  // CPU time in nanoseconds and memory in bytes; -1 when not counted here.
  std::int64_t cpu_ns() const;
  std::int64_t memory() const;
  std::int64_t memory_peak() const;

 private:
  std::vector<std::filesystem::path> dirs_;
  std::filesystem::path cpu_, mem_;
  bool v2_ = false;
};

struct Processes {
  int count = 0;
  std::int64_t cpu_ns = 0;  // of the live processes and the children they reaped
  std::int64_t rss = 0;     // bytes
};
// The processes of the PID namespace whose first process is `init`.
Processes processes_of(pid_t init);

// Bytes the files under `root` take (one file system, links not followed).
std::int64_t disk_usage(const std::filesystem::path& root);

// The interfaces of a network namespace as GET .../state shows them;
// `host_names` gives the bridge end of an interface by its name.
Json interfaces(int netns, const std::vector<std::pair<std::string, std::string>>& host_names);

}  // namespace incusd_sim::usage
