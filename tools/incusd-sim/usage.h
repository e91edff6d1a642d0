// What a running guest uses, read from the host as incusd reads it: its
// control groups (CPU time and memory, when the host lets the simulator
// make them), else its processes; its root's blocks; its interfaces with
// their addresses and counters, as the guest's network namespace has them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http.h"

namespace incusd_sim::usage {

// Where an instance's control-group figures are read: a copy of what
// its Cgroups made, so they can be read without holding anything (a
// group removed meanwhile reads as not counted).
struct CgroupFiles {
  std::filesystem::path members;  // the directory whose cgroup.procs lists the guest's processes
  std::filesystem::path cpu, mem;
  bool v2 = false;
  // CPU time in nanoseconds and memory in bytes; -1 when not counted here.
  std::int64_t cpu_ns() const;
  std::int64_t memory() const;
  std::int64_t memory_peak() const;
  // The groups' processes (each joins them before it starts), as their
  // list names them; nothing without a group here.
  std::optional<std::vector<pid_t>> pids() const;
};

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
  const CgroupFiles& files() const { return files_; }

 private:
  std::vector<std::filesystem::path> dirs_;
  CgroupFiles files_;
};

// Removes the (empty) control groups of simulators that are gone: a
// simulator killed outright cannot remove its own.
void sweep_stale_cgroups();

struct Processes {
  int count = 0;
  std::int64_t cpu_ns = 0;  // of the live processes and the children they reaped
  std::int64_t rss = 0;     // bytes
};
// The processes of the PID namespace whose first process is `init`: the
// members of its control groups where it has some, else those /proc shows
// in that namespace (a walk over every process of the host).
Processes processes_of(pid_t init, const CgroupFiles& groups = {});

// Bytes the files under `root` take (one file system, links not followed).
std::int64_t disk_usage(const std::filesystem::path& root);

// The interfaces of a network namespace as GET .../state shows them;
// `host_names` gives the bridge end of an interface by its name.
Json interfaces(int netns, const std::vector<std::pair<std::string, std::string>>& host_names);

}  // namespace incusd_sim::usage
